#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "amiga/player_file.h"
#include "convert/dos_files.h"

namespace korvix {

// How a level stands for a player. A DOS file may hold other values than
// its three states; they show as `other`.
enum class level_mark : std::uint8_t { open, solved, skipped, other };

// One player of either edition's save, as a person reads it: what the
// conversion carries over.
struct player_view {
    std::size_t number = 0;  // the player's place in the file, from 1
    std::string name;        // as the report shows it
    unsigned level = 0;      // the level reached, as ZEZA_03 records it
    bool finished = false;   // marked finished, as the conversion carries it over
    unsigned hours = 0, minutes = 0, seconds = 0;
    std::array<level_mark, LEVELS> levels{};

    // A slot nobody plays: no name and no level touched.
    bool unused() const;
};

// The players of ZEZA_03: name from the player list, the time and level
// reached from the player status, and the level states the Amiga to DOS
// conversion writes for them.
std::array<player_view, PLAYERS> amiga_player_views(const amiga_player_file& amiga);

// The players of PLAYER.LST: name, time and level states as they stand, and
// the level reached that the DOS to Amiga conversion works out from them.
std::array<player_view, PLAYERS> dos_player_views(const dos_player_list& players);

}  // namespace korvix
