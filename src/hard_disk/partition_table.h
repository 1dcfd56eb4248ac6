#pragma once

// The partition table of a hard-disk image: a Rigid Disk Block ('RDSK') in
// one of the first 16 blocks, and a chain of 'PART' blocks, one for each
// partition, holding its drive name, geometry and DOS type.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "amiga_disk/volume.h"
#include "io/result.h"

namespace korvix::disk_image {

struct partition {
    std::string drive_name;      // "DH0", as stored: ISO-8859-1
    std::uint64_t first_block;   // in the image
    std::uint64_t block_count;
    std::uint32_t reserved;      // blocks at the partition's start before the file system's own
    std::uint32_t dos_type;      // as the table states it
    std::string volume_name;     // from the partition's root block, as stored; empty when it cannot be read
    std::uint64_t blocks_in_file;  // block_count, or fewer when the image file ends inside the partition
};

// Every partition in chain order, each checked: its block's checksum, a block
// size of 512 bytes, a geometry that lies inside the disk. A file system
// korvix cannot read, or a partition the image file ends inside of (a copy
// cut short), is not refused here but when its partition is chosen, so that
// the other partitions of such an image stay usable.
result<std::vector<partition>> read_partition_table(const amiga_disk::block_source& image, const std::string& shown);

// The name in a volume's root block, or empty when the root block is not a
// readable root. reserved and block_count place the root as AmigaDOS does.
std::string read_volume_name(const amiga_disk::block_source& blocks, std::uint64_t first_block,
                             std::uint64_t block_count, std::uint32_t reserved);

struct chosen_partition {
    std::size_t index;
    bool named;  // the first path part named it, and is used up
};

// The partition the first path part names, by drive name or by volume name,
// ignoring case. An image of one partition needs no partition part: a first
// part that does not name it is taken as a folder. A partition the image file
// ends inside of is refused, saying so.
result<chosen_partition> choose_partition(std::span<const partition> partitions, std::span<const std::string> parts,
                                          const std::string& shown);

}  // namespace korvix::disk_image
