// Folders: their slots read from the fixed root or a cluster chain, the
// short entries with the long names that belong to them.
#include "fat_fs/directory.h"

#include <algorithm>

#include "io/shown_text.h"

namespace korvix::fat_fs {

namespace {

// The largest folder FAT allows: 65536 entries.
constexpr std::uint64_t FOLDER_BYTES_MAX = 65536 * dir_entry::size;

// Long-name parts met so far, waiting for their short entry.
struct long_name_parts {
    std::size_t expected = 0;  // the order of the next part; 0 when none is under way
    std::uint8_t checksum = 0;
    std::vector<std::uint16_t> chars;
    void reset() { expected = 0; chars.clear(); }
};

void take_long_part(long_name_parts& parts, const slot_bytes& s) {
    const std::uint8_t order = s[long_name_entry::order];
    const std::size_t n = order & long_name_entry::ORDER_MASK;
    if (order & long_name_entry::LAST) {
        parts.reset();
        if (n == 0) return;
        parts.expected = n;
        parts.checksum = s[long_name_entry::checksum];
        parts.chars.assign(n * long_name_entry::chars_per_entry, 0xFFFF);
    } else if (n != parts.expected || s[long_name_entry::checksum] != parts.checksum) {
        parts.reset();
        return;
    }
    if (parts.expected == 0) return;
    for (std::size_t i = 0; i < long_name_entry::chars_per_entry; ++i) {
        parts.chars[(n - 1) * long_name_entry::chars_per_entry + i] =
            get_u16le(s, long_name_entry::char_offsets[i]);
    }
    --parts.expected;
}

std::string latin1_of(const std::vector<std::uint16_t>& chars) {
    std::string text;
    for (std::uint16_t c : chars) {
        if (c == 0 || c == 0xFFFF) break;
        text += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return text;
}

}  // namespace

std::string volume::path_of(const folder& where, const std::string& name) const {
    return where.path.empty() ? name : where.path + "/" + name;
}

failure volume::damaged(const std::string& what, const std::string& why) const {
    const std::string shown = what.empty() ? "'" + shown_ + "'" : "'" + shown_ + "/" + io::shown_latin1(what) + "'";
    if (writing_) return inconsistent(shown + ": " + why);
    return failure{shown + " is damaged: " + why};
}

failure volume::inconsistent(const std::string& why) const {
    return failure{"'" + shown_ + "' is already inconsistent (" + why +
                   "); nothing was written. Run a disk-repair tool on it (scandisk, chkdsk or fsck.fat) and try again"};
}

result<volume::listing> volume::list(const folder& where, cluster_set& claimed) const {
    listing l;
    const std::string what = where.path.empty() ? "" : where.path;
    if (where.cluster == 0 && g_.type != fat_type::fat32) {
        for (std::uint32_t i = 0; i < g_.root_entries; ++i) l.offsets.push_back(g_.root_offset + i * dir_entry::size);
    } else {
        const std::uint32_t first = where.cluster == 0 ? g_.root_cluster : where.cluster;
        auto chain = this->chain(first, what, claimed, FOLDER_BYTES_MAX / g_.cluster_size + 1);
        if (!chain) return chain.error();
        if (chain.value().empty()) return damaged(what, "it is a folder without clusters");
        if (chain.value().size() * std::uint64_t{g_.cluster_size} > FOLDER_BYTES_MAX) {
            return damaged(what, "its folder runs past the 65536 entries a FAT folder can hold");
        }
        l.clusters = std::move(chain.value());
        for (std::uint32_t c : l.clusters) {
            for (std::uint32_t i = 0; i < g_.cluster_size / dir_entry::size; ++i)
                l.offsets.push_back(cluster_offset(c) + i * dir_entry::size);
        }
    }
    // Read in runs: the fixed root is one, each cluster another.
    l.slots.resize(l.offsets.size());
    for (std::size_t i = 0; i < l.offsets.size();) {
        std::size_t run = 1;
        while (i + run < l.offsets.size() && l.offsets[i + run] == l.offsets[i] + run * dir_entry::size) ++run;
        auto bytes = read_bytes(l.offsets[i], run * dir_entry::size);
        if (!bytes) return bytes.error();
        for (std::size_t k = 0; k < run; ++k)
            std::copy_n(bytes.value().begin() + static_cast<std::ptrdiff_t>(k * dir_entry::size), dir_entry::size,
                        l.slots[i + k].begin());
        i += run;
    }

    l.end = l.slots.size();
    long_name_parts parts;
    for (std::size_t i = 0; i < l.slots.size(); ++i) {
        const slot_bytes& s = l.slots[i];
        if (s[0] == dir_entry::END) {
            l.end = i;
            break;
        }
        if (s[0] == dir_entry::DELETED) {
            parts.reset();
            continue;
        }
        const std::uint8_t attributes = s[dir_entry::attributes];
        if ((attributes & dir_entry::LONG_NAME_MASK) == dir_entry::LONG_NAME) {
            take_long_part(parts, s);
            continue;
        }
        const bool whole = parts.expected == 0 && !parts.chars.empty();
        std::vector<std::uint16_t> chars = std::move(parts.chars);
        parts.reset();
        if ((attributes & dir_entry::VOLUME_ID) || s[0] == '.') continue;
        entry e;
        e.slot = i;
        std::copy_n(s.begin(), dir_entry::name_size, e.name.begin());
        if (e.name[0] == dir_entry::KANJI_E5) e.name[0] = dir_entry::DELETED;
        e.attributes = attributes;
        e.first_cluster = static_cast<std::uint32_t>(get_u16le(s, dir_entry::first_cluster_low));
        if (g_.type == fat_type::fat32) e.first_cluster |= std::uint32_t{get_u16le(s, dir_entry::first_cluster_high)} << 16;
        e.size = get_u32le(s, dir_entry::file_size);
        short_name stored;
        std::copy_n(s.begin(), dir_entry::name_size, stored.begin());
        if (whole && parts.checksum == long_name_checksum(stored)) e.long_name = latin1_of(chars);
        l.entries.push_back(std::move(e));
    }
    return l;
}

}  // namespace korvix::fat_fs
