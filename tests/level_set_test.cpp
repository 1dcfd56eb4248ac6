/*
 * Checks level suffixes, the level list and level data against byte patterns built in memory, so
 * no game file is read. Writers and readers are tested in pairs: a list patched in, levels joined
 * or a level wrapped in a file must come back unchanged. Literals such as 111 pin the library's
 * constants.
 */
#include <gtest/gtest.h>

#include "levels/level_set.h"

using namespace korvix;

namespace {

TEST(amiga_level_suffix, is_level_plus_15_in_upper_case_hex) {
    EXPECT_EQ(amiga_level_suffix(1), "10");
    EXPECT_EQ(amiga_level_suffix(16), "1F");
    EXPECT_EQ(amiga_level_suffix(111), "7E");
    EXPECT_EQ(amiga_level_suffix(240), "FF");
    // 241 + 15 is 256, so the suffix grows to a third digit instead of wrapping to 00.
    EXPECT_EQ(amiga_level_suffix(241), "100");
}

TEST(level_list, is_read_and_patched_at_its_offset) {
    std::vector<std::uint8_t> file(LEVEL_LIST_FILE_MIN_SIZE + 10);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
    level_list list;
    list.fill(0xEE);

    const std::vector<std::uint8_t> patched = with_level_list(file, LEVEL_LIST_OFFSET, list);
    // The size must match before the loop below indexes both vectors.
    ASSERT_EQ(patched.size(), file.size());
    for (std::size_t i = 0; i < file.size(); ++i) {
        const bool in_list = i >= LEVEL_LIST_OFFSET && i < LEVEL_LIST_FILE_MIN_SIZE;
        ASSERT_EQ(patched[i], in_list ? 0xEE : file[i]) << "byte " << i;
    }
    EXPECT_EQ(read_level_list(patched, LEVEL_LIST_OFFSET), list);
}

TEST(level_data, splits_into_whole_levels_at_most_111) {
    // Two levels more than the cap of 111; each byte holds its level's number, so a wrong cut
    // shows.
    std::vector<std::uint8_t> data(LEVEL_DATA_SIZE * 113);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / LEVEL_DATA_SIZE);
    ASSERT_EQ(level_count(data), LEVEL_COUNT);
    std::vector<level_data> levels(LEVEL_COUNT);
    for (std::size_t i = 0; i < LEVEL_COUNT; ++i) std::ranges::copy(level_in(data, i), levels[i].begin());
    EXPECT_EQ(levels[110][0], 110);
    EXPECT_EQ(levels[110][LEVEL_DATA_SIZE - 1], 110);
    EXPECT_EQ(join_level_data(levels), std::vector<std::uint8_t>(data.begin(), data.begin() + 111 * LEVEL_DATA_SIZE));
    EXPECT_EQ(level_count({}), 0u);
}

TEST(amiga_level_file, holds_the_level_then_zeros) {
    level_data level;
    level.fill(0x5A);
    const std::vector<std::uint8_t> file = to_amiga_level_file(level);
    EXPECT_TRUE(std::equal(level.begin(), level.end(), file.begin()));
    EXPECT_TRUE(std::all_of(file.begin() + LEVEL_DATA_SIZE, file.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(from_amiga_level_file(file), level);
}

}  // namespace
