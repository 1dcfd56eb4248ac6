/*
 * Checks the conversion of a DOS player list and hall of fame into the Amiga player file, byte
 * range by byte range, and then both round trips. Each test fills a dos_block, converts its
 * players and fame together and reads the result through the offset helpers, so the tests share no
 * state. A table covers how level states become a reached level and recorded skips, and further
 * tests cover the ranking order, the texts with their padding and the order of the records. The
 * round trips feed one converter's output to the other and compare with what went in.
 */
#include <gtest/gtest.h>

#include "blocks.h"
#include "convert/amiga_to_dos.h"
#include "convert/dos_to_amiga.h"

using namespace korvix;
using korvix::test::dos_block;
using korvix::test::text_at;
using namespace std::string_literals;

namespace {

// Short names keep the state lists of the table below readable, one letter for each level.
constexpr std::uint8_t O = LEVEL_OPEN, S = LEVEL_SOLVED, K = LEVEL_SKIPPED;

// One player's level states and what the scan must make of them. The listed states cover the first
// levels and rest fills all the others, so {S, S, S, O} with rest O is three solved levels and
// nothing after them.
struct scan_case {
    const char* shows;
    std::vector<std::uint8_t> states;  // levels 1, 2, ...; the rest stay open
    std::uint8_t rest;                  // the state of the levels after those
    std::uint8_t finished;
    // The levels recorded as skipped, in rising order, with 0 in a slot that is not used.
    std::uint16_t skipped[3];
    // The level reached: the first open one, 112 when all are passed, or 999 as the marker of a
    // finished game.
    std::uint16_t pos;
    std::uint8_t stat1;
};

TEST(convert_dos_to_amiga, level_state_scan) {
    const scan_case cases[] = {
        {"solved, solved, solved, open reaches 4", {S, S, S, O}, O, 0, {0, 0, 0}, 4, 0},
        {"every level solved reaches 112", {}, S, 0, {0, 0, 0}, 112, 1},
        {"skips are recorded in rising order", {S, K, S, K, K, S, O}, O, 0, {2, 4, 5}, 7, 0},
        {"a fourth skip ends the scan", {K, K, K, K}, S, 0, {1, 2, 3}, 4, 0},
        {"open at level 1 reaches 1", {O}, S, 0, {0, 0, 0}, 1, 0},
        {"unknown states only reach 0", {}, 5, 0, {0, 0, 0}, 0, 0},
        {"unknown states are passed over", {S, 7, S, O}, S, 0, {0, 0, 0}, 4, 0},
        {"three skips and the rest solved reach 112", {K, S, K, S, K}, S, 0, {1, 3, 5}, 112, 1},
        {"finished with every level passed is the marker level", {}, S, 1, {0, 0, 0}, 999, 15},
        {"finished with skips and the rest passed is the marker level", {K}, S, 1, {1, 0, 0}, 999, 15},
        {"finished before the last level is not kept", {S, O}, S, 1, {0, 0, 0}, 2, 0},
        {"a finished byte other than 1 is not the mark", {}, S, 2, {0, 0, 0}, 112, 1},
    };
    for (const scan_case& c : cases) {
        // Player 4 is used because a wrong distance between the records would not show at player
        // 0.
        dos_block dos;
        // The rest state goes to every level first and the listed states overwrite it, so this
        // order matters. Levels count from 1, hence the n + 1 below.
        dos.all_states(4, c.rest).finished(4, c.finished);
        for (std::size_t n = 0; n < c.states.size(); ++n) dos.players[level_state_at(4, n + 1)] = c.states[n];

        const amiga_player_file amiga = convert_dos_to_amiga(dos.players, dos.fame);
        const std::size_t status = status_at(4);
        for (std::size_t slot = 0; slot < 3; ++slot) {
            EXPECT_EQ(get_u16be(amiga, skipped_at(4, slot)), c.skipped[slot]) << c.shows << ", slot " << slot;
        }
        // For {S, K, S, K, K, S, O} the scan notes 2, 4 and 5 and stops at the open level 7. With
        // {K, K, K, K} the three slots are full after level 3, so it stops at level 4 although the
        // rest is solved.
        EXPECT_EQ(get_u16be(amiga, status + player_status::pos), c.pos) << c.shows;
        EXPECT_EQ(amiga[status + player_status::stat0], 1) << c.shows;
        EXPECT_EQ(amiga[status + player_status::stat1], c.stat1) << c.shows;
    }
}

TEST(convert_dos_to_amiga, ranking_line_list_entry_and_status_of_a_player) {
    dos_block dos;
    dos.name(0, "ABCDEFGH").time(0, 1, 2, 3).states(0, {S, S, S, O});
    const amiga_player_file amiga = convert_dos_to_amiga(dos.players, dos.fame);

    // Three solved levels make level 4 the one reached. Three digits, a blank, eight letters of
    // name, a blank and nine characters of time fill the 22 bytes exactly, so no NUL follows.
    EXPECT_EQ(text_at(amiga, ranking_at(0), 22), "004 ABCDEFGH 001:02:03");
    EXPECT_EQ(get_u16be(amiga, list_entry_at(0) + player_list_entry::index), 0);
    EXPECT_EQ(text_at(amiga, list_entry_at(0) + player_list_entry::name, 8), "ABCDEFGH");
    const std::size_t status = status_at(0);
    EXPECT_EQ(text_at(amiga, status + player_status::name, 8), "ABCDEFGH");
    EXPECT_EQ(get_u16be(amiga, status + player_status::time_hours), 1);
    EXPECT_EQ(amiga[status + player_status::time_minutes], 2);
    EXPECT_EQ(amiga[status + player_status::time_seconds], 3);
}

TEST(convert_dos_to_amiga, an_all_zero_player_list) {
    const dos_block dos;
    const amiga_player_file amiga = convert_dos_to_amiga(dos.players, dos.fame);
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        // The empty name leaves its two blanks side by side. That makes 14 characters, and eight
        // NULs fill the line to 22.
        EXPECT_EQ(text_at(amiga, ranking_at(p), 22), "001  000:00:00"s + std::string(8, '\0')) << p;
        EXPECT_EQ(get_u16be(amiga, list_entry_at(p) + player_list_entry::index), p);
        // A zero state byte counts as open, so the scan stops at level 1 at once.
        EXPECT_EQ(get_u16be(amiga, status_at(p) + player_status::pos), 1);
    }
    for (std::size_t k = 0; k < FAME_ENTRIES; ++k) {
        EXPECT_EQ(text_at(amiga, fame_at(k), 18), " 000:00:00"s + std::string(8, '\0'));
    }
    EXPECT_TRUE(std::all_of(amiga.begin() + TAIL, amiga.end(), [](std::uint8_t b) { return b == 0; }));
}

