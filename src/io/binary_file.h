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

// The name a file goes by in its folder. Saves copied from other systems
// often carry lower-case names, so when the exact name does not exist the one
// entry that matches it ignoring ASCII case is taken. The exact name always
// wins; with no match the exact name is kept; two or more matches are an
// error, since nobody can tell which one the game reads.
result<std::filesystem::path> resolve_name(const std::filesystem::path& path);

// Reads a file whole, or its first max_size bytes when it is longer.
// A file under min_size bytes is refused.
result<bytes> read_file(const std::filesystem::path& path, std::size_t min_size,
                        std::size_t max_size = std::numeric_limits<std::size_t>::max());

struct write_options {
    bool backup = false;  // keep the file being replaced as NAME~
};

// Replaces the file whole or not at all: the bytes go to a temporary file
// beside the target, which is then renamed over it. On any failure the
// temporary file is removed and an existing target is left as it was.
// A replaced file keeps its permission bits. Returns the name written.
result<std::filesystem::path> replace_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> data,
                                           write_options options = {});

// What replace_file would do, without writing: the name it would write,
// whether that replaces a file, and the failures that can be known
// beforehand (a missing folder, a folder in the file's place).
struct replace_preview {
    std::filesystem::path target;
    bool replaces = false;
};
result<replace_preview> preview_replace(const std::filesystem::path& path);

std::filesystem::path backup_name(const std::filesystem::path& path);

}  // namespace korvix::io
