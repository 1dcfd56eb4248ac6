#pragma once

// Folders: a hash table of 72 buckets, each the head of a chain of entries
// linked through their hash-chain field.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "amiga_disk/blocks.h"

namespace korvix::amiga_disk {

struct entry {
    std::uint64_t number = 0;  // its header block
    const block* bytes = nullptr;  // as the view handed it out
    std::string name;          // as stored
    std::uint32_t sec_type = 0;
};

// The entries of one bucket, in chain order; a chain that loops, runs past
// the volume or reaches a block that is not a header is an error.
result<std::vector<entry>> bucket_entries(const block_view& view, const block& folder, std::size_t bucket);
// The same into a list kept between buckets, whose room is used again.
result<done> bucket_entries(const block_view& view, const block& folder, std::size_t bucket,
                            std::vector<entry>& entries);

// Every entry of the folder that matches the name by the disk's case rule.
result<std::vector<entry>> find_entries(const block_view& view, const block& folder, std::string_view name,
                                        bool intl);

// A folder's files mostly stand together, written one after another: when
// the blocks its buckets start at lie close, the stretch between them is
// read from the source at once rather than a page for each entry.
void prefetch_entries(const block_view& view, const block& folder);

// Puts a new entry at the head of its bucket: only the folder and the new
// header change.
void insert_entry(block& folder, block& new_header, std::uint64_t new_number, std::size_t bucket);

const char* entry_kind(std::uint32_t sec_type);

}  // namespace korvix::amiga_disk
