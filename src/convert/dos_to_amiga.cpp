#include "convert/dos_to_amiga.h"

#include <cstdio>
#include <string>

#include "amiga/big_endian.h"

namespace korvix {

bool time_earlier(play_clock a, play_clock b) {
    if (a.hours != b.hours) return a.hours < b.hours;
    if (a.minutes != b.minutes) return a.minutes < b.minutes;
    return a.seconds < b.seconds;
}

namespace {

// Scans the level states from level 1: the first open level, or a fourth
// skip, is the level reached; up to three skips are recorded on the way.
unsigned scan_levels(const dos_player_list& players, std::size_t p, dos_progress& progress) {
    unsigned reached = 0;
    std::size_t skips = 0;
    for (unsigned n = 1; n <= LEVELS; ++n) {
        const std::uint8_t state = players[level_state_at(p, n)];
        if (state == LEVEL_OPEN || (state == LEVEL_SKIPPED && skips == player_status::SKIPPED_SLOTS)) {
            return n;
        }
        if (state == LEVEL_SKIPPED) {
            progress.skipped[skips++] = n;
            reached = n + 1;
        } else if (state == LEVEL_SOLVED) {
            reached = n + 1;
        }
    }
    return reached;
}

}  // namespace

dos_progress dos_player_progress(const dos_player_list& players, std::size_t p) {
    dos_progress progress;
    progress.level = scan_levels(players, p, progress);
    // The Amiga knows a finished player only by the marker level.
    if (progress.level >= ALL_LEVELS_DONE && players[record_at(p) + dos_player_record::finished] == 1) {
        progress.level = FINISHED_LEVEL;
    }
    return progress;
}

namespace {

struct player_summary {
    unsigned level;
    play_clock time;
};

player_summary convert_player(const dos_player_list& players, std::size_t p, amiga_player_file& amiga) {
    using namespace dos_player_record;
    const std::size_t record = record_at(p), status = status_at(p);
    const play_clock time{players[record + hours], players[record + minutes], players[record + seconds]};

    put_u16be(amiga, list_entry_at(p) + player_list_entry::index, static_cast<std::uint16_t>(p));
    std::copy_n(players.begin() + record + name, NAME_SIZE,
                amiga.begin() + list_entry_at(p) + player_list_entry::name);

    const dos_progress progress = dos_player_progress(players, p);
    const unsigned level = progress.level;
    for (std::size_t slot = 0; slot < player_status::SKIPPED_SLOTS; ++slot) {
        put_u16be(amiga, skipped_at(p, slot), static_cast<std::uint16_t>(progress.skipped[slot]));
    }

    amiga[status + player_status::stat0] = 1;
    amiga[status + player_status::stat1] = level == ALL_LEVELS_DONE ? 1 : level > ALL_LEVELS_DONE ? FINISHED_STAT : 0;
    std::copy_n(players.begin() + record + name, NAME_SIZE, amiga.begin() + status + player_status::name);
    put_u16be(amiga, status + player_status::time_hours, static_cast<std::uint16_t>(time.hours));
    amiga[status + player_status::time_minutes] = static_cast<std::uint8_t>(time.minutes);
    amiga[status + player_status::time_seconds] = static_cast<std::uint8_t>(time.seconds);
    put_u16be(amiga, status + player_status::pos, static_cast<std::uint16_t>(level));
    return {level, time};
}

std::string ranking_text(unsigned level, const std::string& name, play_clock time) {
    char text[64];
    std::snprintf(text, sizeof text, "%03u %s %03u:%02u:%02u", level, name.c_str(), time.hours,
                  time.minutes, time.seconds);
    return text;
}

std::string fame_text(const std::string& name, play_clock time) {
    char text[48];
    std::snprintf(text, sizeof text, "%s %03u:%02u:%02u", name.c_str(), time.hours, time.minutes,
                  time.seconds);
    return text;
}

// The line above ranks below the moving one when its level is lower, or the
// levels are equal and the moving one's time is earlier.
bool ranks_below(const player_summary& above, const player_summary& moving) {
    if (above.level != moving.level) return above.level < moving.level;
    return time_earlier(moving.time, above.time);
}

}  // namespace

amiga_player_file convert_dos_to_amiga(const dos_player_list& players, const dos_hall_of_fame& fame) {
    amiga_player_file amiga{};
    std::array<player_summary, PLAYERS> summary{};
    std::array<std::size_t, PLAYERS> ranking{};  // the player at each ranking position

    for (std::size_t p = 0; p < PLAYERS; ++p) {
        summary[p] = convert_player(players, p, amiga);
        // Each new line moves up past every line that ranks below it, so
        // players with equal level and time keep player order.
        std::size_t at = p;
        ranking[at] = p;
        while (at > 0 && ranks_below(summary[ranking[at - 1]], summary[p])) {
            ranking[at] = ranking[at - 1];
            ranking[--at] = p;
        }
    }
    for (std::size_t r = 0; r < PLAYERS; ++r) {
        const std::size_t p = ranking[r];
        put_text(amiga, ranking_at(r), ranking_line::size,
                 ranking_text(summary[p].level,
                              name_text(players, record_at(p) + dos_player_record::name),
                              summary[p].time));
    }

    for (std::size_t k = 0; k < FAME_ENTRIES; ++k) {
        const std::size_t entry = dos_fame_at(k);
        const play_clock time{fame[entry + dos_fame_entry::hours], fame[entry + dos_fame_entry::minutes],
                              fame[entry + dos_fame_entry::seconds]};
        put_text(amiga, fame_at(k), amiga_fame_entry::size,
                 fame_text(name_text(fame, entry + dos_fame_entry::name), time));
    }
    return amiga;  // the tail past the hall of fame stays zero
}

}  // namespace korvix
