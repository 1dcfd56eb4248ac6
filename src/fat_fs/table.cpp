// The file allocation table: its entries in each of the three widths, the
// chains they make, and free clusters.
#include <algorithm>

#include "fat_fs/layout.h"
#include "fat_fs/volume.h"

namespace korvix::fat_fs {

namespace {

// Applied on every read and write of a FAT32 entry, so the four high bits never make a free or
// last entry look like something else.
constexpr std::uint32_t FAT32_MASK = 0x0FFFFFFF;

// Where an entry's bytes start in its FAT, and how many it spans.
std::uint64_t entry_offset(fat_type type, std::uint32_t cluster) {
    // FAT12 packs two entries into three bytes: cluster 4 starts at byte 6, and cluster 5 at byte
    // 7, of which it has only the upper half.
    switch (type) {
    case fat_type::fat12: return cluster + cluster / 2;
    case fat_type::fat16: return std::uint64_t{cluster} * 2;
    case fat_type::fat32: return std::uint64_t{cluster} * 4;
    }
    return 0;
}

// A 12-bit entry touches two bytes whether its cluster is odd or even; the four spare bits are its
// neighbour's.
std::size_t entry_width(fat_type type) { return type == fat_type::fat32 ? 4 : 2; }

}  // namespace

std::uint32_t volume::end_mark() const {
    switch (g_.type) {
    case fat_type::fat12: return 0xFFF;
    case fat_type::fat16: return 0xFFFF;
    case fat_type::fat32: return FAT32_MASK;
    }
    return 0;
}

// The eight highest values of each width all end a chain; clearing the low three bits of the end
// mark gives the lowest, 0xFF8 for 0xFFF.
bool volume::is_end(std::uint32_t value) const { return value >= (end_mark() & ~7u); }

// Cluster 2 is the first of the data area, so cluster 5 lies three clusters into it. A number
// below 2 would wrap round in the subtraction, so it has to be ruled out beforehand, as chain()
// does.
std::uint64_t volume::cluster_offset(std::uint32_t cluster) const {
    return g_.data_offset + std::uint64_t{cluster - 2} * g_.cluster_size;
}

// Goes through cached_block(), so a value put there by set_fat_entry() is seen at once.
result<std::uint32_t> volume::fat_entry(std::uint32_t cluster, std::uint32_t copy) const {
    const std::uint64_t at = g_.fat_offset + copy * g_.fat_bytes + entry_offset(g_.type, cluster);
    const std::size_t width = entry_width(g_.type);
    std::uint8_t bytes[4] = {};
    // The block is looked up for each byte because a FAT12 entry can straddle two: cluster 341
    // starts at byte 511 of its FAT.
    for (std::size_t i = 0; i < width; ++i) {
        auto b = cached_block((at + i) / BLOCK_SIZE);
        if (!b) return b.error();
        bytes[i] = b.value()[(at + i) % BLOCK_SIZE];
    }
    const std::uint32_t raw = get_u32le(bytes, 0);
    switch (g_.type) {
    // With raw 0xABCD, an even cluster has the value 0xBCD and an odd one 0xABC.
    case fat_type::fat12: return (cluster & 1) ? (raw & 0xFFFF) >> 4 : raw & 0xFFF;
    case fat_type::fat16: return raw & 0xFFFF;
    case fat_type::fat32: return raw & FAT32_MASK;
    }
    return raw;
}

// A failure at a later copy leaves the earlier ones set, so the caller has to roll back, as
// write_files() does.
result<done> volume::set_fat_entry(std::uint32_t cluster, std::uint32_t value) {
    for (std::uint32_t copy = 0; copy < g_.fat_count; ++copy) {
        if (!g_.mirrored && copy != g_.active_fat) continue;
        const std::uint64_t at = g_.fat_offset + copy * g_.fat_bytes + entry_offset(g_.type, cluster);
        const std::size_t width = entry_width(g_.type);
        auto old = read_bytes(at, width);
        if (!old) return old.error();
        std::vector<std::uint8_t>& b = old.value();
        switch (g_.type) {
        case fat_type::fat12: {
            std::uint16_t v = get_u16le(b, 0);
            // The neighbour's four bits are kept: setting 0x123 over 0xABCD gives 0x123D for an
            // odd cluster and 0xA123 for an even one.
            v = (cluster & 1) ? static_cast<std::uint16_t>((v & 0x000F) | (value << 4))
                              : static_cast<std::uint16_t>((v & 0xF000) | (value & 0xFFF));
            put_u16le(b, 0, v);
            break;
        }
        case fat_type::fat16: put_u16le(b, 0, static_cast<std::uint16_t>(value)); break;
        // The top four bits are reserved and kept.
        case fat_type::fat32: put_u32le(b, 0, (get_u32le(b, 0) & ~FAT32_MASK) | (value & FAT32_MASK)); break;
        }
        if (auto written = write_bytes(at, b); !written) return written;
    }
    return done{};
}

// Without mirroring only the active copy is kept up, so the others may differ and are not
// compared.
result<done> volume::copies_agree(std::uint32_t cluster, const std::string& what) const {
    if (!g_.mirrored) return done{};
    auto first = fat_entry(cluster, 0);
    if (!first) return first.error();
    for (std::uint32_t copy = 1; copy < g_.fat_count; ++copy) {
        auto other = fat_entry(cluster, copy);
        if (!other) return other.error();
        if (other.value() != first.value()) {
            return inconsistent("its FAT copies differ at cluster " + std::to_string(cluster) +
                                (what.empty() ? "" : ", in the chain of " + what));
        }
    }
    return done{};
}

// A first cluster of 0 means no data and gives an empty list. The walk stops at the limit without
// reading the last cluster's entry, so a caller that wants to catch an overlong chain passes one
// more than it expects.
result<std::vector<std::uint32_t>> volume::chain(std::uint32_t first, const std::string& what,
                                                 cluster_set& claimed, std::uint64_t limit) const {
    std::vector<std::uint32_t> clusters;
    if (first == 0 || limit == 0) return clusters;
    std::uint32_t at = first;
    // Each cluster is met once at most, so the walk ends within the
    // volume's clusters.
    for (;;) {
        if (at < 2 || at > last_cluster()) {
            return damaged(what, "its cluster chain leads to cluster " + std::to_string(at) +
                                     ", outside the volume's clusters 2 to " + std::to_string(last_cluster()));
        }
        // The set may already hold other chains' clusters, so a refused insert means either a loop
        // or a cross-link; only this failing path pays for the search that tells them apart.
        if (!claimed.insert(at)) {
            const bool own = std::find(clusters.begin(), clusters.end(), at) != clusters.end();
            return damaged(what, own ? "its cluster chain runs in a loop at cluster " + std::to_string(at)
                                     : "its cluster chain is cross-linked with another at cluster " +
                                           std::to_string(at));
        }
        clusters.push_back(at);
        if (clusters.size() == limit) return clusters;
        auto next = next_of(at);
        if (!next) return next.error();
        if (is_end(next.value())) return clusters;
        // The bad mark is the end mark without bit 3, 0xFF7 in FAT12, just below the values
        // is_end() takes.
        if (next.value() == (end_mark() & ~8u)) {
            return damaged(what, "its cluster chain leads from cluster " + std::to_string(at) +
                                     " to one the FAT marks bad");
        }
        if (next.value() == 0) {
            return damaged(what, "its cluster chain leads to cluster " + std::to_string(at) +
                                     ", which the FAT marks free");
        }
        at = next.value();
    }
}

result<std::vector<std::uint32_t>> volume::allocate(std::size_t count, std::uint64_t job_needs, std::uint64_t job_taken,
                                                     bool replacing) {
    std::vector<std::uint32_t> taken;
    if (count == 0) return taken;
    const std::uint32_t clusters = g_.cluster_count;
    // The starting point may come from the disk's hint, so it is brought into range first.
    std::uint32_t at = std::clamp(search_from_, 2u, last_cluster());
    // One round of the table at most.
    for (std::uint32_t looked = 0; looked < clusters && taken.size() < count; ++looked) {
        auto value = next_of(at);
        if (!value) return value.error();
        if (value.value() == 0) {
            if (auto agree = copies_agree(at, ""); !agree) return agree.error();
            taken.push_back(at);
        }
        at = at == last_cluster() ? 2 : at + 1;
    }
    if (taken.size() < count) {
        // Clusters the job took earlier no longer count as free, so they are added back to give
        // the room there was before it began.
        auto free = free_clusters();
        if (!free) return free.error();
        return no_room(job_needs, free.value() + job_taken, replacing);
    }
    // Clusters 5, 6 and 9 become 5 to 6, 6 to 9, and 9 to the end mark. Nothing is linked until
    // enough clusters are found.
    for (std::size_t i = 0; i < taken.size(); ++i) {
        auto linked = set_fat_entry(taken[i], i + 1 < taken.size() ? taken[i + 1] : end_mark());
        if (!linked) return linked.error();
    }
    search_from_ = taken.back() == last_cluster() ? 2 : taken.back() + 1;
    last_allocated_ = taken.back();
    return taken;
}

// Reads the entry of every cluster, which is why allocate() asks for it only to word its failure.
result<std::uint64_t> volume::free_clusters() const {
    std::uint64_t free = 0;
    for (std::uint32_t c = 2; c <= last_cluster(); ++c) {
        auto value = next_of(c);
        if (!value) return value.error();
        free += value.value() == 0;
    }
    return free;
}

}  // namespace korvix::fat_fs
