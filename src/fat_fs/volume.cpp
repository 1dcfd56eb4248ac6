/*
 * Opens a FAT volume on a block source, finds folders, reads files and prepares the writing of new
 * ones. open() checks the boot sector and fills the geometry that all later offsets are worked out
 * from. Writes do not go to the source: write_bytes() gathers whole blocks in changed_, and both
 * cached_block() and read_bytes() look there first, so later steps see earlier changes.
 * write_files() makes its changes that way and puts the former state back when it fails;
 * check_changes() then reads the result through the same path. discard() drops the changes, and
 * rebase() the cached blocks as well.
 */
#include "fat_fs/volume.h"

#include <algorithm>
#include <optional>

#include "fat_fs/directory.h"
#include "fat_fs/layout.h"
#include "fat_fs/names.h"
#include "io/shown_text.h"

namespace korvix::fat_fs {

namespace {

// FAT blocks are read this many at a time while the table is searched, and
// the cache is emptied when it holds more.
constexpr std::uint64_t FAT_RUN_BLOCKS = 64;
// Tested before a run is added, so the cache can pass this by up to one run.
constexpr std::size_t CACHE_BLOCKS_MAX = 65536;  // 32 MiB

// Rounds up: with clusters of 4096 bytes, 0 bytes take none, 4096 take one and 4097 take two.
// write_files() also uses it for folder slots, with the slots of a cluster as the size.
std::uint64_t clusters_for(std::uint64_t bytes, std::uint32_t cluster_size) {
    return (bytes + cluster_size - 1) / cluster_size;
}

}  // namespace

const char* type_name(fat_type type) {
    switch (type) {
    case fat_type::fat12: return "FAT12";
    case fat_type::fat16: return "FAT16";
    case fat_type::fat32: return "FAT32";
    }
    return "FAT";
}

// The date counts years from 1980 in seven bits, so 2107 is the last; earlier years become
// midnight on 1 January 1980. The time keeps only even seconds, and the odd one goes into the
// third field as 100 hundredths. 15 March 2024, 13:45:31 gives 0x586F, 0x6DAF and 100.
dos_time dos_time_of(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1980) return {static_cast<std::uint16_t>(1 << 5 | 1), 0, 0};
    year = std::min(year, 2107);
    // A leap second of 60 would otherwise be stored as 30 two-second steps, one past the highest
    // valid value.
    second = std::min(second, 59);
    return {static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day),
            static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2),
            static_cast<std::uint8_t>(second % 2 * 100)};
}

volume::volume(volume&&) noexcept = default;
volume& volume::operator=(volume&&) noexcept = default;
volume::~volume() = default;

