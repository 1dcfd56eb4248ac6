/*
 * Moves level-name lists and levels between DOS and Amiga files as raw bytes: the DOS file is a
 * run of blocks that can be cut apart and joined again, and an Amiga file is one such block with
 * padding. Sizes and offsets are preconditions here, so callers check them first.
 */
#include "levels/level_set.h"

#include <algorithm>
#include <cstdio>

namespace korvix {

std::string amiga_level_suffix(std::size_t n) {
    // Named for each of a set's levels: two digits without a format parsed.
    if (n + 15 <= 0xFF) {
        static constexpr char DIGITS[] = "0123456789ABCDEF";
        // For n = 1 the sum is 16, or 0x10: the high digit is 1 and the low one 0.
        return {DIGITS[(n + 15) >> 4], DIGITS[(n + 15) & 0xF]};
    }
    // From n = 241 on the sum is 256 or more and needs a third digit, as in "100".
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%02X", static_cast<unsigned>(n + 15));
    return suffix;
}

level_list read_level_list(std::span<const std::uint8_t> level_list_file, std::size_t offset) {
    level_list list;
    std::copy_n(level_list_file.begin() + static_cast<std::ptrdiff_t>(offset), list.size(), list.begin());
    return list;
}

std::vector<std::uint8_t> with_level_list(std::vector<std::uint8_t> level_list_file, std::size_t offset,
                                          const level_list& list) {
    std::copy(list.begin(), list.end(), level_list_file.begin() + static_cast<std::ptrdiff_t>(offset));
    return level_list_file;
}

std::size_t level_count(std::span<const std::uint8_t> dos_level_data) {
    return std::min(dos_level_data.size() / LEVEL_DATA_SIZE, LEVEL_COUNT);
}

std::span<const std::uint8_t, LEVEL_DATA_SIZE> level_in(std::span<const std::uint8_t> dos_level_data, std::size_t n) {
    // n must be below level_count, so that a whole block follows the start; level 2 starts at byte
    // 3072. The result points into the caller's bytes.
    return dos_level_data.subspan(n * LEVEL_DATA_SIZE).first<LEVEL_DATA_SIZE>();
}

std::vector<std::uint8_t> join_level_data(const std::vector<level_data>& levels) {
    std::vector<std::uint8_t> joined;
    joined.reserve(levels.size() * LEVEL_DATA_SIZE);
    for (const level_data& level : levels) joined.insert(joined.end(), level.begin(), level.end());
    return joined;
}

std::vector<std::uint8_t> to_amiga_level_file(std::span<const std::uint8_t, LEVEL_DATA_SIZE> level) {
    // The vector starts zero-filled, which supplies the 512 bytes after the level.
    std::vector<std::uint8_t> file(AMIGA_LEVEL_FILE_SIZE);
    std::copy(level.begin(), level.end(), file.begin());
    return file;
}

level_data from_amiga_level_file(std::span<const std::uint8_t> level_file) {
    level_data level;
    std::copy_n(level_file.begin(), LEVEL_DATA_SIZE, level.begin());
    return level;
}

}  // namespace korvix
