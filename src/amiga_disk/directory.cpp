/*
 * Reads and extends the hash chains that hang off a folder block. A lookup hashes the name to one
 * bucket, walks that bucket's chain through the view and then keeps the entries whose names match.
 * Inserting changes two blocks in memory and leaves their checksums as they were.
 */
#include "amiga_disk/directory.h"

#include <algorithm>
#include <cstdint>

#include "amiga_disk/layout.h"
#include "amiga_disk/names.h"

namespace korvix::amiga_disk {

result<std::vector<entry>> bucket_entries(const block_view& view, const block& folder, std::size_t bucket) {
    std::vector<entry> entries;
    if (auto ok = bucket_entries(view, folder, bucket, entries); !ok) return ok.error();
    return entries;
}

result<done> bucket_entries(const block_view& view, const block& folder, std::size_t bucket,
                            std::vector<entry>& entries) {
    entries.clear();
    few_blocks visited;
    std::uint64_t previous = get_u32(folder, header::own);
    for (std::uint64_t next = get_u32(folder, header::bucket(bucket)); next != 0;) {
        // Marking a block before it is read ends a loop at its first repeat: with 900 -> 905 ->
        // 900 the third step fails, and previous puts the damage at 905, whose link leads back.
        if (!visited.insert(next)) {
            return view.damaged(previous, block_kind::header, number_text("its hash chain loops back to block %llu", next));
        }
        auto got = view.read(next, block_kind::header);
        if (!got) return got.error();
        if (entries.empty()) entries.reserve(4);  // chains are short: a few names share a bucket
        entry e;
        e.number = next;
        e.bytes = got.value();
        e.name = stored_name(*e.bytes, header::name, header::MAX_NAME);
        e.sec_type = get_u32(*e.bytes, header::sec_type);
        previous = next;
        next = get_u32(*e.bytes, header::hash_chain);
        entries.push_back(std::move(e));
    }
    return done{};
}

// The bucket and the comparison must use the same intl flag, or the search may walk a chain the
// name was not filed in. No match gives an empty list; damage anywhere in the chain fails the
// lookup, even behind a match.
result<std::vector<entry>> find_entries(const block_view& view, const block& folder, std::string_view name,
                                        bool intl) {
    auto chain = bucket_entries(view, folder, name_bucket(name, intl));
    if (!chain) return chain;
    std::vector<entry> matches;
    for (entry& e : chain.value())
        if (same_name(e.name, name, intl)) matches.push_back(std::move(e));
    return matches;
}

void prefetch_entries(const block_view& view, const block& folder) {
    constexpr std::uint64_t AT_ONCE = 1024;  // half a megabyte
    std::uint64_t low = UINT64_MAX, high = 0;
    for (std::size_t bucket = 0; bucket < HASH_SIZE; ++bucket)
        if (const std::uint64_t head = get_u32(folder, header::bucket(bucket)); head != 0) {
            low = std::min(low, head);
            high = std::max(high, head);
        }
    // Heads at 900 and 1923 lie 1023 apart and give one read of 1024 blocks; 900 and 1924 give
    // none.
    if (low < RESERVED_BLOCKS || high >= view.count() || high - low >= AT_ONCE) return;
    view.prefetch(low, high - low + 1);
}

void insert_entry(block& folder, block& new_header, std::uint64_t new_number, std::size_t bucket) {
    // The old head must be saved before the bucket is overwritten, or the rest of the chain is
    // lost; an empty bucket hands over 0, which ends the chain.
    put_u32(new_header, header::hash_chain, get_u32(folder, header::bucket(bucket)));
    put_u32(folder, header::bucket(bucket), static_cast<std::uint32_t>(new_number));
}

const char* entry_kind(std::uint32_t sec_type) {
    switch (sec_type) {
        case ST_FILE: return "file";
        case ST_USERDIR: return "folder";
        case ST_SOFTLINK: return "soft link";
        case ST_LINKDIR: return "hard link to a folder";
        case ST_LINKFILE: return "hard link to a file";
        default: return "entry of an unknown kind";
    }
}

}  // namespace korvix::amiga_disk
