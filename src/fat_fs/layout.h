#pragma once

// Where the fields of a FAT volume's records lie: the boot sector with its
// BIOS parameter block, FAT32's FSInfo sector, a directory entry and a
// long-name entry, and the master boot record that partitions a disk. All
// little endian.

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix::fat_fs {

inline std::uint16_t get_u16le(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
inline std::uint32_t get_u32le(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline void put_u16le(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32le(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// boot_sector: the first sector of a volume.
namespace boot {
constexpr std::size_t jump = 0, oem_name = 3, bytes_per_sector = 11, sectors_per_cluster = 13,
                      reserved_sectors = 14, fat_count = 16, root_entries = 17, total_sectors_16 = 19, media = 21,
                      fat_sectors_16 = 22, sectors_per_track = 24, heads = 26, hidden_sectors = 28,
                      total_sectors_32 = 32,
                      // FAT32 only, where FAT12 and FAT16 keep their extended fields
                      fat_sectors_32 = 36, ext_flags = 40, fs_version = 42, root_cluster = 44, fsinfo_sector = 48,
                      backup_boot_sector = 50, fat32_state = 65, fat32_fs_type = 82,
                      state = 37,    // FAT12 and FAT16; Windows NT's and Linux's flags
                      fs_type = 54,  // FAT12 and FAT16: "FAT12   ", "FAT16   "
                      signature = 510;
constexpr std::size_t size = 512;
// The state byte lies after the drive number; the boot signature, volume id
// and label follow it.
static_assert(total_sectors_32 + 4 == fat_sectors_32 && backup_boot_sector + 2 + 12 + 18 == fat32_fs_type &&
              state + 1 + 1 + 4 + 11 == fs_type && fat32_state + 1 + 1 + 4 + 11 == fat32_fs_type &&
              signature + 2 == size);
// In the state byte: the volume was not cleanly unmounted. Linux sets it
// while it has the volume mounted writable and clears it when it unmounts.
constexpr std::uint8_t STATE_DIRTY = 0x01;
constexpr std::uint16_t SIGNATURE = 0xAA55;
// FAT32's ext_flags: bit 7 set means only the FAT numbered in bits 0-3 is
// in use, the others are not mirrored.
constexpr std::uint16_t NO_MIRRORING = 0x80, ACTIVE_FAT_MASK = 0x0F;
}  // namespace boot

// fsinfo_sector: FAT32's hint of the free clusters.
namespace fsinfo {
constexpr std::size_t lead_signature = 0, reserved = 4, struct_signature = 484, free_count = 488, next_free = 492,
                      reserved2 = 496, trail_signature = 508;
constexpr std::size_t size = 512;
static_assert(reserved + 480 == struct_signature && reserved2 + 12 == trail_signature && trail_signature + 4 == size);
constexpr std::uint32_t LEAD = 0x41615252, STRUCT = 0x61417272, TRAIL = 0xAA550000, UNKNOWN = 0xFFFFFFFF;
}  // namespace fsinfo

// dir_entry: one 32-byte entry of a directory.
namespace dir_entry {
constexpr std::size_t name = 0, attributes = 11, nt_reserved = 12, created_tenths = 13, created_time = 14,
                      created_date = 16, accessed_date = 18, first_cluster_high = 20, written_time = 22,
                      written_date = 24, first_cluster_low = 26, file_size = 28;
constexpr std::size_t size = 32, name_size = 11;
static_assert(name + name_size == attributes && file_size + 4 == size);
constexpr std::uint8_t READ_ONLY = 0x01, HIDDEN = 0x02, SYSTEM = 0x04, VOLUME_ID = 0x08, DIRECTORY = 0x10,
                       ARCHIVE = 0x20, LONG_NAME = 0x0F, LONG_NAME_MASK = 0x3F;
constexpr std::uint8_t END = 0x00, DELETED = 0xE5, KANJI_E5 = 0x05;  // first byte of name
}  // namespace dir_entry

// long_name_entry: 13 UCS-2 characters of a long name, stored before its
// short entry, last part first.
namespace long_name_entry {
constexpr std::size_t order = 0, chars1 = 1, attributes = 11, type = 12, checksum = 13, chars2 = 14,
                      first_cluster_low = 26, chars3 = 28;
constexpr std::size_t size = 32, chars_per_entry = 13;
static_assert(chars1 + 10 == attributes && chars2 + 12 == first_cluster_low && chars3 + 4 == size);
constexpr std::uint8_t LAST = 0x40, ORDER_MASK = 0x1F;
constexpr std::size_t char_offsets[chars_per_entry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
}  // namespace long_name_entry

// master_boot_record: the first sector of a partitioned disk.
namespace mbr {
constexpr std::size_t partitions = 446, entry_size = 16, entry_count = 4, signature = 510;
static_assert(partitions + entry_size * entry_count == signature);
// Within an entry:
constexpr std::size_t status = 0, type = 4, first_lba = 8, sector_count = 12;
static_assert(sector_count + 4 == entry_size);
}  // namespace mbr

// The footer of a fixed VHD: the raw disk, then this 512-byte record.
namespace vhd {
constexpr std::size_t cookie = 0, disk_type = 60;  // disk_type big endian: 2 fixed, 3 dynamic, 4 differencing
constexpr std::size_t size = 512;
constexpr std::uint32_t FIXED = 2, DYNAMIC = 3, DIFFERENCING = 4;
}  // namespace vhd

}  // namespace korvix::fat_fs
