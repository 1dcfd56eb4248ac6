#include <gtest/gtest.h>

#include "blocks.h"
#include "convert/amiga_to_dos.h"

using namespace korvix;
using korvix::test::amiga_block;

namespace {

struct level_range {
    unsigned first, last;
    std::uint8_t state;
};

struct progress_case {
    const char* name;  // of the test
    const char* shows;
    std::uint16_t pos;
    std::uint8_t stat1;
    std::uint16_t skipped[3];
    std::vector<level_range> states;
    std::uint8_t current_level;
    std::uint8_t finished;
};

// CTest lists each case by what it shows, the same in every build.
void PrintTo(const progress_case& c, std::ostream* out) { *out << c.shows; }

class progress : public testing::TestWithParam<progress_case> {};

TEST_P(progress, level_states_current_level_and_finished) {
    const progress_case& c = GetParam();
    const std::size_t p = 7;
    amiga_block block;
    block.stat(p, 1, c.stat1).pos(p, c.pos).skipped(p, c.skipped[0], c.skipped[1], c.skipped[2]);

    const dos_player_list out = convert_amiga_to_dos(block.bytes).player_list;

    for (const level_range& range : c.states) {
        for (unsigned n = range.first; n <= range.last; ++n) {
            EXPECT_EQ(out[level_state_at(p, n)], range.state) << c.shows << ", level " << n;
        }
    }
    EXPECT_EQ(out[record_at(p) + dos_player_record::current_level], c.current_level) << c.shows;
    EXPECT_EQ(out[record_at(p) + dos_player_record::finished], c.finished) << c.shows;
}

INSTANTIATE_TEST_SUITE_P(
    convert_amiga_to_dos, progress,
    testing::Values(
        progress_case{"pos_5",
                      "pos 5 solves the levels below it", 5, 0, {0, 0, 0},
                      {{1, 4, LEVEL_SOLVED}, {5, 111, LEVEL_OPEN}}, 5, 0},
        progress_case{"pos_112_with_stat1_1",
                      "pos 112 with stat1 1 solves every level, not finished", 112, 1, {0, 0, 0},
                      {{1, 111, LEVEL_SOLVED}}, 112, 0},
        progress_case{"pos_999_with_stat1_15",
                      "pos 999 with stat1 15 solves all and is finished, level capped at 113", 999, 15,
                      {0, 0, 0}, {{1, 111, LEVEL_SOLVED}}, 113, 1},
        progress_case{"pos_0",
                      "pos 0 leaves every level open", 0, 0, {0, 0, 0}, {{1, 111, LEVEL_OPEN}}, 0, 0},
        progress_case{"pos_1",
                      "pos 1 leaves every level open", 1, 0, {0, 0, 0}, {{1, 111, LEVEL_OPEN}}, 1, 0},
        progress_case{"skips_4_and_9",
                      "skips 4 and 9 below pos 12: the first skip is the level to play", 12, 0, {4, 9, 0},
                      {{1, 3, LEVEL_SOLVED}, {4, 4, LEVEL_SKIPPED}, {5, 8, LEVEL_SOLVED},
                       {9, 9, LEVEL_SKIPPED}, {10, 11, LEVEL_SOLVED}, {12, 111, LEVEL_OPEN}},
                      4, 0},
        progress_case{"skip_in_slot_2",
                      "a skip in slot 2 alone is still the level to play", 10, 0, {0, 0, 7},
                      {{7, 7, LEVEL_SKIPPED}, {8, 9, LEVEL_SOLVED}}, 7, 0},
        progress_case{"skip_at_or_above_pos",
                      "a skip at or above pos is still marked", 3, 0, {5, 0, 0},
                      {{1, 2, LEVEL_SOLVED}, {3, 4, LEVEL_OPEN}, {5, 5, LEVEL_SKIPPED}}, 5, 0},
        progress_case{"skip_beyond_level_111",
                      "a skip beyond level 111 marks nothing but sets the level to play", 20, 0,
                      {300, 0, 0}, {{1, 19, LEVEL_SOLVED}, {20, 111, LEVEL_OPEN}}, 300 & 0xFF, 0},
        progress_case{"stat1_14_is_not_finished",
                      "stat1 other than 15 is not finished", 112, 14, {0, 0, 0}, {}, 112, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct time_case {
    const char* shows;
    std::uint16_t hours;
    std::uint8_t minutes, seconds;
    std::uint8_t dos_hours, dos_minutes, dos_seconds;
};

TEST(convert_amiga_to_dos, times_longer_than_255_hours_become_255_59_59) {
    const time_case cases[] = {
        {"a time is copied", 12, 34, 56, 12, 34, 56},
        {"255 hours is kept", 255, 1, 2, 255, 1, 2},
        {"256 hours is capped", 256, 0, 0, 255, 59, 59},
        {"300 hours is capped whatever the minutes", 300, 7, 8, 255, 59, 59},
    };
    for (const time_case& c : cases) {
        amiga_block block;
        block.time(2, c.hours, c.minutes, c.seconds);
        const dos_player_list out = convert_amiga_to_dos(block.bytes).player_list;
        const std::size_t record = record_at(2);
        EXPECT_EQ(out[record + dos_player_record::hours], c.dos_hours) << c.shows;
        EXPECT_EQ(out[record + dos_player_record::minutes], c.dos_minutes) << c.shows;
        EXPECT_EQ(out[record + dos_player_record::seconds], c.dos_seconds) << c.shows;
    }
}

TEST(convert_amiga_to_dos, name_comes_from_the_player_list_and_reserved_bytes_are_zero) {
    amiga_block block;
    block.name(0, "LISTNAME");
    test::put_string(block.bytes, status_at(0) + player_status::name, "STATUSNM");
    // bytes that must not leak into the DOS record
    std::fill(block.bytes.begin() + TAIL, block.bytes.end(), std::uint8_t{0xAA});

    const dos_player_list out = convert_amiga_to_dos(block.bytes).player_list;
    EXPECT_EQ(test::text_at(out, record_at(0), 9), std::string("LISTNAME\0", 9));
    for (std::size_t i = dos_player_record::reserved; i < dos_player_record::current_level; ++i) {
        EXPECT_EQ(out[record_at(0) + i], 0);
    }
}

struct fame_case {
    const char* shows;
    std::string entry;  // the 18 bytes of the Amiga entry
    std::string name;   // the 8 DOS name bytes
    std::uint8_t hours, minutes, seconds;
};

TEST(convert_amiga_to_dos, hall_of_fame_entries) {
    using namespace std::string_literals;
    const fame_case cases[] = {
        {"fixed form: name bytes copied and the time read", "ABCDEFGH 012:34:56", "ABCDEFGH", 12, 34, 56},
        {"hours 256 give 255:59:59", "ABCDEFGH 256:00:01", "ABCDEFGH", 255, 59, 59},
        {"hours 999 give 255:59:59, not a wrapped value", "ABCDEFGH 999:12:13", "ABCDEFGH", 255, 59, 59},
        {"fixed form with a NUL-padded name", "BOB\0\0\0\0\0 001:02:03"s, "BOB\0\0\0\0\0"s, 1, 2, 3},
        {"an empty entry reads as zero time", std::string(18, '\0'), std::string(8, '\0'), 0, 0, 0},
        {"a field without digits is 0", "ABCDEFGH 012:xx:56", "ABCDEFGH", 12, 0, 56},
        {"a short name as written for the Amiga", "BOB 012:34:56\0\0\0\0\0"s, "BOB\0\0\0\0\0"s, 12, 34, 56},
        {"a short name with a space in it", "A B 001:02:03\0\0\0\0\0"s, "A B\0\0\0\0\0"s, 1, 2, 3},
        {"an empty name as written for the Amiga", " 007:08:09\0\0\0\0\0\0\0\0"s, std::string(8, '\0'), 7, 8, 9},
        {"a short name with hours of any width", "BOB 1234:00:00\0\0\0\0"s, "BOB\0\0\0\0\0"s, 255, 59, 59},
        {"a short name with one-digit fields", "SEVENCH 1:2:3\0\0\0\0\0"s, "SEVENCH\0"s, 1, 2, 3},
        {"text that is neither form is read at the fixed offsets", "ABCDEFGHI12:34:56", "ABCDEFGH", 12, 4, 6},
    };
    for (const fame_case& c : cases) {
        ASSERT_LE(c.entry.size(), 18u) << c.shows;
        amiga_block block;
        block.fame(1, c.entry);
        const dos_hall_of_fame out = convert_amiga_to_dos(block.bytes).hall_of_fame;
        const std::size_t at = dos_fame_at(1);
        EXPECT_EQ(test::text_at(out, at, 9), c.name + '\0') << c.shows;
        EXPECT_EQ(out[at + dos_fame_entry::hours], c.hours) << c.shows;
        EXPECT_EQ(out[at + dos_fame_entry::minutes], c.minutes) << c.shows;
        EXPECT_EQ(out[at + dos_fame_entry::seconds], c.seconds) << c.shows;
    }
}

TEST(convert_amiga_to_dos, seconds_scan_stops_at_the_end_of_the_entry) {
    amiga_block block;
    block.fame(0, "ABCDEFGH 001:02:56").fame(1, "12345678 001:02:03").fame(2, "ABCDEFGH 001:02:09");
    block.bytes[TAIL] = '7';  // a digit right after the last entry
    const dos_hall_of_fame out = convert_amiga_to_dos(block.bytes).hall_of_fame;
    EXPECT_EQ(out[dos_fame_at(0) + dos_fame_entry::seconds], 56);
    EXPECT_EQ(out[dos_fame_at(2) + dos_fame_entry::seconds], 9);
}

}  // namespace
