/*
 * Builds the raw byte blocks of the Amiga and DOS player files for tests. Two structs hold zeroed
 * arrays, and their chained methods write fields at offsets taken from the format headers,
 * returning the same object. Later calls overwrite earlier ones, so order matters where two touch
 * the same bytes. The arrays are public, so a test can pass them on directly and read text back
 * with text_at.
 */
#pragma once

// Small builders for the blocks under test, so a case reads like the file
// format: amiga_block().name(3, "ABCDEFGH").pos(3, 12).skipped(3, 4, 9, 0)

#include <algorithm>
#include <string>

#include "amiga/big_endian.h"
#include "amiga/player_file.h"
#include "convert/dos_files.h"

namespace korvix::test {

// No length is checked and no terminator is written: at + text.size() has to stay inside the
// block, and a text shorter than the one before it leaves the old tail in place.
inline void put_string(std::span<std::uint8_t> block, std::size_t at, const std::string& text) {
    std::copy(text.begin(), text.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
}

struct amiga_block {
    amiga_player_file bytes{};

    // The name is kept in two places, the list entry and the status; both are set so that they
    // agree.
    amiga_block& name(std::size_t p, const std::string& name) {
        put_string(bytes, list_entry_at(p) + player_list_entry::name, name);
        put_string(bytes, status_at(p) + player_status::name, name);
        return *this;
    }
    amiga_block& stat(std::size_t p, std::uint8_t stat0, std::uint8_t stat1) {
        bytes[status_at(p) + player_status::stat0] = stat0;
        bytes[status_at(p) + player_status::stat1] = stat1;
        return *this;
    }
    amiga_block& pos(std::size_t p, std::uint16_t level) {
        put_u16be(bytes, status_at(p) + player_status::pos, level);
        return *this;
    }
    amiga_block& skipped(std::size_t p, std::uint16_t a, std::uint16_t b, std::uint16_t c) {
        put_u16be(bytes, skipped_at(p, 0), a);
        put_u16be(bytes, skipped_at(p, 1), b);
        put_u16be(bytes, skipped_at(p, 2), c);
        return *this;
    }
    // Hours are 16 bits wide and big-endian here, where the DOS record has a single byte for them.
    amiga_block& time(std::size_t p, std::uint16_t hours, std::uint8_t minutes, std::uint8_t seconds) {
        put_u16be(bytes, status_at(p) + player_status::time_hours, hours);
        bytes[status_at(p) + player_status::time_minutes] = minutes;
        bytes[status_at(p) + player_status::time_seconds] = seconds;
        return *this;
    }
    amiga_block& ranking(std::size_t r, const std::string& text) {
        put_string(bytes, ranking_at(r), text);
        return *this;
    }
    amiga_block& fame(std::size_t k, const std::string& text) {
        put_string(bytes, fame_at(k), text);
        return *this;
    }
};

struct dos_block {
    dos_player_list players{};
    dos_hall_of_fame fame{};

    dos_block& name(std::size_t p, const std::string& name) {
        put_string(players, record_at(p) + dos_player_record::name, name);
        return *this;
    }
    dos_block& time(std::size_t p, std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds) {
        players[record_at(p) + dos_player_record::hours] = hours;
        players[record_at(p) + dos_player_record::minutes] = minutes;
        players[record_at(p) + dos_player_record::seconds] = seconds;
        return *this;
    }
    // States of levels 1, 2, ... in order; the rest stay as they are.
    dos_block& states(std::size_t p, std::initializer_list<std::uint8_t> states) {
        // Levels count from 1, so {5, 6} sets levels 1 and 2. Calling all_states afterwards would
        // overwrite them.
        std::size_t n = 1;
        for (std::uint8_t state : states) players[level_state_at(p, n++)] = state;
        return *this;
    }
    dos_block& all_states(std::size_t p, std::uint8_t state) {
        for (std::size_t n = 1; n <= LEVELS; ++n) players[level_state_at(p, n)] = state;
        return *this;
    }
    dos_block& finished(std::size_t p, std::uint8_t value) {
        players[record_at(p) + dos_player_record::finished] = value;
        return *this;
    }
    dos_block& fame_entry(std::size_t k, const std::string& name, std::uint8_t hours,
                          std::uint8_t minutes, std::uint8_t seconds) {
        put_string(fame, dos_fame_at(k) + dos_fame_entry::name, name);
        fame[dos_fame_at(k) + dos_fame_entry::hours] = hours;
        fame[dos_fame_at(k) + dos_fame_entry::minutes] = minutes;
        fame[dos_fame_at(k) + dos_fame_entry::seconds] = seconds;
        return *this;
    }
};

// Returns exactly width bytes, zero padding included: ABC in a zeroed field of 8 comes back as 8
// characters, so the expected string needs the padding too.
template <std::size_t N>
std::string text_at(const std::array<std::uint8_t, N>& block, std::size_t at, std::size_t width) {
    return std::string(block.begin() + static_cast<std::ptrdiff_t>(at),
                       block.begin() + static_cast<std::ptrdiff_t>(at + width));
}

}  // namespace korvix::test
