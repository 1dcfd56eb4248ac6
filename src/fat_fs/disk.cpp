#include "fat_fs/disk.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "fat_fs/layout.h"
#include "io/shown_text.h"

namespace korvix::fat_fs {

namespace {

bool holds_text(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) {
    return std::equal(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char t, std::uint8_t c) { return static_cast<std::uint8_t>(t) == c; });
}

std::uint32_t get_u32be(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

bool has_signature(const block& b) { return get_u16le(b, boot::signature) == boot::SIGNATURE; }

// The partition types that DOS and Windows give FAT volumes, hidden ones too.
bool is_fat_type(std::uint8_t type) {
    switch (type & 0xEF) {  // 0x1x are the hidden twins of 0x0x
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
    }
}

bool is_extended_type(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// What a volume's first sector holds when it is not FAT, for the refusal.
std::optional<std::string> other_file_system(const block& b) {
    if (holds_text(b, boot::oem_name, "EXFAT   ")) return "exFAT";
    if (holds_text(b, boot::oem_name, "NTFS    ")) return "NTFS";
    return std::nullopt;
}

struct mbr_entry {
    std::uint8_t type;
    std::uint64_t first, count;
};

mbr_entry entry_of(const block& mbr_block, std::size_t i) {
    const std::size_t at = mbr::partitions + i * mbr::entry_size;
    return {mbr_block[at + mbr::type], get_u32le(mbr_block, at + mbr::first_lba),
            get_u32le(mbr_block, at + mbr::sector_count)};
}

// A master boot record: the signature, each entry's status 0 or 0x80, and
// at least one partition.
bool looks_like_mbr(const block& b) {
    if (!has_signature(b)) return false;
    bool any = false;
    for (std::size_t i = 0; i < mbr::entry_count; ++i) {
        const std::uint8_t status = b[mbr::partitions + i * mbr::entry_size + mbr::status];
        if (status != 0 && status != 0x80) return false;
        any = any || entry_of(b, i).type != 0;
    }
    return any;
}

// The partitions as a refusal lists them: number, type, and what the first
// sector of each holds where that can be told.
std::string partition_list(const block_source& disk, const block& mbr_block) {
    std::string list;
    for (std::size_t i = 0; i < mbr::entry_count; ++i) {
        const mbr_entry e = entry_of(mbr_block, i);
        if (e.type == 0) continue;
        std::string holds;
        if (is_extended_type(e.type)) {
            holds = ", an extended partition, whose logical drives korvix cannot read";
        } else if (e.first != 0 && e.first < disk.block_count()) {
            if (auto first = disk.read(e.first); first) {
                if (auto other = other_file_system(first.value())) holds = ", " + *other;
            }
        }
        char text[48];
        std::snprintf(text, sizeof text, "%s%zu (type %02Xh", list.empty() ? "" : ", ", i + 1, e.type);
        list += text + holds + ")";
    }
    return list.empty() ? "none" : list;
}

}  // namespace

bool looks_like_fat_boot_sector(const block& b) {
    if (!has_signature(b)) return false;
    if (b[boot::jump] != 0xEB && b[boot::jump] != 0xE9) return false;
    const std::uint16_t sector = get_u16le(b, boot::bytes_per_sector);
    const std::uint8_t cluster = b[boot::sectors_per_cluster];
    const bool sector_ok = sector == 512 || sector == 1024 || sector == 2048 || sector == 4096;
    const bool cluster_ok = cluster != 0 && (cluster & (cluster - 1)) == 0;
    return sector_ok && cluster_ok && get_u16le(b, boot::reserved_sectors) != 0 && b[boot::fat_count] != 0;
}

result<std::optional<dos_disk>> recognise_dos_disk(const block& first, const block& last, std::uint64_t size,
                                                   const std::string& shown) {
    const std::string name = "'" + io::escaped(shown) + "'";
    dos_disk disk{size / BLOCK_SIZE, false};
    // A dynamic VHD starts with a copy of its footer; a fixed one has the
    // footer alone, after the raw disk.
    if (size >= 2 * BLOCK_SIZE && size % BLOCK_SIZE == 0 && holds_text(last, vhd::cookie, "conectix")) {
        const std::uint32_t type = get_u32be(last, vhd::disk_type);
        if (type != vhd::FIXED) {
            return failure{name + " is a " + std::string(type == vhd::DIFFERENCING ? "differencing" : "dynamic") +
                           " VHD, which korvix cannot write; convert it to a fixed VHD or a raw image first"};
        }
        disk = {size / BLOCK_SIZE - 1, true};
    } else if (holds_text(first, vhd::cookie, "conectix")) {
        return failure{name + " is a dynamic VHD, which korvix cannot write; convert it to a fixed VHD or a raw "
                              "image first"};
    }
    if (disk.data_blocks == 0) return std::optional<dos_disk>();
    if (auto other = other_file_system(first)) {
        return failure{name + " holds " + *other + ", which korvix cannot read; it reads FAT12, FAT16 and FAT32"};
    }
    if (looks_like_fat_boot_sector(first)) return std::optional<dos_disk>(disk);
    if (looks_like_mbr(first)) {
        for (std::size_t i = 0; i < mbr::entry_count; ++i) {
            if (entry_of(first, i).type == 0xEE) {
                return failure{name + " has a GUID partition table, which korvix cannot read; it reads disks "
                                      "with a master boot record"};
            }
        }
        return std::optional<dos_disk>(disk);
    }
    // A VHD's footer says it is a PC disk whatever it holds.
    if (disk.vhd) {
        return failure{name + " is a VHD that holds neither a FAT volume nor a master boot record"};
    }
    return std::optional<dos_disk>();
}

result<chosen_volume> choose_volume(const block_source& disk, std::span<const std::string> parts,
                                    const std::string& shown) {
    const std::string name = "'" + io::escaped(shown) + "'";
    auto first = disk.read(0);
    if (!first) return first.error();
    const block& b = first.value();
    if (looks_like_fat_boot_sector(b) || !looks_like_mbr(b)) return chosen_volume{0, disk.block_count(), 0, false, 0};

    chosen_volume chosen;
    for (std::size_t i = 0; i < mbr::entry_count; ++i) chosen.fat_partitions += is_fat_type(entry_of(b, i).type);
    std::optional<std::size_t> index;
    if (!parts.empty() && parts[0].size() == 1 && parts[0][0] >= '1' && parts[0][0] <= '4') {
        index = static_cast<std::size_t>(parts[0][0] - '1');
        chosen.named = true;
        if (entry_of(b, *index).type == 0) {
            return failure{name + " has no partition " + parts[0] + "; it has " + partition_list(disk, b)};
        }
        if (is_extended_type(entry_of(b, *index).type)) {
            return failure{name + " partition " + parts[0] +
                           " is an extended partition, whose logical drives korvix cannot read"};
        }
    } else {
        for (std::size_t i = 0; i < mbr::entry_count && !index; ++i) {
            if (is_fat_type(entry_of(b, i).type)) index = i;
        }
        if (!index) return failure{name + " has no FAT partition; it has " + partition_list(disk, b)};
    }
    const mbr_entry e = entry_of(b, *index);
    if (e.count == 0 || e.first == 0 || e.first >= disk.block_count() || e.count > disk.block_count() - e.first) {
        return failure{name + " partition " + std::to_string(*index + 1) + " does not lie inside the image"};
    }
    chosen.first_block = e.first;
    chosen.block_count = e.count;
    chosen.number = static_cast<unsigned>(*index + 1);
    return chosen;
}

}  // namespace korvix::fat_fs
