/*
 * Reads the DOS player list through a workspace of its own, opened anew on each call, and keeps
 * only the slots in use.
 */
#include "web/players_picture.h"

#include <algorithm>

#include "io/paths.h"
#include "places/workspace.h"

namespace korvix::web {

std::optional<players_picture> picture_of_player_list(const std::filesystem::path& composed) {
    io::workspace places;
    // Its folder is the DOS side, as the command line opens it: a FAT image's, say.
    places.set_dos_folder(composed.parent_path());
    auto where = places.locate(composed);
    if (!where) return std::nullopt;
    auto data = where.value().where.read(where.value().name, DOS_PLAYER_LIST_SIZE, DOS_PLAYER_LIST_SIZE);
    // The copy below does not check the length, so a short read must end here.
    if (!data || data.value().size() < DOS_PLAYER_LIST_SIZE) return std::nullopt;
    dos_player_list list;
    std::copy_n(data.value().begin(), list.size(), list.begin());

    players_picture picture{io::utf8_text(where.value().where.shown(where.value().name)), {}};
    // Skipped slots close up: with only the first and third in use, the third lands at index 1.
    for (player_view& view : dos_player_views(list)) {
        if (!view.unused()) picture.players.push_back(std::move(view));
    }
    return picture;
}

}  // namespace korvix::web
