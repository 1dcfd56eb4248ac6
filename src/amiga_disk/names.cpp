#include "amiga_disk/names.h"

#include <algorithm>

#include "amiga_disk/layout.h"

namespace korvix::amiga_disk {

std::uint8_t upper(std::uint8_t c, bool intl) {
    // The international rule also folds the accented Latin-1 letters, but not
    // the division sign that stands among them.
    if ((c >= 'a' && c <= 'z') || (intl && c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return static_cast<std::uint8_t>(c - 0x20);
    return c;
}

std::size_t name_bucket(std::string_view name, bool intl) {
    std::uint32_t hash = static_cast<std::uint32_t>(name.size());
    for (char c : name) hash = (hash * 13 + upper(static_cast<std::uint8_t>(c), intl)) & 0x7FF;
    return hash % HASH_SIZE;
}

bool same_name(std::string_view a, std::string_view b, bool intl) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [intl](char x, char y) {
               return upper(static_cast<std::uint8_t>(x), intl) == upper(static_cast<std::uint8_t>(y), intl);
           });
}

std::string stored_name(const block& b, std::size_t at, std::size_t max_length) {
    const std::size_t length = std::min<std::size_t>(b[at], max_length);
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 1),
                       b.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
}

void put_name(block& b, std::size_t at, std::string_view name) {
    b[at] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 1));
}

std::optional<std::string> name_problem(std::string_view name) {
    if (name.empty()) return "an empty name";
    if (name.size() > header::MAX_NAME) return "a name longer than 30 characters";
    if (name.find_first_of(":/") != std::string_view::npos) return "a name with ':' or '/' in it";
    return std::nullopt;
}

}  // namespace korvix::amiga_disk
