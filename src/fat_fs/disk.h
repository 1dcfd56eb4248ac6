#pragma once

// A DOS disk image as emulators keep one: a bare FAT volume (a floppy, or a
// hard disk without a partition table), a disk with a master boot record,
// or either of those as a fixed VHD (the raw disk and a 512-byte footer).
// Told by content alone, never by name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "amiga_disk/volume.h"
#include "io/result.h"

namespace korvix::fat_fs {

using amiga_disk::block;
using amiga_disk::block_source;
using amiga_disk::BLOCK_SIZE;

struct dos_disk {
    std::uint64_t data_blocks = 0;  // the raw disk's blocks, without a VHD's footer
    bool vhd = false;
};

// first and last are the file's first and last 512 bytes, size its size.
// nullopt when the file holds no DOS disk at all (it may be an Amiga one); a
// failure when it holds a disk korvix finds but cannot use, naming it: a
// dynamic VHD, exFAT, NTFS, a GUID partition table.
result<std::optional<dos_disk>> recognise_dos_disk(const block& first, const block& last, std::uint64_t size,
                                                   const std::string& shown);

// True for a sector that starts a FAT volume: a jump, a sane sector and
// cluster size, the boot signature.
bool looks_like_fat_boot_sector(const block& b);

struct chosen_volume {
    std::uint64_t first_block = 0, block_count = 0;
    unsigned number = 0;          // the partition, 1 to 4; 0 for a bare volume
    bool named = false;           // the first path part named it, and is used up
    unsigned fat_partitions = 0;  // how many partitions of the disk say they hold FAT
};

// The volume the path parts lead to: a bare volume is itself; on a
// partitioned disk a first part of 1 to 4 names a partition by number,
// otherwise the first partition whose type says FAT is taken.
result<chosen_volume> choose_volume(const block_source& disk, std::span<const std::string> parts,
                                    const std::string& shown);

}  // namespace korvix::fat_fs
