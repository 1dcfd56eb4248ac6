// Any DOS player list and hall of fame, converted to the Amiga and back.
//
// What the Amiga file can carry, and so what must come back:
// - each player's 8 name bytes and time, exactly;
// - the level states below the level the player reached (the first open
//   level, or a fourth skip): solved and skipped levels as they were, any
//   other state as solved; the reached level and all above it open;
// - finished only for a player who reached the end (level 112);
// - as the level to play, the first skipped level, else the reached level;
// - each hall-of-fame name up to its first NUL, and its time when the text
//   "NAME HHH:MM:SS" fits the 18 bytes of the Amiga entry.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "check.h"
#include "convert/amiga_to_dos.h"
#include "convert/dos_to_amiga.h"

using namespace korvix;

namespace {

struct progress {
    unsigned reached = 0;
    unsigned first_skip = 0;
};

// The level reached, read from the DOS states as the DOS edition means them.
progress progress_of(const dos_player_list& players, std::size_t p) {
    progress result;
    unsigned skips = 0;
    for (unsigned n = 1; n <= LEVELS; ++n) {
        const std::uint8_t state = players[level_state_at(p, n)];
        if (state == LEVEL_OPEN || (state == LEVEL_SKIPPED && skips == 3)) {
            result.reached = n;
            return result;
        }
        if (state == LEVEL_SKIPPED && skips++ == 0) result.first_skip = n;
        if (state == LEVEL_SKIPPED || state == LEVEL_SOLVED) result.reached = n + 1;
    }
    return result;
}

void check_player(const dos_player_list& in, const dos_player_list& out, std::size_t p) {
    using namespace dos_player_record;
    const std::size_t r = record_at(p);
    KORVIX_CHECK(std::equal(in.begin() + r, in.begin() + r + name_end, out.begin() + r), "player %zu name", p);
    KORVIX_CHECK(std::equal(in.begin() + r + hours, in.begin() + r + level_state, out.begin() + r + hours),
                 "player %zu time", p);

    const progress reached = progress_of(in, p);
    for (unsigned n = 1; n <= LEVELS; ++n) {
        const std::uint8_t was = in[level_state_at(p, n)], now = out[level_state_at(p, n)];
        if (n >= reached.reached) {
            KORVIX_CHECK(now == LEVEL_OPEN, "player %zu level %u: %u reached %u", p, n, now, reached.reached);
        } else {
            const std::uint8_t expected = was == LEVEL_SKIPPED ? LEVEL_SKIPPED : LEVEL_SOLVED;
            KORVIX_CHECK(now == expected, "player %zu level %u: %u for %u", p, n, now, was);
        }
    }
    const bool is_finished = reached.reached == ALL_LEVELS_DONE && in[r + finished] == 1;
    KORVIX_CHECK(out[r + dos_player_record::finished] == (is_finished ? 1 : 0), "player %zu finished", p);
    const unsigned to_play = reached.first_skip ? reached.first_skip : is_finished ? 113 : reached.reached;
    KORVIX_CHECK(out[r + current_level] == to_play, "player %zu plays %u, not %u", p, out[r + current_level], to_play);
}

void check_fame(const dos_hall_of_fame& in, const dos_hall_of_fame& out, std::size_t k) {
    using namespace dos_fame_entry;
    const std::size_t e = dos_fame_at(k);
    const std::size_t length = static_cast<std::size_t>(
        std::find(in.begin() + e, in.begin() + e + NAME_SIZE, 0) - (in.begin() + e));
    for (std::size_t i = 0; i < NAME_SIZE; ++i) {
        KORVIX_CHECK(out[e + i] == (i < length ? in[e + i] : 0), "entry %zu name byte %zu", k, i);
    }
    char text[32];
    const int width = std::snprintf(text, sizeof text, " %03u:%02u:%02u", in[e + hours], in[e + minutes], in[e + seconds]);
    if (length + static_cast<std::size_t>(width) <= amiga_fame_entry::size) {
        KORVIX_CHECK(std::equal(in.begin() + e + hours, in.begin() + e + size, out.begin() + e + hours),
                     "entry %zu time %u:%u:%u", k, out[e + hours], out[e + minutes], out[e + seconds]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < DOS_PLAYER_LIST_SIZE + DOS_HALL_OF_FAME_SIZE) return 0;
    dos_player_list players;
    dos_hall_of_fame fame;
    std::copy_n(data, players.size(), players.begin());
    std::copy_n(data + players.size(), fame.size(), fame.begin());

    const dos_player_files back = convert_amiga_to_dos(convert_dos_to_amiga(players, fame));
    for (std::size_t p = 0; p < PLAYERS; ++p) check_player(players, back.player_list, p);
    for (std::size_t k = 0; k < FAME_ENTRIES; ++k) check_fame(fame, back.hall_of_fame, k);
    return 0;
}