// The volume keeps a pointer to the source, which must therefore outlive it. The layout is checked
// step by step, each check making the arithmetic after it meaningful, and nothing is returned
// until all of them pass.
result<volume> volume::open(const block_source& source, std::string shown) {
    volume v;
    v.source_ = &source;
    v.shown_ = io::escaped(shown);
    const std::string name = "'" + v.shown_ + "'";
    if (source.block_count() == 0) return failure{name + " is empty"};
    auto first = source.read(0);
    if (!first) return first.error();
    const block& b = first.value();
    const auto bad = [&](const std::string& why) {
        return failure{name + " has a damaged FAT boot sector: " + why};
    };
    // These two are told apart by their OEM name before the general test, so that the user learns
    // what the volume holds and not merely that it is no FAT.
    const std::string oem(b.begin() + boot::oem_name, b.begin() + boot::oem_name + 8);
    if (oem == "EXFAT   " || oem == "NTFS    ") {
        return failure{name + " holds " + std::string(oem == "EXFAT   " ? "exFAT" : "NTFS") +
                       ", which korvix cannot read; it reads FAT12, FAT16 and FAT32"};
    }
    if (!looks_like_fat_boot_sector(b)) {
        return failure{name + " holds no FAT file system: its first sector is no FAT boot sector"};
    }

    geometry& g = v.g_;
    g.sector_size = get_u16le(b, boot::bytes_per_sector);
    g.cluster_size = g.sector_size * b[boot::sectors_per_cluster];
    g.fat_count = b[boot::fat_count];
    const std::uint64_t reserved = get_u16le(b, boot::reserved_sectors);
    g.root_entries = get_u16le(b, boot::root_entries);
    // A 16-bit total of 0 means that the count is in the 32-bit field.
    const std::uint64_t total =
        get_u16le(b, boot::total_sectors_16) ? get_u16le(b, boot::total_sectors_16) : get_u32le(b, boot::total_sectors_32);
    const bool fat32_fields = get_u16le(b, boot::fat_sectors_16) == 0;
    const std::uint64_t fat_sectors = fat32_fields ? get_u32le(b, boot::fat_sectors_32) : get_u16le(b, boot::fat_sectors_16);
    const std::uint64_t volume_bytes = source.block_count() * BLOCK_SIZE;

    if (g.fat_count > 4) return bad(std::to_string(g.fat_count) + " FAT copies");
    if (g.cluster_size > 256 * 1024) return bad("clusters of " + std::to_string(g.cluster_size) + " bytes");
    if (fat_sectors == 0) return bad("FATs of no sectors");
    if (total == 0) return bad("a volume of no sectors");
    // Every cluster must lie within the source; a cut-off image is refused here and not at some
    // later read.
    if (total * g.sector_size > volume_bytes) {
        return bad("it says " + std::to_string(total * g.sector_size) + " bytes, but the volume has " +
                   std::to_string(volume_bytes));
    }
    // A partly filled sector counts whole: 512 entries of 32 bytes take 32 sectors of 512 bytes.
    // FAT32 has no fixed root folder, so its 0 entries take none.
    const std::uint64_t root_sectors = (std::uint64_t{g.root_entries} * dir_entry::size + g.sector_size - 1) / g.sector_size;
    const std::uint64_t meta = reserved + g.fat_count * fat_sectors + root_sectors;
    if (meta >= total) return bad("its FATs and root folder fill the whole volume");
    const std::uint64_t clusters = (total - meta) / b[boot::sectors_per_cluster];
    if (clusters == 0) return bad("no room for a cluster");
    // The type is FAT32 when the boot sector lays the volume out as FAT32
    // (no 16-bit FAT size, a 32-bit one), however few its clusters: mkfs.fat
    // -F 32 makes such volumes on small images, and Linux and Windows mount
    // them by that layout. Otherwise the count of clusters decides.
    g.type = fat32_fields ? fat_type::fat32
             : clusters < 4085 ? fat_type::fat12
             : clusters < 65525 ? fat_type::fat16
                                : fat_type::fat32;
    // Numbering starts at 2, so this many clusters end at 0x0FFFFFF6, just below the bad mark; one
    // more would give a cluster the number of that mark.
    if (clusters > 0x0FFFFFF5) return bad("more clusters than FAT32 can number");
    // FAT32 has its state byte at another offset, so the type must be known by now. The mark is
    // only noted here and does not stop the opening.
    g.marked_dirty = (b[g.type == fat_type::fat32 ? boot::fat32_state : boot::state] & boot::STATE_DIRTY) != 0;
    g.cluster_count = static_cast<std::uint32_t>(clusters);
    g.fat_offset = reserved * g.sector_size;
    g.fat_bytes = fat_sectors * g.sector_size;
    g.root_offset = g.fat_offset + g.fat_count * g.fat_bytes;
    g.data_offset = g.root_offset + root_sectors * g.sector_size;
    // Clusters 0 and 1 have entries too, hence the 2 added. A FAT12 volume of 2847 clusters needs
    // (2849 * 3 + 1) / 2 = 4274 bytes, which fit in nine sectors of 512.
    const std::uint64_t table_bytes = g.type == fat_type::fat12   ? ((clusters + 2) * 3 + 1) / 2
                                      : g.type == fat_type::fat16 ? (clusters + 2) * 2
                                                                  : (clusters + 2) * 4;
    if (g.fat_bytes < table_bytes) {
        return bad("a FAT of " + std::to_string(g.fat_bytes) + " bytes cannot hold " + std::to_string(clusters) +
                   " clusters");
    }
    if (g.type == fat_type::fat32) {
        // Reached when the count of clusters alone made the type FAT32 while the 16-bit FAT size
        // is in use.
        if (!fat32_fields) return bad("FAT32 clusters with FAT16's fields");
        if (g.root_entries != 0) {
            return bad("FAT32's fields with a fixed root folder of " + std::to_string(g.root_entries) + " entries");
        }
        if (get_u16le(b, boot::fs_version) != 0) return bad("FAT32 version " + std::to_string(get_u16le(b, boot::fs_version)));
        g.root_cluster = get_u32le(b, boot::root_cluster);
        // The last cluster has the number clusters + 1, since the first is 2.
        if (g.root_cluster < 2 || g.root_cluster > clusters + 1) {
            return bad("its root folder at cluster " + std::to_string(g.root_cluster) + ", outside the volume");
        }
        const std::uint16_t flags = get_u16le(b, boot::ext_flags);
        g.mirrored = (flags & boot::NO_MIRRORING) == 0;
        // The number of the active FAT counts only when mirroring is off; otherwise copy 0 is the
        // one to read.
        g.active_fat = g.mirrored ? 0 : flags & boot::ACTIVE_FAT_MASK;
        if (g.active_fat >= g.fat_count) return bad("an active FAT it does not have");
        const std::uint64_t fsinfo = get_u16le(b, boot::fsinfo_sector);
        // A sector of 0, or one outside the reserved area, leaves the offset at 0, which stands
        // for no FSInfo from here on.
        if (fsinfo != 0 && fsinfo < reserved) g.fsinfo_offset = fsinfo * g.sector_size;
        // The hint is where the search for free clusters begins.
        if (g.fsinfo_offset) {
            auto info = v.read_bytes(g.fsinfo_offset, fsinfo::size);
            if (!info) return info.error();
            const std::uint32_t next = get_u32le(info.value(), fsinfo::next_free);
            if (get_u32le(info.value(), fsinfo::lead_signature) != fsinfo::LEAD ||
                get_u32le(info.value(), fsinfo::struct_signature) != fsinfo::STRUCT) {
                // Without both signatures the sector is taken for something else, so it gives no
                // hint and write_files() will not update it either.
                g.fsinfo_offset = 0;
            } else if (next >= 2 && next <= clusters + 1) {
                v.search_from_ = next;
            }
        }
    } else if (g.root_entries == 0) {
        return bad(std::string(type_name(g.type)) + " with no root folder");
    }
    return v;
}