// Level and time of each player; the ranking shows them by name.
struct ranked_player {
    const char* name;
    unsigned solved;
    std::uint8_t hours, minutes, seconds;
};

// Converts the given players and returns their names in ranking order. Each needs at least one
// solved level and a name without blanks, for the reasons given at the steps below.
std::vector<std::string> ranking_names(const std::vector<ranked_player>& players) {
    dos_block dos;
    for (std::size_t p = 0; p < players.size(); ++p) {
        dos.name(p, players[p].name).time(p, players[p].hours, players[p].minutes, players[p].seconds);
        for (unsigned n = 1; n <= players[p].solved; ++n) dos.players[level_state_at(p, n)] = S;
    }
    // The unused players have solved nothing and stay at level 1. Anyone with a solved level ranks
    // above them, so the first lines of the ranking belong to the given players alone.
    for (std::size_t p = players.size(); p < PLAYERS; ++p) dos.name(p, "-");
    const amiga_player_file amiga = convert_dos_to_amiga(dos.players, dos.fame);
    std::vector<std::string> names;
    for (std::size_t r = 0; r < players.size(); ++r) {
        const std::string line = text_at(amiga, ranking_at(r), 22);
        // The name starts after three digits and a blank and ends at the next blank: "005 A
        // 000:00:00" gives "A".
        names.push_back(line.substr(4, line.find(' ', 4) - 4));
    }
    return names;
}

TEST(convert_dos_to_amiga, ranking_by_level_then_time) {
    using names = std::vector<std::string>;
    EXPECT_EQ(ranking_names({{"A", 4, 0, 0, 0}, {"B", 2, 0, 0, 0}, {"C", 6, 0, 0, 0}}), (names{"C", "A", "B"}))
        << "players at levels 5, 3 and 7 rank highest level first";
    EXPECT_EQ(ranking_names({{"SLOW", 3, 2, 0, 0}, {"HOURS", 3, 1, 59, 59}}), (names{"HOURS", "SLOW"}))
        << "hours decide before minutes";
    EXPECT_EQ(ranking_names({{"SLOW", 3, 1, 30, 0}, {"MINUTES", 3, 1, 29, 59}}), (names{"MINUTES", "SLOW"}))
        << "minutes decide before seconds";
    EXPECT_EQ(ranking_names({{"SLOW", 3, 1, 1, 2}, {"SECONDS", 3, 1, 1, 1}}), (names{"SECONDS", "SLOW"}));
    EXPECT_EQ(ranking_names({{"FIRST", 3, 1, 1, 1}, {"SECOND", 3, 1, 1, 1}, {"THIRD", 3, 1, 1, 1}}),
              (names{"FIRST", "SECOND", "THIRD"}))
        << "equal level and time keep player order";
    // TOP leads with its nine solved levels despite the longest time. Among those with five, FAST
    // wins by its hour, and the two ties keep their order although FAST stood between them.
    EXPECT_EQ(ranking_names({{"LOW", 1, 0, 0, 1}, {"TIE1", 5, 3, 0, 0}, {"FAST", 5, 1, 0, 0}, {"TIE2", 5, 3, 0, 0},
                             {"TOP", 9, 9, 0, 0}}),
              (names{"TOP", "FAST", "TIE1", "TIE2", "LOW"}));
}

