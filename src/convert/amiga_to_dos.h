#pragma once

#include "amiga/player_file.h"
#include "convert/dos_files.h"

namespace korvix {

struct dos_player_files {
    dos_player_list player_list{};
    dos_hall_of_fame hall_of_fame{};
};

// Builds PLAYER.LST and HALLFAME.LST from ZEZA_03; every byte of both is set.
dos_player_files convert_amiga_to_dos(const amiga_player_file& amiga);

}  // namespace korvix
