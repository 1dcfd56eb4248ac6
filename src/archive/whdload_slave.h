#pragma once

// A WHDLoad slave's own name (ws_name), which WHDLoad names an install's
// save folder after when nothing gives it SaveDir. A slave is an AmigaDOS
// executable of one code hunk that opens with the slave structure; its
// fields are big endian, and from ws_Version 10 on ws_name is the offset of
// a NUL-terminated string from the structure's start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvix::archive {

// hunk file: the header, then each hunk's block.
namespace hunk {
constexpr std::uint32_t HEADER = 0x3F3, CODE = 0x3E9;
// In a hunk size or type: the memory the hunk wants, no part of the number.
// Both bits set in a size mean a longword of attributes follows it.
constexpr std::uint32_t MEMORY_BITS = 0xC0000000;
// The header: its identifier, an empty list of resident libraries, the
// table's size, the first and last hunk, then a size for each hunk.
constexpr std::size_t header_id = 0, resident_list = 4, table_size = 8, first_hunk = 12, last_hunk = 16,
                      sizes = 20;
static_assert(resident_list + 4 == table_size && last_hunk + 4 == sizes);
}  // namespace hunk

// slave_structure: at the start of the slave's code.
namespace slave_structure {
constexpr std::size_t security = 0, id = 4, version = 12, flags = 14, base_mem_size = 16, exec_install = 20,
                      game_loader = 24, current_dir = 26, dont_cache = 28, key_debug = 30, key_exit = 31,
                      exp_mem = 32, name = 36;
static_assert(id + 8 == version && exec_install + 4 == game_loader && key_exit + 1 == exp_mem && exp_mem + 4 == name);
constexpr std::uint16_t NAMED_FROM_VERSION = 10;
}  // namespace slave_structure

// The slave's ws_name in ISO-8859-1, or nothing: not a slave, a slave older
// than version 10, an empty name, or one that runs out of its hunk.
std::optional<std::string> slave_name(std::span<const std::uint8_t> slave);

}  // namespace korvix::archive