TEST(convert_dos_to_amiga, the_list_and_status_records_stay_in_player_order) {
    dos_block dos;
    dos.name(0, "LOWEST").name(1, "HIGHEST").all_states(1, S);
    const amiga_player_file amiga = convert_dos_to_amiga(dos.players, dos.fame);
    // Player 1 leads the ranking, while the list and status records below still find each player
    // at their own number.
    EXPECT_EQ(text_at(amiga, ranking_at(0), 22).substr(0, 12), "112 HIGHEST ");
    EXPECT_EQ(text_at(amiga, list_entry_at(0) + player_list_entry::name, 6), "LOWEST");
    EXPECT_EQ(text_at(amiga, status_at(1) + player_status::name, 7), "HIGHEST");
    EXPECT_EQ(get_u16be(amiga, list_entry_at(19) + player_list_entry::index), 19);
}

TEST(convert_dos_to_amiga, hall_of_fame_texts) {
    dos_block dos;
    dos.fame_entry(0, "ABCDEFGH", 12, 34, 56).fame_entry(1, "BOB", 1, 2, 3).fame_entry(2, "ABCDEFGH", 255, 100, 7);
    const amiga_player_file amiga = convert_dos_to_amiga(dos.players, dos.fame);
    EXPECT_EQ(text_at(amiga, fame_at(0), 18), "ABCDEFGH 012:34:56");
    // The text has 13 characters, so five NULs fill the 18. The s suffix is needed, since a plain
    // literal would end at its first NUL when made into a string.
    EXPECT_EQ(text_at(amiga, fame_at(1), 18), "BOB 001:02:03\0\0\0\0\0"s) << "a short text is NUL-filled";
    // A minute value of 100 takes three digits, so the full text is "ABCDEFGH 255:100:07" with 19
    // characters, and its last digit falls off.
    EXPECT_EQ(text_at(amiga, fame_at(2), 18), "ABCDEFGH 255:100:0") << "a longer text is cut";
}

TEST(time_earlier, is_strict) {
    EXPECT_TRUE(time_earlier({1, 59, 59}, {2, 0, 0}));
    EXPECT_TRUE(time_earlier({1, 2, 3}, {1, 2, 4}));
    // Equal times must not count as earlier in either direction: a sort needs a strict order.
    EXPECT_FALSE(time_earlier({1, 2, 3}, {1, 2, 3}));
    // The later seconds must not outweigh the minutes: 1:03:00 has fewer seconds than 1:02:59 but
    // is the later time.
    EXPECT_FALSE(time_earlier({1, 3, 0}, {1, 2, 59}));
}

// Game-like DOS data: names of any length, times, progress with skips,
// finished players.
dos_block game_like_dos() {
    dos_block dos;
    // Player 0 goes through the marker level 999, BOB stops at level 5 with one skip, and CAROLINE
    // passes everything with skips at 1 and 3. None has more than three skips, as the Amiga record
    // has room for no more.
    dos.name(0, "ABCDEFGH").time(0, 41, 7, 33).all_states(0, S).finished(0, 1);
    dos.name(1, "BOB").time(1, 2, 3, 4).states(1, {S, K, S, S, O});
    dos.name(2, "CAROLINE").time(2, 255, 59, 59).all_states(2, S).states(2, {K, S, K});
    dos.name(3, "D").time(3, 0, 0, 1).states(3, {O});
    dos.fame_entry(0, "ABCDEFGH", 41, 7, 33).fame_entry(1, "BOB", 2, 3, 4).fame_entry(2, "", 0, 0, 0);
    return dos;
}

TEST(round_trip, dos_to_amiga_to_dos_keeps_players_and_hall_of_fame) {
    const dos_block dos = game_like_dos();
    const dos_player_files back = convert_amiga_to_dos(convert_dos_to_amiga(dos.players, dos.fame));
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        const std::size_t r = record_at(p);
        // The offset of the level states serves as a length here, so the comparison covers
        // everything in the record before them.
        EXPECT_EQ(text_at(back.player_list, r, dos_player_record::level_state),
                  text_at(dos.players, r, dos_player_record::level_state))
            << "name and time of player " << p;
        EXPECT_EQ(back.player_list[r + dos_player_record::finished], dos.players[r + dos_player_record::finished]);
    }
    for (std::size_t p : {0, 1, 2}) {
        EXPECT_EQ(text_at(back.player_list, level_state_at(p, 1), LEVELS),
                  text_at(dos.players, level_state_at(p, 1), LEVELS))
            << "level states of player " << p;
    }
    EXPECT_EQ(back.hall_of_fame, dos.fame);
}

TEST(round_trip, amiga_to_dos_to_amiga_keeps_status_records_and_hall_of_fame) {
    const dos_block dos = game_like_dos();
    const amiga_player_file amiga = convert_dos_to_amiga(dos.players, dos.fame);
    const dos_player_files middle = convert_amiga_to_dos(amiga);
    const amiga_player_file back = convert_dos_to_amiga(middle.player_list, middle.hall_of_fame);
    // The whole file is compared, ranking and tail included. That can hold because the first file
    // came from the same converter, so its texts already have the form that the second pass gives
    // them.
    EXPECT_EQ(back, amiga);
}

}  // namespace
