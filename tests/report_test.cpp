#include <gtest/gtest.h>

#include <fstream>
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

TEST(player_info_text, a_nul_cuts_its_row) {
    amiga_block block;
    block.name(0, "BOB").stat(0, 1, 0).time(0, 1, 2, 3).pos(0, 4);
    block.ranking(0, "004 BOB 001:02:03").ranking(10, "001 ALICE 000:00:00");
    const auto lines = lines_of(player_info_text(block.bytes));
    EXPECT_EQ(lines[STATUS_ROW], "stat:01:00 skipped:000,000,000 name:BOB") << "no time and pos after a short name";
    EXPECT_EQ(lines[RANKING_ROW], "004 BOB 001:02:03") << "ranking line 10 is not shown";
    EXPECT_EQ(lines[RANKING_ROW + 10], "") << "an empty ranking line prints an empty row";
    EXPECT_EQ(lines[RANKING_ROW + 10 + 2], "BOB") << "a short name cuts the list row";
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
