#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "amiga/player_file.h"

namespace korvix {

// Level states in a DOS player record; other values may stand in a file.
constexpr std::uint8_t LEVEL_OPEN = 0;
constexpr std::uint8_t LEVEL_SOLVED = 1;
constexpr std::uint8_t LEVEL_SKIPPED = 2;

// dos_player_record: one player of PLAYER.LST
namespace dos_player_record {
constexpr std::size_t name = 0, name_end = 8, hours = 9, minutes = 10, seconds = 11,
                      level_state = 12, reserved = 123, current_level = 126, finished = 127;
constexpr std::size_t size = 128;
static_assert(level_state + LEVELS == reserved && reserved + 3 == current_level);
static_assert(finished + 1 == size);
}  // namespace dos_player_record

// dos_fame_entry: one entry of HALLFAME.LST
namespace dos_fame_entry {
constexpr std::size_t name = 0, name_end = 8, hours = 9, minutes = 10, seconds = 11;
constexpr std::size_t size = 12;
static_assert(seconds + 1 == size);
}  // namespace dos_fame_entry

constexpr std::size_t DOS_PLAYER_LIST_SIZE = PLAYERS * dos_player_record::size;
constexpr std::size_t DOS_HALL_OF_FAME_SIZE = FAME_ENTRIES * dos_fame_entry::size;
static_assert(DOS_PLAYER_LIST_SIZE == 2560 && DOS_HALL_OF_FAME_SIZE == 36);

using dos_player_list = std::array<std::uint8_t, DOS_PLAYER_LIST_SIZE>;
using dos_hall_of_fame = std::array<std::uint8_t, DOS_HALL_OF_FAME_SIZE>;

constexpr std::size_t record_at(std::size_t p) { return p * dos_player_record::size; }
// Level n counts from 1.
constexpr std::size_t level_state_at(std::size_t p, std::size_t n) {
    return record_at(p) + dos_player_record::level_state + n - 1;
}
constexpr std::size_t dos_fame_at(std::size_t k) { return k * dos_fame_entry::size; }

// The largest hours a DOS file holds; a longer time is stored as 255:59:59.
constexpr unsigned MAX_DOS_HOURS = 255;

}  // namespace korvix
