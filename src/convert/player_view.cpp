/*
 * Builds the same readable summary of each player from either edition's save. Fields stored in the
 * file are read directly, while whatever an edition does not store comes from the conversion code:
 * the level states for the Amiga, the level reached for DOS. A view therefore agrees with what a
 * conversion would carry over.
 */
#include "convert/player_view.h"

#include <algorithm>

#include "amiga/big_endian.h"
#include "convert/amiga_to_dos.h"
#include "convert/dos_to_amiga.h"

namespace korvix {

namespace {

level_mark mark_of(std::uint8_t state) {
    switch (state) {
    case LEVEL_OPEN: return level_mark::open;
    case LEVEL_SOLVED: return level_mark::solved;
    case LEVEL_SKIPPED: return level_mark::skipped;
    default: return level_mark::other;
    }
}

void mark_levels(player_view& view, std::span<const std::uint8_t> states) {
    std::transform(states.begin(), states.end(), view.levels.begin(), mark_of);
}

}  // namespace

bool player_view::unused() const {
    // A mark of `other` counts as touched, so a nameless record with an odd state byte is not
    // unused. The time and the level reached are not looked at.
    return name.empty() && std::all_of(levels.begin(), levels.end(), [](level_mark m) { return m == level_mark::open; });
}

std::array<player_view, PLAYERS> amiga_player_views(const amiga_player_file& amiga) {
    std::array<player_view, PLAYERS> views;
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        player_view& view = views[p];
        const std::size_t status = status_at(p);
        view.number = p + 1;
        view.name = shown_name(amiga, list_entry_at(p) + player_list_entry::name);
        view.level = get_u16be(amiga, status + player_status::pos);
        view.finished = amiga[status + player_status::stat1] == FINISHED_STAT;
        view.hours = get_u16be(amiga, status + player_status::time_hours);
        view.minutes = amiga[status + player_status::time_minutes];
        view.seconds = amiga[status + player_status::time_seconds];
        mark_levels(view, amiga_level_states(amiga, p));
    }
    return views;
}

std::array<player_view, PLAYERS> dos_player_views(const dos_player_list& players) {
    using namespace dos_player_record;
    std::array<player_view, PLAYERS> views;
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        player_view& view = views[p];
        const std::size_t record = record_at(p);
        view.number = p + 1;
        view.name = shown_name(players, record + name);
        view.level = dos_player_progress(players, p).level;
        // The record's finished byte alone is not enough: if it is 1 but level 40 is still open,
        // dos_player_progress stops at 40 or earlier and the player is not shown as finished.
        view.finished = view.level == FINISHED_LEVEL;
        view.hours = players[record + hours];
        view.minutes = players[record + minutes];
        view.seconds = players[record + seconds];
        mark_levels(view, std::span(players).subspan(level_state_at(p, 1), LEVELS));
    }
    return views;
}

}  // namespace korvix
