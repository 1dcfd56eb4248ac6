#pragma once

#include "amiga/player_file.h"
#include "convert/dos_files.h"

namespace korvix {

// The level one past the last: no level is left before the player.
constexpr unsigned ALL_LEVELS_DONE = LEVELS + 1;
// The level of a player marked finished; goes with stat1 15.
constexpr unsigned FINISHED_LEVEL = 999;

struct play_clock {
    unsigned hours, minutes, seconds;
};

// True when a is strictly earlier than b.
bool time_earlier(play_clock a, play_clock b);

// What the Amiga makes of player p of PLAYER.LST: the level reached
// (ALL_LEVELS_DONE past the last, FINISHED_LEVEL for a player marked
// finished) and up to three skipped levels, the unused slots 0.
struct dos_progress {
    unsigned level = 0;
    std::array<unsigned, player_status::SKIPPED_SLOTS> skipped{};
};
dos_progress dos_player_progress(const dos_player_list& players, std::size_t p);

// Builds ZEZA_03 from PLAYER.LST and HALLFAME.LST; every byte is set.
amiga_player_file convert_dos_to_amiga(const dos_player_list& players, const dos_hall_of_fame& fame);

}  // namespace korvix
