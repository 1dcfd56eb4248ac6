#pragma once

// Names as DOS keeps them: eleven bytes, the name and the extension padded
// with spaces, in upper case. Long names are read (to find a folder typed by
// its long name) but never written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvix::fat_fs {

using short_name = std::array<std::uint8_t, 11>;

// The 8.3 name DOS gives a typed name: upper-cased, or nullopt when DOS
// cannot hold it (too long, two dots, a character DOS refuses).
std::optional<short_name> short_name_of(std::string_view name);

// "PLAYER.LST" for the stored "PLAYER  LST".
std::string shown_short_name(const short_name& name);

// The checksum a long-name entry carries of its short name.
std::uint8_t long_name_checksum(const short_name& name);

// Two long names in ISO-8859-1, the same ignoring case as Windows compares
// them: ASCII and the accented letters alike.
bool same_ignoring_case(std::string_view a, std::string_view b);

}  // namespace korvix::fat_fs