// Looks in the changed blocks, then in the cache, then in the source. The cache takes in blocks
// from the source only, never changed ones, which is why dropping changes need not touch it.
result<block> volume::cached_block(std::uint64_t n) const {
    if (auto changed = changed_.find(n); changed != changed_.end()) return changed->second;
    if (auto cached = cache_.find(n); cached != cache_.end()) return cached->second;
    if (n >= source_->block_count()) return failure{"'" + shown_ + "' has no block " + std::to_string(n)};
    if (cache_.size() > CACHE_BLOCKS_MAX) cache_.clear();
    // The table is read in runs, never past its own end.
    const std::uint64_t fat_end = (g_.fat_offset + g_.fat_count * g_.fat_bytes) / BLOCK_SIZE;
    // Near the table's end the run is cut short: with 10 blocks left it reads 10, not 64. Blocks
    // beyond the table are read singly.
    const std::uint64_t count = n < fat_end ? std::min(FAT_RUN_BLOCKS, fat_end - n) : 1;
    auto run = source_->read_run(n, count);
    if (!run) return run.error();
    // A block of the run that is cached already keeps its place, as emplace does not replace.
    for (std::uint64_t k = 0; k < count; ++k) cache_.emplace(n + k, run.value()[static_cast<std::size_t>(k)]);
    return cache_.at(n);
}

// Reads the whole span from the source in one run, past the cache, and takes the changed blocks in
// place of what was read.
result<std::vector<std::uint8_t>> volume::read_bytes(std::uint64_t offset, std::size_t count) const {
    std::vector<std::uint8_t> bytes(count);
    if (count == 0) return bytes;
    const std::uint64_t first = offset / BLOCK_SIZE, last = (offset + count - 1) / BLOCK_SIZE;
    if (last >= source_->block_count()) return failure{"'" + shown_ + "' has no block " + std::to_string(last)};
    auto run = source_->read_run(first, last - first + 1);
    if (!run) return run.error();
    for (std::uint64_t n = first; n <= last; ++n) {
        auto changed = changed_.find(n);
        const block& b = changed != changed_.end() ? changed->second : run.value()[static_cast<std::size_t>(n - first)];
        // The part of the span that lies in block n. For 24 bytes from offset 500, block 0 gives
        // its last 12 and block 1 its first 12.
        const std::uint64_t from = std::max(offset, n * BLOCK_SIZE), to = std::min(offset + count, (n + 1) * BLOCK_SIZE);
        std::copy(b.begin() + static_cast<std::ptrdiff_t>(from - n * BLOCK_SIZE),
                  b.begin() + static_cast<std::ptrdiff_t>(to - n * BLOCK_SIZE),
                  bytes.begin() + static_cast<std::ptrdiff_t>(from - offset));
    }
    return bytes;
}

