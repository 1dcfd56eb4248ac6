#pragma once

#include "amiga/player_file.h"
#include "convert/dos_files.h"

namespace korvix {

struct dos_player_files {
    dos_player_list player_list{};
    dos_hall_of_fame hall_of_fame{};
};

// The DOS level states of player p of ZEZA_03: the levels before the one
// reached solved, the ones in the skipped slots skipped, the others open.
std::array<std::uint8_t, LEVELS> amiga_level_states(const amiga_player_file& amiga, std::size_t p);

// Builds PLAYER.LST and HALLFAME.LST from ZEZA_03; every byte of both is set.
dos_player_files convert_amiga_to_dos(const amiga_player_file& amiga);

}  // namespace korvix
