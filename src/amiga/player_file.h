#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvix {

constexpr std::size_t PLAYERS = 20;
constexpr std::size_t FAME_ENTRIES = 3;
constexpr std::size_t LEVELS = 111;
constexpr std::size_t NAME_SIZE = 8;

// ZEZA_03: all player data of the Amiga edition in one block.
constexpr std::size_t AMIGA_PLAYER_FILE_SIZE = 2048;
using amiga_player_file = std::array<std::uint8_t, AMIGA_PLAYER_FILE_SIZE>;

// ranking_line: 22 bytes of text "LLL NAME HHH:MM:SS", in ranking order
namespace ranking_line {
constexpr std::size_t size = 22;
}

// player_list_entry: the player's own position and name, in player order
namespace player_list_entry {
constexpr std::size_t index = 0, name = 2;
constexpr std::size_t size = 10;
static_assert(name + NAME_SIZE == size);
}  // namespace player_list_entry

// player_status: progress of one player, in player order
namespace player_status {
constexpr std::size_t stat0 = 0, stat1 = 1, skipped = 2, name = 8, time_hours = 16,
                      time_minutes = 18, time_seconds = 19, pos = 20;
constexpr std::size_t size = 22;
constexpr std::size_t SKIPPED_SLOTS = 3;
static_assert(skipped + 2 * SKIPPED_SLOTS == name && name + NAME_SIZE == time_hours);
static_assert(pos + 2 == size);
}  // namespace player_status

// stat1 of a player who finished the game.
constexpr std::uint8_t FINISHED_STAT = 15;

// amiga_fame_entry: 18 bytes of text "NAMEXXXX HHH:MM:SS"
namespace amiga_fame_entry {
constexpr std::size_t hours_text = 9, minutes_text = 13, seconds_text = 16;
constexpr std::size_t size = 18;
}  // namespace amiga_fame_entry

// The regions of the block.
constexpr std::size_t RANKING = 0;
constexpr std::size_t PLAYER_LIST = RANKING + PLAYERS * ranking_line::size;
constexpr std::size_t PLAYER_STATUS = PLAYER_LIST + PLAYERS * player_list_entry::size;
constexpr std::size_t HALL_OF_FAME = PLAYER_STATUS + PLAYERS * player_status::size;
constexpr std::size_t TAIL = HALL_OF_FAME + FAME_ENTRIES * amiga_fame_entry::size;
static_assert(PLAYER_LIST == 440 && PLAYER_STATUS == 640 && HALL_OF_FAME == 1080 && TAIL == 1134);
static_assert(TAIL <= AMIGA_PLAYER_FILE_SIZE);

// Where record number i of each region starts in the block.
constexpr std::size_t ranking_at(std::size_t r) { return RANKING + r * ranking_line::size; }
constexpr std::size_t list_entry_at(std::size_t p) { return PLAYER_LIST + p * player_list_entry::size; }
constexpr std::size_t status_at(std::size_t p) { return PLAYER_STATUS + p * player_status::size; }
constexpr std::size_t skipped_at(std::size_t p, std::size_t slot) {
    return status_at(p) + player_status::skipped + 2 * slot;
}
constexpr std::size_t fame_at(std::size_t k) { return HALL_OF_FAME + k * amiga_fame_entry::size; }

// A name put into text: up to its first NUL, at most 8 characters.
inline std::string name_text(std::span<const std::uint8_t> block, std::size_t offset) {
    auto begin = block.begin() + static_cast<std::ptrdiff_t>(offset);
    auto end = std::find(begin, begin + NAME_SIZE, std::uint8_t{0});
    return std::string(begin, end);
}

// A byte of a text field as it is shown: a save file is outside input, so
// bytes that a terminal would take as control sequences show as '?'.
constexpr char shown_character(std::uint8_t byte) {
    const bool control = byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F);
    return control ? '?' : static_cast<char>(byte);
}

// A name as it is shown: up to its first NUL, at most 8 characters.
inline std::string shown_name(std::span<const std::uint8_t> block, std::size_t offset) {
    std::string text = name_text(block, offset);
    for (char& c : text) c = shown_character(static_cast<std::uint8_t>(c));
    return text;
}

// Stores the first `width` characters of a text; a shorter text is followed
// by its NUL and zeros to the end of the field.
inline void put_text(std::span<std::uint8_t> block, std::size_t offset, std::size_t width,
                     const std::string& text) {
    std::size_t count = std::min(width, text.size());
    std::copy_n(text.begin(), count, block.begin() + static_cast<std::ptrdiff_t>(offset));
    std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(offset + count), width - count,
                std::uint8_t{0});
}

}  // namespace korvix