// Splits the bytes at block borders. A failure halfway leaves the earlier blocks changed, so the
// caller must restore changed_ itself.
result<done> volume::write_bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    for (std::size_t done_bytes = 0; done_bytes < bytes.size();) {
        const std::uint64_t at = offset + done_bytes;
        const std::uint64_t n = at / BLOCK_SIZE;
        const std::size_t within = static_cast<std::size_t>(at % BLOCK_SIZE);
        const std::size_t count = std::min(BLOCK_SIZE - within, bytes.size() - done_bytes);
        block b{};
        // A block written in part needs its present content, earlier changes included; one written
        // whole is not read, so its existence is checked separately.
        if (count != BLOCK_SIZE) {
            auto old = cached_block(n);
            if (!old) return old.error();
            b = old.value();
        } else if (n >= source_->block_count()) {
            return failure{"'" + shown_ + "' has no block " + std::to_string(n)};
        }
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done_bytes), count, b.begin() + static_cast<std::ptrdiff_t>(within));
        changed_[n] = b;
        done_bytes += count;
    }
    return done{};
}

// For when the source itself may hold new content: cached blocks would then be out of date, so
// both maps go.
void volume::rebase() {
    changed_.clear();
    cache_.clear();
}

// The cache can stay, as it holds the source's own blocks. The search position is not reset;
// allocate() checks each entry anyway, so it only affects where the search starts.
void volume::discard() {
    changed_.clear();
}

// The free count is the one from before the job, to be comparable with the job's whole need.
failure volume::no_room(std::uint64_t needed, std::uint64_t free, bool replacing) const {
    return failure{"no room on '" + shown_ + "': the job needs " + std::to_string(needed) + " clusters of " +
                   std::to_string(g_.cluster_size) + " bytes, and " + std::to_string(free) + (free == 1 ? " is" : " are") + " free" +
                   (replacing ? " (a replaced file's clusters are freed only once its new ones are written)" : "")};
}

// Starts at the root and lists one folder for each part, so no parts at all gives the root. The
// path is built from the stored short names, even where a part was typed as a long name.
result<folder> volume::find_folder(std::span<const std::string> parts) const {
    folder where;
    for (const std::string& part : parts) {
        // A new set for each folder, as the walk compares no folder with its parents.
        cluster_set claimed;
        auto listed = list(where, claimed);
        if (!listed) return listed.error();
        const auto name = short_name_of(part);
        // One entry can match by its short name and another by its long name, so all matches are
        // gathered before one is chosen. The pointers reach into this round's listing and end with
        // it.
        std::vector<const entry*> found;
        for (const entry& e : listed.value().entries) {
            if ((name && e.name == *name) || (!e.long_name.empty() && same_ignoring_case(e.long_name, part)))
                found.push_back(&e);
        }
        const std::string path = path_of(where, part);
        if (found.empty()) return failure{"cannot find folder '" + shown_ + "/" + io::shown_latin1(path) + "' on the disk", true};
        if (found.size() > 1) {
            return failure{"'" + shown_ + "/" + io::shown_latin1(path) + "' is ambiguous: the folder holds both '" +
                           io::shown_latin1(shown_short_name(found[0]->name)) + "' and '" +
                           io::shown_latin1(shown_short_name(found[1]->name)) + "'"};
        }
        const std::string stored = path_of(where, shown_short_name(found[0]->name));
        if (!found[0]->folder()) return failure{"'" + shown_ + "/" + io::shown_latin1(stored) + "' is a file, not a folder"};
        where = folder{found[0]->first_cluster, stored};
        // Cluster 0 stands for the root in a folder value, so an entry with it must not pass, or
        // it would lead back to the root.
        if (where.cluster == 0) return damaged(stored, "it is a folder without clusters");
        // On FAT32 an entry may name the root by its real cluster; it is turned into 0 so that the
        // root has one form only.
        if (where.cluster == (g_.type == fat_type::fat32 ? g_.root_cluster : 0)) where.cluster = 0;
    }
    return where;
}

