#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "convert/player_view.h"

namespace korvix::web {

// The players the page draws beside the report: those of the DOS player
// list, which an Amiga to DOS run has written and a DOS to Amiga run has
// read, so that the picture is what the conversion carries over.
struct players_picture {
    std::string file;                  // as messages name it: 'dos/PLAYER.LST'
    std::vector<player_view> players;  // the slots in use, in file order
};

// The picture of the player list the command line names by `composed`
// ('dos/PLAYER.LST', found by the folder's own case rule), or nothing when it
// cannot be read whole.
std::optional<players_picture> picture_of_player_list(const std::filesystem::path& composed);

}  // namespace korvix::web
