#pragma once

// What kind of Amiga disk image a file holds, told from its first bytes and
// its size alone: never from its name, since .adf, .hdf and .adz files are
// renamed freely between emulators.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "io/result.h"

namespace korvix::disk_image {

constexpr std::size_t BLOCK_BYTES = 512;
constexpr std::uint64_t DD_FLOPPY_SIZE = 901'120;    // 1760 blocks
constexpr std::uint64_t HD_FLOPPY_SIZE = 1'802'240;  // 3520 blocks
// A partition table must stand in one of the first 16 blocks.
constexpr std::size_t PARTITION_TABLE_SEARCH_BLOCKS = 16;
constexpr std::size_t RECOGNITION_BYTES = PARTITION_TABLE_SEARCH_BLOCKS * BLOCK_BYTES;

enum class image_kind {
    floppy,          // a DD or HD floppy, held in memory
    packed_floppy,   // a floppy packed with gzip (.adz, .adf.gz)
    extended_floppy, // a DD floppy as an extended ADF (UAE-1ADF), its tracks decoded or MFM
    partitioned,     // a hard-disk image with a partition table
    bare_partition,  // a hard-disk image of one partition, without a table
};

// head: the first RECOGNITION_BYTES of the file (fewer when it is shorter);
// size: the whole file's size. shown names the file in the refusal. A packed
// floppy is only a candidate here: what it unpacks to is recognised again.
result<image_kind> recognise_image(std::span<const std::uint8_t> head, std::uint64_t size,
                                   const std::string& shown);

// A DOS type as people write it: "DOS\1", "PFS\3", "SFS\0".
std::string dos_type_text(std::uint32_t dos_type);

// DOS\0 to DOS\5: OFS and FFS, with or without the international case rule
// and the directory cache. The long-name variants and other file systems are
// refused.
bool is_readable_dos_type(std::uint32_t dos_type);

// The refusal of a file system korvix cannot read, naming it. subject is
// what uses it, as messages show it: "'Work.hdf' partition DH1".
failure unreadable_file_system(const std::string& subject, std::uint32_t dos_type);

}  // namespace korvix::disk_image