// Finds the file by its short name alone and returns at most max_size bytes of it. The set filled
// by the listing goes on to chain(), so a file that runs into its own folder's clusters is
// refused.
result<std::vector<std::uint8_t>> volume::read_file(const folder& where, const std::string& name,
                                                    std::size_t max_size) const {
    cluster_set claimed;
    auto listed = list(where, claimed);
    if (!listed) return listed.error();
    const std::string path = path_of(where, name);
    const auto wanted = short_name_of(name);
    const entry* found = nullptr;
    for (const entry& e : listed.value().entries) {
        if (wanted && e.name == *wanted) found = &e;
    }
    if (!found) return failure{"cannot find file '" + shown_ + "/" + io::shown_latin1(path) + "' on the disk", true};
    const std::string stored = path_of(where, shown_short_name(found->name));
    if (found->folder()) return failure{"cannot read '" + shown_ + "/" + io::shown_latin1(stored) + "': it is a folder, not a file"};
    // Only the clusters read are walked, and one more when the file is read
    // whole, to see its chain end there: a file of gigabytes is no reason
    // to walk its whole chain for the few bytes asked of it.
    const std::uint64_t size = std::min<std::uint64_t>(found->size, max_size);
    // With clusters of 4096 bytes, a file of 10000 read whole needs 3 and lets the walk go to 4; a
    // fourth means damage. Asked for only 100 bytes, the walk stops after 1.
    const std::uint64_t needed = clusters_for(size, g_.cluster_size);
    const bool whole = size == found->size;
    auto clusters = chain(found->first_cluster, stored, claimed, whole ? needed + 1 : needed);
    if (!clusters) return clusters.error();
    if (whole && clusters.value().size() > needed) {
        return damaged(stored, "its cluster chain runs on past the " + std::to_string(needed) + " clusters that its " +
                                   std::to_string(found->size) + " bytes take");
    }
    if (clusters.value().size() < needed) {
        return damaged(stored, "its size is " + std::to_string(found->size) + " bytes, but its cluster chain holds " +
                                   std::to_string(clusters.value().size()) + " clusters of " +
                                   std::to_string(g_.cluster_size));
    }
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(size));
    for (std::uint64_t k = 0; k < needed; ++k) {
        // The last cluster is read only as far as the file goes: 10000 bytes come as 4096, 4096
        // and 1808.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(g_.cluster_size, size - data.size()));
        auto bytes = read_bytes(cluster_offset(clusters.value()[static_cast<std::size_t>(k)]), count);
        if (!bytes) return bytes.error();
        data.insert(data.end(), bytes.value().begin(), bytes.value().end());
    }
    return data;
}

namespace {

struct planned_file {
    const new_file* source = nullptr;
    short_name name{};
    // Empty for a file that is to be created, which then takes a free slot.
    std::optional<std::size_t> entry;  // in the listing, for a replaced file
    std::vector<std::uint32_t> old_chain, new_chain;
};

// The number is split over two fields; on FAT12 and FAT16 the high one is set to 0.
void set_first_cluster(slot_bytes& s, std::uint32_t cluster, bool fat32) {
    put_u16le(s, dir_entry::first_cluster_low, static_cast<std::uint16_t>(cluster));
    put_u16le(s, dir_entry::first_cluster_high, fat32 ? static_cast<std::uint16_t>(cluster >> 16) : 0);
}

void set_written(slot_bytes& s, dos_time now) {
    put_u16le(s, dir_entry::written_time, now.time);
    put_u16le(s, dir_entry::written_date, now.date);
    put_u16le(s, dir_entry::accessed_date, now.date);
}

}  // namespace

