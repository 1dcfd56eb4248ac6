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

// How a path is shown in a message: in single quotes, as the user gave it.
std::string quoted(const std::filesystem::path& path);

// Reads a file whole, or its first max_size bytes when it is longer.
// A file under min_size bytes is refused.
result<bytes> read_file(const std::filesystem::path& path, std::size_t min_size,
                        std::size_t max_size = std::numeric_limits<std::size_t>::max());

// Replaces the file whole or not at all: the bytes go to a temporary file
// beside the target, which is then renamed over it. On any failure the
// temporary file is removed and an existing target is left as it was.
// A replaced file keeps its permission bits.
result<done> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace korvix::io
