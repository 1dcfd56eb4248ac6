#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "io/result.h"

namespace korvix::io {

using bytes = std::vector<std::uint8_t>;

// How a path is shown in a message: in single quotes, as the user gave it,
// with control bytes escaped (see shown_text.h).
std::string quoted(const std::filesystem::path& path);

// "1 byte", "2 bytes".
std::string byte_count(std::uint64_t count);

// The refusal of a file under the size its format needs.
failure too_short(const std::filesystem::path& path, std::uint64_t size, std::uint64_t needed);

// The name a file goes by in its folder. Saves copied from other systems
// often carry lower-case names, so when the exact name does not exist the one
// entry that matches it ignoring ASCII case is taken. The exact name always
// wins; with no match the exact name is kept; two or more matches are an
// error, since nobody can tell which one the game reads.
result<std::filesystem::path> resolve_name(const std::filesystem::path& path);

// Reads a regular file whole, or its first max_size bytes when it is longer.
// A file under min_size bytes is refused.
result<bytes> read_file(const std::filesystem::path& path, std::size_t min_size,
                        std::size_t max_size = std::numeric_limits<std::size_t>::max());

// Replaces one file whole or not at all, through the folder's place (see
// io/store.h). Returns the name written.
result<std::filesystem::path> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

std::filesystem::path backup_name(const std::filesystem::path& path);

}  // namespace korvix::io