// Works in a fixed order: check everything, write the new chains, extend the folder, write its
// entries, free the old chains, update FSInfo. Each failure goes through refuse(), so the job is
// either wholly in changed_ or leaves no trace there.
result<std::vector<written_file>> volume::write_files(const folder& where, std::span<const new_file> files,
                                                      dos_time now) {
    // A copy and not a plain clearing, since changes from before this call must survive its
    // failure.
    const auto saved = changed_;
    const std::uint32_t saved_from = search_from_, saved_last = last_allocated_;
    const auto refuse = [&](failure why) {
        changed_ = saved;
        search_from_ = saved_from;
        last_allocated_ = saved_last;
        writing_ = false;
        return why;
    };
    const bool fat32 = g_.type == fat_type::fat32;

    // Everything is checked and counted before a block changes.
    writing_ = true;
    cluster_set claimed;
    auto listed = list(where, claimed);
    if (!listed) return refuse(listed.error());
    listing& l = listed.value();
    std::vector<planned_file> plan;
    std::uint64_t needed = 0;
    std::size_t created = 0;
    for (const new_file& file : files) {
        const std::string path = "'" + shown_ + "/" + io::shown_latin1(path_of(where, file.name)) + "'";
        planned_file p;
        p.source = &file;
        const auto name = short_name_of(file.name);
        if (!name) return refuse(failure{"cannot write " + path + ": DOS has no such name (8.3 letters, digits and the like)"});
        p.name = *name;
        // Compared as stored, so 'a.txt' and 'A.TXT' in one job are the same file.
        for (const planned_file& earlier : plan)
            if (earlier.name == p.name) return refuse(failure{"cannot write " + path + " twice in one job"});
        // The size field of an entry has 32 bits.
        if (file.data.size() > 0xFFFFFFFFull) return refuse(failure{"cannot write " + path + ": it is larger than a FAT file can be"});
        for (std::size_t i = 0; i < l.entries.size(); ++i) {
            if (l.entries[i].name != p.name) continue;
            if (p.entry) return refuse(inconsistent("its folder holds '" + io::shown_latin1(shown_short_name(p.name)) + "' twice"));
            p.entry = i;
        }
        if (p.entry) {
            const entry& e = l.entries[*p.entry];
            const std::string stored = path_of(where, shown_short_name(e.name));
            if (e.folder()) {
                return refuse(failure{"cannot write '" + shown_ + "/" + io::shown_latin1(stored) +
                                      "': a folder of that name stands in its place; rename it first"});
            }
            const std::uint64_t expected = clusters_for(e.size, g_.cluster_size);
            // All old chains share one set with the folder's clusters. Two replaced files that
            // share a cluster are thus refused, where freeing one would have damaged the other.
            auto old = chain(e.first_cluster, stored, claimed, expected + 1);
            if (!old) return refuse(old.error());
            if (old.value().size() > expected) {
                return refuse(inconsistent("the cluster chain of '" + io::shown_latin1(stored) + "' runs on past the " +
                                           std::to_string(expected) + " clusters that its " + std::to_string(e.size) +
                                           " bytes take"));
            }
            if (old.value().size() < expected) {
                return refuse(inconsistent("'" + io::shown_latin1(stored) + "' is " + std::to_string(e.size) +
                                           " bytes long, but its cluster chain holds " +
                                           std::to_string(old.value().size()) + " clusters of " +
                                           std::to_string(g_.cluster_size)));
            }
            // Copies that differ leave it unclear which clusters are the file's, so nothing is
            // freed on the word of one copy.
            for (std::uint32_t c : old.value())
                if (auto agree = copies_agree(c, "'" + io::shown_latin1(stored) + "'"); !agree) return refuse(agree.error());
            p.old_chain = std::move(old.value());
        } else {
            ++created;
        }
        // The old clusters are not subtracted, because they are still in use while the new ones
        // are allocated.
        needed += clusters_for(file.data.size(), g_.cluster_size);
        plan.push_back(std::move(p));
    }
    for (std::uint32_t c : l.clusters)
        if (auto agree = copies_agree(c, "its folder"); !agree) return refuse(agree.error());
    writing_ = false;

    // The slots new entries take: deleted ones and those from the end mark
    // on, then a new cluster of the folder when they run out.
    std::vector<std::size_t> free_slots;
    // Goes upwards, so deleted slots are used first and those past the end mark follow without a
    // gap.
    for (std::size_t i = 0; i < l.slots.size(); ++i)
        if (i >= l.end || l.slots[i][0] == dir_entry::DELETED) free_slots.push_back(i);
    const std::size_t per_cluster = g_.cluster_size / dir_entry::size;
    std::uint64_t growth = 0;
    if (created > free_slots.size()) {
        // Only the fixed root folder of FAT12 and FAT16 is without clusters, and it cannot grow.
        if (l.clusters.empty()) {
            const std::string root = "cannot write into the root folder of '" + shown_ + "': ";
            if (free_slots.empty()) {
                return refuse(failure{root + "it is full, with all " + std::to_string(g_.root_entries) +
                                      " entries in use"});
            }
            return refuse(failure{root + "the job makes " + std::to_string(created) + " new files, and only " +
                                  std::to_string(free_slots.size()) + " of its " + std::to_string(g_.root_entries) +
                                  " entries are free"});
        }
        // With 128 slots to a cluster, 200 new files and 10 free slots leave 190 to place, which
        // takes 2 clusters.
        growth = clusters_for(created - free_slots.size(), per_cluster);
        if ((l.slots.size() + growth * per_cluster) * dir_entry::size > 65536 * dir_entry::size) {
            return refuse(failure{"cannot write into '" + shown_ + "/" + io::shown_latin1(where.path) +
                                  "': the folder holds as many entries as FAT allows"});
        }
    }
    needed += growth;

    const bool replacing = std::any_of(plan.begin(), plan.end(), [](const planned_file& p) { return p.entry.has_value(); });
    // The new chains, written before anything of the old ones changes.
    std::uint64_t allocated = 0;
    // The old chains still have their entries here, so allocate() cannot hand out a cluster whose
    // data is about to be replaced. An empty file gets no cluster.
    for (planned_file& p : plan) {
        const std::span<const std::uint8_t> data = p.source->data;
        auto taken = allocate(clusters_for(data.size(), g_.cluster_size), needed, allocated, replacing);
        if (!taken) return refuse(taken.error());
        p.new_chain = std::move(taken.value());
        allocated += p.new_chain.size();
        std::vector<std::uint8_t> cluster(g_.cluster_size);
        for (std::size_t k = 0; k < p.new_chain.size(); ++k) {
            const std::size_t from = k * g_.cluster_size, count = std::min<std::size_t>(g_.cluster_size, data.size() - from);
            // The buffer is used again for each cluster, so what follows the data is zeroed;
            // otherwise the tail of the last cluster would repeat bytes of the one before.
            std::fill(std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), count, cluster.begin()), cluster.end(), 0);
            if (auto written = write_bytes(cluster_offset(p.new_chain[k]), cluster); !written) return refuse(written.error());
        }
    }
    for (std::uint64_t k = 0; k < growth; ++k) {
        auto taken = allocate(1, needed, allocated, replacing);
        if (!taken) return refuse(taken.error());
        const std::uint32_t c = taken.value().front();
        ++allocated;
        const std::vector<std::uint8_t> zeros(g_.cluster_size, 0);
        // Zeroed before it is linked: a first byte of 0 is the end mark, while leftover data would
        // read as entries.
        if (auto written = write_bytes(cluster_offset(c), zeros); !written) return refuse(written.error());
        // allocate() has already ended the new cluster's own chain, so this one link makes it the
        // folder's last. The lists below grow along with it, which gives the entries their slots.
        if (auto linked = set_fat_entry(l.clusters.back(), c); !linked) return refuse(linked.error());
        l.clusters.push_back(c);
        for (std::size_t i = 0; i < per_cluster; ++i) {
            free_slots.push_back(l.slots.size());
            l.offsets.push_back(cluster_offset(c) + i * dir_entry::size);
            l.slots.push_back(slot_bytes{});
        }
    }

    // The entries: a replaced file's in its place, a new one in the first
    // free slot.
    std::vector<written_file> written;
    // Positions, not contents: the slots are written after the loop in their final state, so one
    // noted twice does no harm.
    std::vector<std::size_t> changed_slots;
    std::size_t next_free = 0;
    for (planned_file& p : plan) {
        const std::uint32_t first = p.new_chain.empty() ? 0 : p.new_chain.front();
        const std::uint32_t size = static_cast<std::uint32_t>(p.source->data.size());
        if (p.entry) {
            // The name, creation time and other attributes stay. As the short name is unchanged,
            // long-name parts before it still match its checksum.
            slot_bytes& s = l.slots[l.entries[*p.entry].slot];
            set_first_cluster(s, first, fat32);
            put_u32le(s, dir_entry::file_size, size);
            set_written(s, now);
            s[dir_entry::attributes] |= dir_entry::ARCHIVE;
            changed_slots.push_back(l.entries[*p.entry].slot);
            written.push_back({shown_short_name(l.entries[*p.entry].name), true});
            continue;
        }
        const std::size_t at = free_slots[next_free++];
        slot_bytes& s = l.slots[at];
        s.fill(0);
        std::copy(p.name.begin(), p.name.end(), s.begin());
        // A name may begin with the byte that marks a deleted entry, so it is stored with the
        // substitute FAT has for it.
        if (s[0] == dir_entry::DELETED) s[0] = dir_entry::KANJI_E5;
        s[dir_entry::attributes] = dir_entry::ARCHIVE;
        s[dir_entry::created_tenths] = now.tenths;
        put_u16le(s, dir_entry::created_time, now.time);
        put_u16le(s, dir_entry::created_date, now.date);
        set_first_cluster(s, first, fat32);
        put_u32le(s, dir_entry::file_size, size);
        set_written(s, now);
        changed_slots.push_back(at);
        // Long-name parts left before a deleted entry would now seem to
        // name this one.
        for (std::size_t k = at; k > 0; --k) {
            slot_bytes& before = l.slots[k - 1];
            if (before[0] == dir_entry::DELETED ||
                (before[dir_entry::attributes] & dir_entry::LONG_NAME_MASK) != dir_entry::LONG_NAME)
                break;
            // These slots are not added to the free ones, so this job does not fill them.
            before[0] = dir_entry::DELETED;
            changed_slots.push_back(k - 1);
        }
        // Taken from the end mark on: the slot after it ends the folder now.
        if (at >= l.end) {
            // With the end at 5, an entry put there moves it to 6, and slot 6 gets the mark, as
            // old bytes may lie beyond. The next new file then takes slot 6 and marks slot 7.
            l.end = at + 1;
            if (at + 1 < l.slots.size() && l.slots[at + 1][0] != dir_entry::END) {
                l.slots[at + 1][0] = dir_entry::END;
                changed_slots.push_back(at + 1);
            }
        }
        written.push_back({shown_short_name(p.name), false});
    }
    for (std::size_t i : changed_slots)
        if (auto done_slot = write_bytes(l.offsets[i], l.slots[i]); !done_slot) return refuse(done_slot.error());

    // Only now are the old chains given up.
    std::uint64_t freed = 0;
    // Allocation is over by now, so nothing in this job can have used these clusters.
    for (const planned_file& p : plan) {
        for (std::uint32_t c : p.old_chain) {
            if (auto cleared = set_fat_entry(c, 0); !cleared) return refuse(cleared.error());
            ++freed;
        }
    }
    if (g_.fsinfo_offset) {
        auto info = read_bytes(g_.fsinfo_offset, fsinfo::size);
        if (!info) return refuse(info.error());
        std::vector<std::uint8_t>& b = info.value();
        const std::uint32_t free = get_u32le(b, fsinfo::free_count);
        // A count above the number of clusters means unknown and is left alone. Otherwise 1000
        // free, 3 freed and 5 allocated give 998; a result outside the volume's range shows the
        // old count was wrong, so it becomes unknown.
        if (free <= g_.cluster_count) {
            const std::uint64_t now_free = std::uint64_t{free} + freed;
            put_u32le(b, fsinfo::free_count,
                      now_free >= allocated && now_free - allocated <= g_.cluster_count
                          ? static_cast<std::uint32_t>(now_free - allocated)
                          : fsinfo::UNKNOWN);
        }
        // A job of empty files only allocates nothing and leaves the hint as it was.
        if (allocated) put_u32le(b, fsinfo::next_free, last_allocated_);
        if (auto done_info = write_bytes(g_.fsinfo_offset, b); !done_info) return refuse(done_info.error());
    }
    return written;
}

