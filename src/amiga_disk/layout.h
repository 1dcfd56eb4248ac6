#pragma once

// Where each field of the file system's blocks stands. Every block is 128
// big-endian longs; the fields below are byte offsets into one.

#include <cstddef>
#include <cstdint>

#include "amiga/big_endian.h"
#include "amiga_disk/volume.h"

namespace korvix::amiga_disk {

inline std::uint32_t get_u32(const block& b, std::size_t at) { return get_u32be(b, at); }
inline void put_u32(block& b, std::size_t at, std::uint32_t value) { put_u32be(b, at, value); }

// The two boot blocks are not in the bitmap, and no pointer may name them.
constexpr std::uint64_t RESERVED_BLOCKS = 2;
constexpr std::size_t HASH_SIZE = 72;  // hash buckets, and data pointers in one header

// Primary types (the long at 0) and secondary types (the long at 0x1FC).
constexpr std::uint32_t T_HEADER = 2, T_DATA = 8, T_LIST = 16, T_DIRCACHE = 33;
constexpr std::uint32_t ST_ROOT = 1, ST_USERDIR = 2, ST_SOFTLINK = 3, ST_LINKDIR = 4,
                        ST_FILE = 0xFFFFFFFDu, ST_LINKFILE = 0xFFFFFFFCu;

// Boot block: "DOS" and a flag byte.
namespace boot {
constexpr std::size_t dos_type = 0;
constexpr std::uint8_t FFS = 1, INTL = 2, DIRCACHE = 4, LONG_NAMES = 6;
}  // namespace boot

// Root, directory and file header blocks, and file extension blocks.
namespace header {
constexpr std::size_t type = 0x000, own = 0x004, high_seq = 0x008, hash_table_size = 0x00C,
                      first_data = 0x010, checksum = 0x014, table = 0x018, table_end = 0x138,
                      protection = 0x140, byte_size = 0x144, comment = 0x148, date = 0x1A4,
                      name = 0x1B0, real_entry = 0x1D4, next_link = 0x1D8, hash_chain = 0x1F0,
                      parent = 0x1F4, extension = 0x1F8, sec_type = 0x1FC;
static_assert(table + 4 * HASH_SIZE == table_end);
static_assert(sec_type + 4 == BLOCK_SIZE);
constexpr std::size_t MAX_NAME = 30, MAX_COMMENT = 79;
static_assert(name + 1 + MAX_NAME <= real_entry);
static_assert(comment + 1 + MAX_COMMENT <= date);
constexpr std::uint32_t ARCHIVED = 1u << 4;

// The k-th data block of a header or extension block, counted from 0.
constexpr std::size_t data_pointer(std::size_t k) { return table_end - 4 - 4 * k; }
constexpr std::size_t bucket(std::size_t k) { return table + 4 * k; }
}  // namespace header

// Fields only the root block has.
namespace root {
constexpr std::size_t bitmap_flag = 0x138, bitmap_pages = 0x13C, bitmap_extension = 0x1A0,
                      changed = 0x1A4, name = 0x1B0, volume_changed = 0x1D8, created = 0x1E4;
constexpr std::size_t PAGES = 25;
static_assert(bitmap_pages + 4 * PAGES == bitmap_extension);
constexpr std::uint32_t BITMAP_VALID = 0xFFFFFFFFu;
}  // namespace root

// OFS data blocks.
namespace ofs_data {
constexpr std::size_t type = 0x00, header = 0x04, sequence = 0x08, size = 0x0C, next = 0x10,
                      checksum = 0x14, data = 0x18;
constexpr std::size_t CAPACITY = BLOCK_SIZE - data;
static_assert(CAPACITY == 488);
}  // namespace ofs_data

// Bitmap blocks: a checksum, then the map; extension blocks: pointers to more
// bitmap blocks, then the next extension.
namespace bitmap_block {
constexpr std::size_t checksum = 0, map = 4;
constexpr std::size_t LONGS = (BLOCK_SIZE - map) / 4;
constexpr std::uint64_t COVERS = LONGS * 32;
static_assert(COVERS == 4064);
constexpr std::size_t EXT_POINTERS = BLOCK_SIZE / 4 - 1, ext_next = BLOCK_SIZE - 4;
}  // namespace bitmap_block

// Directory cache blocks (read past, never written).
namespace dircache {
constexpr std::size_t type = 0x00, own = 0x04, parent = 0x08, records = 0x0C, next = 0x10,
                      checksum = 0x14, data = 0x18;
}  // namespace dircache

// A date is three longs: days, minutes, ticks.
inline amiga_date get_date(const block& b, std::size_t at) {
    return {get_u32(b, at), get_u32(b, at + 4), get_u32(b, at + 8)};
}
inline void put_date(block& b, std::size_t at, amiga_date d) {
    put_u32(b, at, d.days);
    put_u32(b, at + 4, d.minutes);
    put_u32(b, at + 8, d.ticks);
}

}  // namespace korvix::amiga_disk
