#pragma once

// What a check's walk over a folder found, kept for the job that writes
// into it: the write looks its names up here rather than reading the
// folder's chains again.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "amiga_disk/block_bits.h"
#include "amiga_disk/directory.h"
#include "amiga_disk/file.h"
#include "amiga_disk/layout.h"

namespace korvix::amiga_disk {

// An entry of the folder, found sound: a file's chain with it.
struct listed_entry {
    entry found;
    std::size_t bucket = 0;
    file_chain chain;  // empty but for a file
};

// Every entry of one folder, by bucket and in chain order within one.
struct listed_folder {
    std::uint64_t number = 0;
    block_bits entries;  // their header blocks
    std::vector<listed_entry> listed;
    std::array<std::size_t, HASH_SIZE + 1> bucket_start{};  // where each bucket's entries begin in listed

    std::span<const listed_entry> bucket(std::size_t b) const {
        return std::span(listed).subspan(bucket_start[b], bucket_start[b + 1] - bucket_start[b]);
    }
    // The entry whose header is block n, once index() has run; none if not listed.
    const listed_entry* find(std::uint64_t n) const {
        auto at = std::lower_bound(by_number.begin(), by_number.end(), std::pair<std::uint64_t, std::size_t>(n, 0));
        return at != by_number.end() && at->first == n ? &listed[at->second] : nullptr;
    }
    void index() {
        by_number.clear();
        for (std::size_t k = 0; k < listed.size(); ++k) by_number.emplace_back(listed[k].found.number, k);
        std::sort(by_number.begin(), by_number.end());
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> by_number;
};

}  // namespace korvix::amiga_disk
