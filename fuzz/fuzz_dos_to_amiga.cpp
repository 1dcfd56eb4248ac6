// Any DOS player list and hall of fame: the Amiga player file is consistent
// in itself, whatever the level states hold.
#include <algorithm>
#include <cstdint>

#include "amiga/big_endian.h"
#include "amiga/report.h"
#include "check.h"
#include "convert/dos_to_amiga.h"

using namespace korvix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < DOS_PLAYER_LIST_SIZE + DOS_HALL_OF_FAME_SIZE) return 0;  // refused by the tool
    dos_player_list players;
    dos_hall_of_fame fame;
    std::copy_n(data, players.size(), players.begin());
    std::copy_n(data + players.size(), fame.size(), fame.begin());

    const amiga_player_file amiga = convert_dos_to_amiga(players, fame);
    KORVIX_CHECK(std::all_of(amiga.begin() + TAIL, amiga.end(), [](std::uint8_t b) { return b == 0; }), "tail");
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        const std::size_t status = status_at(p);
        KORVIX_CHECK(get_u16be(amiga, list_entry_at(p) + player_list_entry::index) == p, "index %zu", p);
        KORVIX_CHECK(amiga[status + player_status::stat0] == 1, "player %zu", p);
        const unsigned pos = get_u16be(amiga, status + player_status::pos);
        const unsigned stat1 = amiga[status + player_status::stat1];
        KORVIX_CHECK(pos <= ALL_LEVELS_DONE || pos == FINISHED_LEVEL, "player %zu pos %u", p, pos);
        KORVIX_CHECK(stat1 == (pos == ALL_LEVELS_DONE ? 1u : pos == FINISHED_LEVEL ? 15u : 0u), "player %zu", p);
        // Skips fill the slots from slot 0 in rising order, all below the level reached.
        unsigned previous = 0;
        bool empty_seen = false;
        for (std::size_t slot = 0; slot < player_status::SKIPPED_SLOTS; ++slot) {
            const unsigned level = get_u16be(amiga, skipped_at(p, slot));
            if (level == 0) {
                empty_seen = true;
                continue;
            }
            KORVIX_CHECK(!empty_seen && level > previous && level < pos, "player %zu slot %zu", p, slot);
            previous = level;
        }
    }
    // The level leads each ranking line, and the ranking is by level first.
    auto level_of_line = [&](std::size_t r) {
        const std::uint8_t* line = amiga.data() + ranking_at(r);
        return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    };
    for (std::size_t r = 1; r < PLAYERS; ++r) {
        KORVIX_CHECK(level_of_line(r - 1) >= level_of_line(r), "ranking %zu", r);
    }
    (void)player_info_text(amiga);
    return 0;
}