// Reads through changed_, so it can be used on a job that is not yet in the source.
result<done> volume::check_changes(const folder& where, std::span<const new_file> files) const {
    for (const new_file& file : files) {
        // One byte more than was written is allowed, so that a file that turns out longer fails
        // the comparison and is not cut to fit.
        auto back = read_file(where, file.name, file.data.size() + 1);
        if (!back) return back.error();
        if (!std::equal(back.value().begin(), back.value().end(), file.data.begin(), file.data.end())) {
            return failure{"'" + shown_ + "/" + io::shown_latin1(path_of(where, file.name)) +
                           "' does not read back as written"};
        }
    }
    // The new chains lie apart from each other and from the folder's.
    cluster_set claimed;
    auto listed = list(where, claimed);
    if (!listed) return listed.error();
    for (const new_file& file : files) {
        const auto name = short_name_of(file.name);
        for (const entry& e : listed.value().entries) {
            if (!name || e.name != *name) continue;
            // The set is shared by all the files, and the limit of one cluster extra makes the
            // walk reach the end mark.
            auto clusters = chain(e.first_cluster, path_of(where, shown_short_name(e.name)), claimed,
                                  clusters_for(e.size, g_.cluster_size) + 1);
            if (!clusters) return clusters.error();
        }
    }
    return done{};
}

}  // namespace korvix::fat_fs
