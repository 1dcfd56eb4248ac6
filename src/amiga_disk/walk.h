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
#include "amiga_disk/layout.h"

namespace korvix::amiga_disk {

// A file's blocks as a walk found them.
struct chain_blocks {
    std::span<const std::uint64_t> data, extensions;
};

// An entry of the folder, found sound: a file's chain with it, kept in its
// folder's list of blocks.
struct listed_entry {
    entry found;
    std::size_t bucket = 0;
    std::size_t data_at = 0, data_count = 0, extensions_at = 0, extensions_count = 0;
};

// Every entry of one folder, by bucket and in chain order within one.
struct listed_folder {
    std::uint64_t number = 0;
    block_bits entries;  // their header blocks
    std::vector<listed_entry> listed;
    std::array<std::size_t, HASH_SIZE + 1> bucket_start{};  // where each bucket's entries begin in listed

    // The chains of every file listed, one after another.
    std::vector<std::uint64_t> blocks;

    void add(const entry& e, std::size_t bucket, chain_blocks chain) {
        listed_entry& l = listed.emplace_back();
        l.found = e;
        l.bucket = bucket;
        l.data_at = blocks.size();
        l.data_count = chain.data.size();
        blocks.insert(blocks.end(), chain.data.begin(), chain.data.end());
        l.extensions_at = blocks.size();
        l.extensions_count = chain.extensions.size();
        blocks.insert(blocks.end(), chain.extensions.begin(), chain.extensions.end());
    }
    // Good until the next add.
    chain_blocks chain(const listed_entry& l) const {
        return {std::span(blocks).subspan(l.data_at, l.data_count),
                std::span(blocks).subspan(l.extensions_at, l.extensions_count)};
    }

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
