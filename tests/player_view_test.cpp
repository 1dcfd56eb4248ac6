/*
 * Checks the per-player view, with its name, time, level and marks, against independent sources.
 * The example Amiga save is compared with the rows of its own text report, then with the DOS
 * player list that the conversion makes from it. Blocks built by hand cover level states and names
 * that the example may not hold. The helpers turn views back into short texts, so that a whole set
 * of marks can be compared at once.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "amiga/report.h"
#include "blocks.h"
#include "convert/amiga_to_dos.h"
#include "convert/player_view.h"

using namespace korvix;
using korvix::test::amiga_block;
using korvix::test::dos_block;
using namespace std::string_literals;

namespace {

// A wrong size is reported but does not end the function: the copy stops at the shorter length and
// the rest of the block stays zero. EXPECT is needed here because gtest's ASSERT macros return no
// value and so cannot be used in a function that returns one.
amiga_player_file example_save() {
    std::ifstream file(std::string(KORVIX_EXAMPLES_DIR) + "/amiga/ZEZA_03", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    amiga_player_file block{};
    EXPECT_EQ(bytes.size(), block.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), block.size()), block.begin());
    return block;
}

// The report's player status rows, one a player.
std::vector<std::string> status_rows(const std::string& report) {
    std::vector<std::string> rows;
    std::stringstream in(report);
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("stat:", 0) == 0) rows.push_back(line);
    }
    return rows;
}

// Gives one letter a level: o open, s solved, k skipped, ? other. The mark's numeric value is the
// index, so the letters must keep the order of the level_mark enumerators.
std::string marks_text(const player_view& view) {
    std::string text;
    for (level_mark mark : view.levels) text += "osk?"[static_cast<int>(mark)];
    return text;
}

// The skipped slots as the report prints them, from the marks.
std::string skipped_text(const player_view& view) {
    std::vector<std::size_t> skipped;
    for (std::size_t n = 1; n <= LEVELS; ++n) {
        if (view.levels[n - 1] == level_mark::skipped) skipped.push_back(n);
    }
    // Pads with zeros for unused slots: levels 8 and 21 give "skipped:008,021,000". The levels
    // come out in ascending order, so a report row matches only if its slots are sorted with the
    // zeros last.
    skipped.resize(player_status::SKIPPED_SLOTS);
    char text[32];
    std::snprintf(text, sizeof text, "skipped:%03zu,%03zu,%03zu", skipped[0], skipped[1], skipped[2]);
    return text;
}

TEST(player_view, the_example_save_shows_what_its_report_rows_say) {
    const amiga_player_file save = example_save();
    const auto views = amiga_player_views(save);
    const auto rows = status_rows(player_info_text(save));
    // Stops the test here if rows are missing, since the loop indexes rows by player.
    ASSERT_EQ(rows.size(), PLAYERS);
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        const player_view& view = views[p];
        EXPECT_EQ(view.number, p + 1);
        char fields[96];
        std::snprintf(fields, sizeof fields, " name:%s time:%03u:%02u:%02u pos:%03u", view.name.c_str(), view.hours,
                      view.minutes, view.seconds, view.level);
        EXPECT_NE(rows[p].find(fields), std::string::npos) << rows[p] << " has not" << fields;
        EXPECT_NE(rows[p].find(skipped_text(view)), std::string::npos) << rows[p];
        EXPECT_EQ(view.finished, rows[p].rfind("stat:01:0f", 0) == 0) << rows[p];
        for (std::size_t n = 1; n <= LEVELS; ++n) {
            if (view.levels[n - 1] != level_mark::skipped) {
                // Skipped levels aside, those below the player's position are solved and the
                // position itself and beyond are open.
                EXPECT_EQ(view.levels[n - 1], n < view.level ? level_mark::solved : level_mark::open) << p << " " << n;
            }
        }
    }
    // The second player skipped levels 8 and 21 and stands at 38: 7 + 1 + 12 + 1 + 16 = 37 levels
    // passed, and 74 open ones make 111.
    EXPECT_EQ(marks_text(views[1]), std::string(7, 's') + "k" + std::string(12, 's') + "k" +
                                        std::string(16, 's') + std::string(74, 'o'));
    for (std::size_t p = 0; p < PLAYERS; ++p) EXPECT_EQ(views[p].unused(), p >= 5) << p;
}

// What the Amiga to DOS conversion writes shows the same players: the page
// draws the DOS side from the file it wrote.
TEST(player_view, the_dos_files_of_a_save_show_the_same_players) {
    const amiga_player_file save = example_save();
    const auto amiga = amiga_player_views(save);
    // Only the player list is used; the conversion's other results play no part in the view.
    const auto dos = dos_player_views(convert_amiga_to_dos(save).player_list);
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        EXPECT_EQ(dos[p].name, amiga[p].name) << p;
        EXPECT_EQ(dos[p].level, amiga[p].level) << p;
        EXPECT_EQ(dos[p].finished, amiga[p].finished) << p;
        EXPECT_EQ(std::tie(dos[p].hours, dos[p].minutes, dos[p].seconds),
                  std::tie(amiga[p].hours, amiga[p].minutes, amiga[p].seconds))
            << p;
        EXPECT_EQ(marks_text(dos[p]), marks_text(amiga[p])) << p;
    }
}

TEST(player_view, dos_level_states_are_shown_as_they_stand) {
    struct view_case {
        const char* shows;
        dos_block file;
        std::string marks;  // of the first levels
        unsigned level;
        bool finished;
    };
    // The level is the first open one, whatever the marks after it: {1, 0, 1} gives 2. A player
    // has three skips, so a fourth skipped state sets the level at 4 although its mark still reads
    // k. With all 111 solved the level is 112, or 999 once the finished byte is set.
    const view_case cases[] = {
        {"a state no edition writes is other, and passed over", dos_block().states(0, {1, 7, 1}), "s?so", 4, false},
        {"a fourth skip is where the player stands", dos_block().states(0, {2, 2, 2, 2, 1}), "kkkks", 4, false},
        {"a solved level past an open one still shows", dos_block().states(0, {1, 0, 1}), "soso", 2, false},
        {"all levels and the finished byte", dos_block().all_states(0, 1).finished(0, 1), "ssss", 999, true},
        {"all levels without it", dos_block().all_states(0, 1), "ssss", 112, false},
    };
    for (const view_case& c : cases) {
        const player_view view = dos_player_views(c.file.players)[0];
        // Only the first levels are spelled out in a row, so the marks are cut to that length.
        EXPECT_EQ(marks_text(view).substr(0, c.marks.size()), c.marks) << c.shows;
        EXPECT_EQ(view.level, c.level) << c.shows;
        EXPECT_EQ(view.finished, c.finished) << c.shows;
        EXPECT_FALSE(view.unused()) << c.shows;
    }
}

TEST(player_view, names_show_as_the_report_shows_them) {
    // The escape byte shows as a question mark, and a zero byte ends the name. The s suffix keeps
    // that zero and the letters after it in the string; a plain literal would already end at "BO".
    const auto dos = dos_player_views(dos_block().name(0, "A\x1b[2JB").name(1, "BO\0XYZ"s).players);
    EXPECT_EQ(dos[0].name, "A?[2JB");
    EXPECT_EQ(dos[1].name, "BO");
    // Eight letters show in full. Position 2 makes level 1 solved, slot value 3 marks level 3 as
    // skipped although it lies ahead, and the values 0 and 500 match no level.
    const auto amiga = amiga_player_views(amiga_block().name(0, "ABCDEFGH").skipped(0, 0, 500, 3).pos(0, 2).bytes);
    EXPECT_EQ(amiga[0].name, "ABCDEFGH");
    EXPECT_EQ(marks_text(amiga[0]).substr(0, 4), "soko") << "a slot past the last level marks none";
}

}  // namespace
