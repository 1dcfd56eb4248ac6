// Writes the sample Amiga player file shipped under examples/: a few players
// part way through the levels, one who skipped levels, one who finished.
#include <cstdio>
#include <iostream>

#include "convert/dos_to_amiga.h"
#include "io/binary_file.h"

using namespace korvix;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_example <Amiga_path>\n";
        return 2;
    }
    struct player {
        const char* name;
        unsigned solved, hours, minutes, seconds;
        unsigned skipped[3];
        bool finished;
    };
    const player players[] = {
        {"ASTRIDUR", 111, 41, 7, 33, {0, 0, 0}, true},
        {"BARNABY", 37, 12, 45, 9, {8, 21, 0}, false},
        {"CORDELIA", 64, 20, 3, 58, {0, 0, 0}, false},
        {"DMITRIUS", 5, 0, 58, 1, {2, 0, 0}, false},
        {"EVANGELO", 111, 30, 0, 0, {50, 0, 0}, false},
    };
    dos_player_list list{};
    for (std::size_t p = 0; p < std::size(players); ++p) {
        const player& one = players[p];
        const std::size_t record = record_at(p);
        for (std::size_t i = 0; one.name[i]; ++i) list[record + i] = static_cast<std::uint8_t>(one.name[i]);
        list[record + dos_player_record::hours] = static_cast<std::uint8_t>(one.hours);
        list[record + dos_player_record::minutes] = static_cast<std::uint8_t>(one.minutes);
        list[record + dos_player_record::seconds] = static_cast<std::uint8_t>(one.seconds);
        for (std::size_t n = 1; n <= one.solved; ++n) list[level_state_at(p, n)] = LEVEL_SOLVED;
        for (unsigned skipped : one.skipped) {
            if (skipped) list[level_state_at(p, skipped)] = LEVEL_SKIPPED;
        }
        list[record + dos_player_record::finished] = one.finished ? 1 : 0;
    }
    dos_hall_of_fame fame{};
    const player* best[] = {&players[0], &players[4], &players[2]};
    for (std::size_t k = 0; k < FAME_ENTRIES; ++k) {
        for (std::size_t i = 0; best[k]->name[i]; ++i) {
            fame[dos_fame_at(k) + i] = static_cast<std::uint8_t>(best[k]->name[i]);
        }
        fame[dos_fame_at(k) + dos_fame_entry::hours] = static_cast<std::uint8_t>(best[k]->hours);
        fame[dos_fame_at(k) + dos_fame_entry::minutes] = static_cast<std::uint8_t>(best[k]->minutes);
        fame[dos_fame_at(k) + dos_fame_entry::seconds] = static_cast<std::uint8_t>(best[k]->seconds);
    }
    const amiga_player_file amiga = convert_dos_to_amiga(list, fame);
    auto written = io::replace_file(std::filesystem::path(argv[1]) / "ZEZA_03", amiga);
    if (!written) {
        std::cerr << "make_example: " << written.error().message << '\n';
        return 1;
    }
    return 0;
}
