#pragma once

#include <string>

#include "amiga/player_file.h"

namespace korvix {

// The report printed after each player conversion: banner, ranking, player
// list, player status and hall of fame of an Amiga player file.
std::string player_info_text(const amiga_player_file& block);

}  // namespace korvix
