#pragma once

// Comparisons of large byte blocks (images, files, folders of files) whose
// failure shows where the blocks part, never the blocks themselves:
//
//     EXPECT_PRED_FORMAT2(same_bytes, read_bytes(image), before);
//     EXPECT_PRED_FORMAT2(same_files, take_snapshot(dos), dos_before);

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>

namespace korvix::test {

inline std::span<const std::uint8_t> byte_view(std::span<const std::uint8_t> bytes) { return bytes; }
inline std::span<const std::uint8_t> byte_view(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes of [from, from + count) that the block has, in hex.
inline std::string hex_window(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t i = from; i < std::min(bytes.size(), from + count); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02x", i == from ? "" : " ", bytes[i]);
        text += hex;
    }
    return text.empty() ? "(nothing)" : text;
}

// The first offset where the blocks differ (the shorter one's size when one
// is the start of the other), with 8 bytes before it and 8 from it of each.
inline std::string first_difference(const char* a_name, const char* b_name, std::span<const std::uint8_t> a,
                                    std::span<const std::uint8_t> b) {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t at = 0;
    while (at < common && a[at] == b[at]) ++at;
    constexpr std::size_t BEFORE = 8, WINDOW = 16;
    const std::size_t from = at > BEFORE ? at - BEFORE : 0;
    char head[160];
    std::snprintf(head, sizeof head, "first difference at offset %zu (0x%zx); sizes %zu and %zu\n", at, at, a.size(),
                  b.size());
    // Both windows start in one column, whatever the names.
    const int width = static_cast<int>(std::max(std::strlen(a_name), std::strlen(b_name)));
    char lines[2][160];
    std::snprintf(lines[0], sizeof lines[0], "  %-*s [0x%zx]: ", width, a_name, from);
    std::snprintf(lines[1], sizeof lines[1], "  %-*s [0x%zx]: ", width, b_name, from);
    return std::string(head) + lines[0] + hex_window(a, from, WINDOW) + "\n" + lines[1] + hex_window(b, from, WINDOW);
}

template <typename A, typename B>
::testing::AssertionResult same_bytes(const char* a_name, const char* b_name, const A& a, const B& b) {
    const auto x = byte_view(a), y = byte_view(b);
    if (std::equal(x.begin(), x.end(), y.begin(), y.end())) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a_name << " and " << b_name << " differ: "
                                         << first_difference(a_name, b_name, x, y);
}

// Two folders' files by name (as take_snapshot gives them): the names that
// only one of them holds, and where each file that both hold differs.
inline ::testing::AssertionResult same_files(const char* a_name, const char* b_name,
                                             const std::map<std::string, std::string>& a,
                                             const std::map<std::string, std::string>& b) {
    std::string differences;
    for (const auto& [name, bytes] : a) {
        const auto other = b.find(name);
        if (other == b.end()) {
            differences += "\n'" + name + "' is only in " + a_name;
        } else if (bytes != other->second) {
            differences += "\n'" + name + "' differs: " +
                           first_difference(a_name, b_name, byte_view(bytes), byte_view(other->second));
        }
    }
    for (const auto& [name, bytes] : b)
        if (!a.count(name)) differences += "\n'" + name + "' is only in " + b_name;
    if (differences.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a_name << " and " << b_name << " hold different files:" << differences;
}

}  // namespace korvix::test
