#pragma once

// Packed floppies (.adz, .adf.gz) are gzip streams of a whole floppy image.
// Builds without zlib (the web build) refuse them with a clear message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/result.h"

namespace korvix::disk_image {

// Whether this build can unpack and pack gzip at all.
bool have_gzip();

// Unpacks a gzip stream of at most max_size bytes. A stream that unpacks to
// more is refused as soon as it passes max_size, without unpacking the rest,
// so that a small file cannot make korvix allocate without bound.
result<std::vector<std::uint8_t>> gunzip_bounded(std::span<const std::uint8_t> packed, std::size_t max_size,
                                                 const std::string& shown);

// zlib's level for a packed floppy: see GZIP_LEVEL in gzip.cpp for why.
extern const int GZIP_LEVEL;

// Packs bytes into one gzip stream at a zlib level (1 fastest to 9 smallest).
result<std::vector<std::uint8_t>> gzip_pack(std::span<const std::uint8_t> data, const std::string& shown,
                                            int level = GZIP_LEVEL);

}  // namespace korvix::disk_image
