#pragma once

// A ZIP archive rewritten in memory through libarchive: the entries kept
// are copied with their content and their time, the new ones added after
// them. Nothing here touches a file.

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "io/binary_file.h"
#include "io/result.h"

namespace korvix::archive {

struct zip_entry {
    std::string path;  // parts joined by '/'
    io::bytes data;
    std::time_t modified = 0;
};

// Every entry of old (which may be empty: a new archive) but those whose
// path is in dropped (matched ignoring ASCII case, as DOS matches names),
// then the added ones, each stored. An encrypted or damaged entry of old
// is refused, naming the archive (shown) and the entry.
result<io::bytes> rewrite_zip(std::span<const std::uint8_t> old, const std::string& shown,
                              const std::vector<std::string>& dropped, std::span<const zip_entry> added);

}  // namespace korvix::archive
