#include "fat_fs/names.h"

#include <algorithm>

namespace korvix::fat_fs {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The characters DOS takes in a short name besides letters and digits;
// bytes above 0x7F are the code page's and are kept as they are.
bool allowed(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return true;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<short_name> short_name_of(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || extension.size() > 3) return std::nullopt;
    if (extension.find('.') != std::string_view::npos) return std::nullopt;
    if (dot != std::string_view::npos && extension.empty()) return std::nullopt;
    short_name stored;
    stored.fill(' ');
    for (std::size_t i = 0; i < base.size(); ++i) {
        const char c = upper(base[i]);
        if (!allowed(c)) return std::nullopt;
        stored[i] = static_cast<std::uint8_t>(c);
    }
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = upper(extension[i]);
        if (!allowed(c)) return std::nullopt;
        stored[8 + i] = static_cast<std::uint8_t>(c);
    }
    return stored;
}

std::string shown_short_name(const short_name& name) {
    std::string text(name.begin(), name.begin() + 8);
    text.erase(text.find_last_not_of(' ') + 1);
    std::string extension(name.begin() + 8, name.end());
    extension.erase(extension.find_last_not_of(' ') + 1);
    if (!extension.empty()) text += "." + extension;
    return text;
}

std::uint8_t long_name_checksum(const short_name& name) {
    std::uint8_t sum = 0;
    for (std::uint8_t c : name) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
    return sum;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    // Windows folds the accented letters of a long name too: a-grave to
    // thorn, but for the division sign, have their capitals 0x20 below.
    const auto folded = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0xE0 && byte <= 0xFE && byte != 0xF7 ? static_cast<unsigned char>(byte - 0x20)
                                                              : static_cast<unsigned char>(upper(c));
    };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return folded(x) == folded(y); });
}

}  // namespace korvix::fat_fs
