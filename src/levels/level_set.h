#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvix {

// The level set is copied, never interpreted: the level-name list and each
// level are opaque blocks.
constexpr std::size_t LEVEL_LIST_SIZE = 3108;
constexpr std::size_t LEVEL_DATA_SIZE = 1536;
constexpr std::size_t AMIGA_LEVEL_FILE_SIZE = 2048;
constexpr std::size_t LEVEL_COUNT = 111;

// ZEZA_02 holds the level-name list at this offset.
constexpr std::size_t LEVEL_LIST_OFFSET = 205240;
constexpr std::size_t LEVEL_LIST_FILE_MIN_SIZE = LEVEL_LIST_OFFSET + LEVEL_LIST_SIZE;
static_assert(LEVEL_LIST_OFFSET == 0x321B8 && LEVEL_LIST_FILE_MIN_SIZE == 208348);

using level_list = std::array<std::uint8_t, LEVEL_LIST_SIZE>;
using level_data = std::array<std::uint8_t, LEVEL_DATA_SIZE>;

// The name suffix of level n's Amiga file: n + 15 in two upper-case hex
// digits, so level 1 is ZEZA_10 and level 111 ZEZA_7E.
std::string amiga_level_suffix(std::size_t n);

// The list inside a level-list file of at least LEVEL_LIST_FILE_MIN_SIZE bytes.
level_list read_level_list(std::span<const std::uint8_t> level_list_file, std::size_t offset);

// The level-list file with its list replaced; every other byte and the
// length stay as they were. The file is taken by value: one that is handed
// over is patched where it lies, since it runs to hundreds of kilobytes.
std::vector<std::uint8_t> with_level_list(std::vector<std::uint8_t> level_list_file, std::size_t offset,
                                          const level_list& list);

// How many levels a DOS level data file whose size is a multiple of a level
// holds, at most LEVEL_COUNT, and level n of them (from 0) where it lies.
std::size_t level_count(std::span<const std::uint8_t> dos_level_data);
std::span<const std::uint8_t, LEVEL_DATA_SIZE> level_in(std::span<const std::uint8_t> dos_level_data, std::size_t n);

// The DOS level data file: the levels one after the other.
std::vector<std::uint8_t> join_level_data(const std::vector<level_data>& levels);

// An Amiga level file: the level, then zeros.
std::vector<std::uint8_t> to_amiga_level_file(std::span<const std::uint8_t, LEVEL_DATA_SIZE> level);

// The level held in the first bytes of an Amiga level file.
level_data from_amiga_level_file(std::span<const std::uint8_t> level_file);

}  // namespace korvix
