#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "amiga/report.h"
#include "blocks.h"
#include "convert/dos_to_amiga.h"

using namespace korvix;
using korvix::test::amiga_block;
using korvix::test::dos_block;
using namespace std::string_literals;

namespace {

std::string read_golden(const std::string& name) {
    std::ifstream file(std::string(KORVIX_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The report's lines from the first status row on.
constexpr std::size_t RANKING_ROW = 4, STATUS_ROW = 4 + 10 + 2 + 5 + 2;

TEST(player_info_text, full_rows_of_a_file_written_for_eight_character_names) {
    dos_block dos;
    const char* names[] = {"ALBATROS", "BEHEMOTH", "CHIMERAS", "DRAGONET", "ERIDANUS", "FALCONER", "GRIFFINS",
                           "HYDRAXES", "ICEFIRES", "JACKDAWS", "KRAKENUS", "LEVIATHN", "MANTICOR", "NIGHTJAR",
                           "OSPREYER", "PHOENIXS", "QUETZALS", "ROCBIRDS", "SPHINXES", "THUNDERB"};
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        dos.name(p, names[p]).time(p, static_cast<std::uint8_t>(p * 7), static_cast<std::uint8_t>(p * 3),
                                   static_cast<std::uint8_t>(59 - p));
        for (std::size_t n = 1; n <= p * 5 + 1 && n <= LEVELS; ++n) dos.players[level_state_at(p, n)] = 1;
    }
    dos.states(3, {1, 2, 1, 2}).all_states(19, 1).finished(19, 1).all_states(18, 1);
    dos.fame_entry(0, "THUNDERB", 133, 0, 59).fame_entry(1, "SPHINXES", 126, 3, 41).fame_entry(2, "ALBATROS", 0, 0, 59);
    const std::string report = player_info_text(convert_dos_to_amiga(dos.players, dos.fame));

    EXPECT_EQ(report, read_golden("report_full_rows.txt"));
    const auto lines = lines_of(report);
    EXPECT_EQ(lines[RANKING_ROW].size(), 48u);
    EXPECT_EQ(lines[RANKING_ROW + 10 + 2].size(), 41u);
    for (std::size_t p = 0; p < PLAYERS; ++p) EXPECT_EQ(lines[STATUS_ROW + p].size(), 67u) << p;
    EXPECT_EQ(lines.back().size(), 18u);
}

struct row_case {
    const char* shows;
    std::function<void(amiga_block&)> fill;
    std::size_t line;  // of the report
    std::string row;
};

constexpr std::size_t LIST_ROW = RANKING_ROW + 10 + 2;

TEST(player_info_text, each_field_of_a_row_ends_at_its_own_nul) {
    const std::string blank_status = "stat:00:00 skipped:000,000,000 name: time:000:00:00 pos:000";
    const row_case cases[] = {
        {"status row of a short name goes on with the time",
         [](amiga_block& b) { b.name(0, "BOB").stat(0, 1, 0).time(0, 1, 2, 3).pos(0, 4); }, STATUS_ROW,
         "stat:01:00 skipped:000,000,000 name:BOB time:001:02:03 pos:004"},
        {"status row of an empty name", [](amiga_block&) {}, STATUS_ROW + 19, blank_status},
        {"status row hides the bytes after a NUL in the name",
         [](amiga_block& b) { b.name(2, "BO\0XYZ"s).pos(2, 7); }, STATUS_ROW + 2,
         "stat:00:00 skipped:000,000,000 name:BO time:000:00:00 pos:007"},
        {"status row of a full name is the full row",
         [](amiga_block& b) { b.name(5, "ABCDEFGH").stat(5, 1, 1).time(5, 12, 34, 56).pos(5, 112); },
         STATUS_ROW + 5, "stat:01:01 skipped:000,000,000 name:ABCDEFGH time:012:34:56 pos:112"},
        {"ranking row shows both lines, the short one padded",
         [](amiga_block& b) { b.ranking(0, "004 BOB 001:02:03").ranking(10, "001 ALICE 000:00:00"); },
         RANKING_ROW, "004 BOB 001:02:03         001 ALICE 000:00:00"},
        {"ranking row of an empty left line still shows the right one",
         [](amiga_block& b) { b.ranking(3, "001 ALICE 000:00:00"s).ranking(13, "002 EVE 000:00:01"); },
         RANKING_ROW + 3, "001 ALICE 000:00:00       002 EVE 000:00:01"},
        {"ranking row of an empty right line ends after the left one",
         [](amiga_block& b) { b.ranking(4, "004 BOB 001:02:03"); }, RANKING_ROW + 4, "004 BOB 001:02:03"},
        {"ranking row of two empty lines is empty", [](amiga_block&) {}, RANKING_ROW + 9, ""},
        {"ranking row of full lines is the full row",
         [](amiga_block& b) { b.ranking(1, "999 ASTRIDUR 041:07:33").ranking(11, "001 BARNABYS 000:00:59"); },
         RANKING_ROW + 1, "999 ASTRIDUR 041:07:33    001 BARNABYS 000:00:59"},
        {"list row puts each short name in its column",
         [](amiga_block& b) { b.name(0, "BOB").name(5, "ALICE").name(15, "EVE"); }, LIST_ROW,
         "BOB        ALICE                 EVE"},
        {"list row ends after its last name", [](amiga_block& b) { b.name(1, "BARNABY"); }, LIST_ROW + 1, "BARNABY"},
        {"list row of full names is the full row",
         [](amiga_block& b) { b.name(2, "ABCDEFGH").name(7, "IJKLMNOP").name(12, "QRSTUVWX").name(17, "YZABCDEF"); },
         LIST_ROW + 2, "ABCDEFGH   IJKLMNOP   QRSTUVWX   YZABCDEF"},
        {"list row keeps spaces that are part of a name",
         [](amiga_block& b) { b.name(3, "AB").name(18, "CD      "); }, LIST_ROW + 3,
         "AB                               CD      "},
        {"control bytes of a short name print as ? and keep the columns",
         [](amiga_block& b) { b.name(4, "B\x1b" "B").name(9, "\x9b"); }, LIST_ROW + 4, "B?B        ?"},
        {"hall-of-fame row ends at its NUL", [](amiga_block& b) { b.fame(1, "BOB 001:02:03"); },
         STATUS_ROW + PLAYERS + 3, "BOB 001:02:03"},
    };
    for (const row_case& c : cases) {
        amiga_block block;
        c.fill(block);
        const auto lines = lines_of(player_info_text(block.bytes));
        ASSERT_LT(c.line, lines.size()) << c.shows;
        EXPECT_EQ(lines[c.line], c.row) << c.shows;
    }
}

TEST(player_info_text, numbers_of_the_status_row) {
    amiga_block block;
    block.name(0, "ABCDEFGH").stat(0, 1, 15).skipped(0, 7, 0, 110).time(0, 1000, 5, 6).pos(0, 1234);
    const auto lines = lines_of(player_info_text(block.bytes));
    EXPECT_EQ(lines[STATUS_ROW], "stat:01:0f skipped:007,000,110 name:ABCDEFGH time:1000:05:06 pos:1234");
}

TEST(player_info_text, control_bytes_of_a_save_print_as_question_marks) {
    amiga_block block;
    block.fame(0, "\x1b[2J\x7f\x85\x9f\xa0\xe9 OK"s);
    const auto lines = lines_of(player_info_text(block.bytes));
    EXPECT_EQ(lines.back().size(), 0u);
    EXPECT_EQ(lines[lines.size() - 3], "?[2J???\xa0\xe9 OK");
}

}  // namespace
