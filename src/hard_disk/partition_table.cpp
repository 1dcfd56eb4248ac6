/*
 * Turns the raw blocks of a hard-disk image into a checked list of partitions, then picks one of
 * them by the path the user gave. A table_reader finds the RDSK block, notes the drive's size,
 * follows the chain of PART blocks and makes a partition of each, asking read_volume_name for the
 * name in its root block. choose_partition works on that finished list without reading the image
 * again. A failure in the table ends the read, while an unreadable root block merely leaves the
 * volume name empty. A partition cut short stays in the list and is refused by whole once chosen.
 */
#include "hard_disk/partition_table.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "amiga_disk/blocks.h"
#include "amiga_disk/layout.h"
#include "amiga_disk/names.h"
#include "hard_disk/longs.h"
#include "places/recognise.h"
#include "io/binary_file.h"
#include "io/shown_text.h"

namespace korvix::disk_image {

namespace {

using amiga_disk::block;
using amiga_disk::block_source;

constexpr std::uint32_t RDSK = four_cc('R', 'D', 'S', 'K');
constexpr std::uint32_t PART = four_cc('P', 'A', 'R', 'T');
// Zero does not end a chain: it would be followed as block 0.
constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFF;
constexpr std::uint32_t DOS0 = four_cc('D', 'O', 'S', 0);

// Fields of the blocks of a partition table (all longs).
namespace hardblock {
constexpr std::size_t id = 0x00, summed_longs = 0x04;  // the checksum at 0x08 makes the summed longs add up to zero
}
namespace rigid_disk {
constexpr std::size_t block_bytes = 0x10, partition_list = 0x1C, cylinders = 0x40, sectors = 0x44, heads = 0x48;
}
namespace partition_block {
constexpr std::size_t next = 0x10, drive_name = 0x24, drive_name_max = 31, environment = 0x80;
}
// The DOS environment vector, counted in longs from its start at 0x80.
namespace environment {
constexpr std::size_t table_size = 0, size_block = 1, surfaces = 3, sectors_per_block = 4, blocks_per_track = 5,
                      reserved = 6, low_cylinder = 9, high_cylinder = 10, dos_type = 16;
}
// The DOS type is the last field read and ends at 128 + 4 * 17 = 196 bytes, also inside the 256
// bytes that the smallest accepted sum covers.
static_assert(partition_block::environment + 4 * (environment::dos_type + 1) <= amiga_disk::BLOCK_SIZE);
static_assert(partition_block::drive_name + 1 + partition_block::drive_name_max <= partition_block::environment);

// The smallest summed size that covers every field read here, and the most a
// 512-byte block holds.
constexpr std::uint32_t SUMMED_LONGS_MIN = 64, SUMMED_LONGS_MAX = amiga_disk::BLOCK_SIZE / 4;
// Caps a chain that runs on without repeating a block; one that loops is caught by the visited
// set.
constexpr std::size_t MAX_PARTITIONS = 128;

// The addition wraps at 32 bits, which the checksum relies on. The caller bounds longs first,
// since nothing here stops a read past the block.
bool sums_to_zero(const block& b, std::size_t longs) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < longs; ++i) sum += get_u32be(b, 4 * i);
    return sum == 0;
}

// The count comes from the block itself, so its range is tested before the sum runs: a count of
// 200 is refused without reading past byte 512.
bool hardblock_is_sound(const block& b) {
    const std::uint32_t longs = get_u32be(b, hardblock::summed_longs);
    return longs >= SUMMED_LONGS_MIN && longs <= SUMMED_LONGS_MAX && sums_to_zero(b, longs);
}


// Gives nothing when the product does not fit 64 bits. With a and b both 2^32, max / a is 2^32 -
// 1, so b is too large. The test for zero keeps the division valid.
std::optional<std::uint64_t> multiply(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
    return a * b;
}

// Index 10, the high cylinder, is read at 0x80 + 40 = 0xA8. The caller checks the table size
// before trusting an index.
std::uint32_t environment_long(const block& b, std::size_t index) {
    return get_u32be(b, partition_block::environment + 4 * index);
}

// Serves one read of one image. read() sets disk_blocks_ before it calls read_partition, which
// compares each geometry with it.
class table_reader {
public:
    table_reader(const block_source& image, const std::string& shown) : image_(image), shown_(shown) {}

    result<std::vector<partition>> read() {
        auto rigid = find_rigid_disk_block();
        if (!rigid) return rigid.error();
        const std::uint32_t block_bytes = get_u32be(rigid.value(), rigid_disk::block_bytes);
        if (block_bytes != amiga_disk::BLOCK_SIZE) return wrong_block_size(block_bytes);

        // The drive's size as its table states it, or nothing when it is left at zero.
        disk_blocks_ = multiply(std::uint64_t{get_u32be(rigid.value(), rigid_disk::cylinders)} *
                                    get_u32be(rigid.value(), rigid_disk::sectors),
                                get_u32be(rigid.value(), rigid_disk::heads))
                           .value_or(0);

        std::vector<partition> partitions;
        std::set<std::uint32_t> visited;
        for (std::uint32_t at = get_u32be(rigid.value(), rigid_disk::partition_list); at != END_OF_CHAIN;) {
            // A block seen before means a loop, which would otherwise repeat partitions until the
            // cap and be reported as too many.
            if (!visited.insert(at).second) return damaged("its partition chain comes back to block " + std::to_string(at));
            // Tested only when the chain goes on, so exactly 128 partitions are accepted and a
            // 129th link is refused.
            if (partitions.size() == MAX_PARTITIONS) {
                return damaged("it lists more than " + std::to_string(MAX_PARTITIONS) + " partitions");
            }
            if (at >= image_.block_count()) {
                return damaged("its partition chain points at block " + std::to_string(at) + ", past the end");
            }
            auto b = image_.read(at);
            if (!b) return b.error();
            // The id is tested before the checksum, so a link to some other kind of block is
            // reported as that and not as a bad sum.
            if (get_u32be(b.value(), hardblock::id) != PART) {
                return damaged("block " + std::to_string(at) + " in its partition chain is not a PART block");
            }
            if (!hardblock_is_sound(b.value())) return damaged("PART block " + std::to_string(at) + " fails its checksum");
            auto p = read_partition(b.value());
            if (!p) return p.error();
            partitions.push_back(std::move(p.value()));
            at = get_u32be(b.value(), partition_block::next);
        }
        // An empty chain is a success here; choose_partition is what refuses an empty list.
        return partitions;
    }

private:
    failure damaged(const std::string& why) const {
        return failure{io::quoted(shown_) + " has a damaged partition table: " + why};
    }
    failure wrong_block_size(std::uint64_t bytes) const {
        return failure{io::quoted(shown_) + " uses " + std::to_string(bytes) +
                       "-byte blocks; korvix reads only 512-byte blocks"};
    }

    // Takes the first RDSK block that is sound. One with a bad checksum does not stop the search,
    // as a good one may follow; the first bad one is remembered for the message. An image shorter
    // than the search range is searched to its end.
    result<block> find_rigid_disk_block() const {
        const std::uint64_t search = std::min<std::uint64_t>(PARTITION_TABLE_SEARCH_BLOCKS, image_.block_count());
        std::optional<std::uint64_t> unsound;
        for (std::uint64_t n = 0; n < search; ++n) {
            auto b = image_.read(n);
            if (!b) return b.error();
            if (get_u32be(b.value(), hardblock::id) != RDSK) continue;
            if (hardblock_is_sound(b.value())) return b;
            if (!unsound) unsound = n;
        }
        if (unsound) return damaged("its RDSK block " + std::to_string(*unsound) + " fails its checksum");
        return damaged("no RDSK block in its first 16 blocks");
    }

    // Checks run from the environment's size to the geometry and then the reserved blocks, each
    // step relying on the ones before it. The drive name is read first so that the messages can
    // give it.
    result<partition> read_partition(const block& b) const {
        partition p;
        p.drive_name = amiga_disk::stored_name(b, partition_block::drive_name, partition_block::drive_name_max);
        const std::string subject = "partition " + io::shown_latin1(p.drive_name);
        auto impossible = [&](const std::string& why) { return damaged(subject + " " + why); };

        const std::uint32_t table_size = environment_long(b, environment::table_size);
        // The size must reach index 10, so that the high cylinder read below belongs to the
        // environment.
        if (table_size < environment::high_cylinder) return impossible("has too short a DOS environment");
        // A zero count is taken as one. The usual 128 longs then give 4 * 128 * 1 = 512 bytes.
        const std::uint64_t sectors = std::max<std::uint32_t>(1, environment_long(b, environment::sectors_per_block));
        const std::uint64_t block_bytes = 4ull * environment_long(b, environment::size_block) * sectors;
        if (block_bytes != amiga_disk::BLOCK_SIZE) {
            return failure{io::quoted(shown_) + " " + subject + " uses " + std::to_string(block_bytes) +
                           "-byte blocks; korvix reads only 512-byte blocks"};
        }
        const std::uint64_t low = environment_long(b, environment::low_cylinder);
        const std::uint64_t high = environment_long(b, environment::high_cylinder);
        const std::uint64_t per_cylinder = std::uint64_t{environment_long(b, environment::surfaces)} *
                                           environment_long(b, environment::blocks_per_track);
        // Low equal to high is valid and means one cylinder. Refusing high below low also keeps
        // the unsigned subtraction below from wrapping.
        if (per_cylinder == 0 || high < low) return impossible("has an impossible geometry");
        // With cylinders 2 to 101, 4 surfaces and 32 blocks a track, a cylinder has 128 blocks, so
        // the partition starts at block 256 and has 100 * 128 = 12800 blocks.
        const auto first = multiply(low, per_cylinder);
        const auto count = multiply(high - low + 1, per_cylinder);
        // Once this passes, first + count cannot wrap in the comparisons below.
        if (!first || !count || *count > std::numeric_limits<std::uint64_t>::max() - *first) {
            return impossible("runs past the end of the image");
        }
        // A partition past the end of the file, where the table knows no
        // smaller drive, is one of a copy cut short: the partitions before
        // the cut are whole, and only this one is lost.
        const std::uint64_t size = image_.block_count();
        // Take a partition ending at block 13056 in a file of 10000 blocks: a table stating 20000
        // keeps it as cut short, and one stating 12000 refuses it.
        if (*first + *count > size && disk_blocks_ != 0 && *first + *count > disk_blocks_) {
            return impossible("runs past the end of the disk");
        }
        p.first_block = *first;
        p.block_count = *count;
        // The start is compared first because size - first would wrap for a partition wholly past
        // the end. A start of 256 in a file of 10000 blocks leaves 9744 of 12800.
        p.blocks_in_file = *first >= size ? 0 : std::min(*count, size - *first);
        p.reserved = environment_long(b, environment::reserved);
        // With reserved below block_count, the root position worked out by read_volume_name falls
        // inside the partition.
        if (p.reserved == 0 || p.reserved >= p.block_count) return impossible("has an impossible number of reserved blocks");
        // A short environment leaves the DOS type at its default.
        p.dos_type = table_size >= environment::dos_type ? environment_long(b, environment::dos_type) : DOS0;
        if (is_readable_dos_type(p.dos_type)) {
            p.volume_name = read_volume_name(image_, p.first_block, p.block_count, p.reserved);
        }
        return p;
    }

    const block_source& image_;
    const std::string& shown_;
    // Zero means the size is unknown, either left at zero in the table or too large for 64 bits,
    // and turns off the check against the disk's end.
    std::uint64_t disk_blocks_ = 0;
};

// Builds text such as "DH0 (Work), DH1 (cut short: the file ends early)" for the messages of
// choose_partition.
std::string partition_list(std::span<const partition> partitions) {
    std::string list;
    for (const partition& p : partitions) {
        if (!list.empty()) list += ", ";
        list += io::shown_latin1(p.drive_name);
        // A partition cut short may have lost the root that names it: the
        // list says why it cannot be found by that name.
        std::string about = io::shown_latin1(p.volume_name);
        if (p.blocks_in_file < p.block_count) {
            about += std::string(about.empty() ? "" : ", ") + "cut short: the file ends early";
        }
        if (!about.empty()) list += " (" + about + ")";
    }
    return list;
}

}  // namespace

result<std::vector<partition>> read_partition_table(const block_source& image, const std::string& shown) {
    return table_reader(image, shown).read();
}

std::string read_volume_name(const block_source& blocks, std::uint64_t first_block, std::uint64_t block_count,
                             std::uint32_t reserved) {
    // The root lies midway: 2 reserved blocks of 1760 give (2 + 1760 - 1) / 2 = 880, counted from
    // the partition's start.
    const std::uint64_t root_at = first_block + (reserved + block_count - 1) / 2;
    auto b = blocks.read(root_at);
    if (!b) return {};
    const block& r = b.value();
    using namespace amiga_disk;
    // Both types, the checksum and the name's length byte must fit before the name is used, since
    // the block may hold anything on an unformatted partition.
    if (get_u32(r, header::type) != T_HEADER || get_u32(r, header::sec_type) != ST_ROOT ||
        block_checksum(r, header::checksum) != get_u32(r, header::checksum) || r[root::name] > header::MAX_NAME) {
        return {};
    }
    return stored_name(r, root::name, header::MAX_NAME);
}

namespace {

// The chosen partition, unless the file ends before it does.
result<chosen_partition> whole(std::span<const partition> partitions, chosen_partition chosen,
                               const std::string& shown) {
    // The index must come from a search of this same list; it is not checked here.
    const partition& p = partitions[chosen.index];
    if (p.blocks_in_file == p.block_count) return chosen;
    return failure{io::quoted(shown) + " ends early: partition " + io::shown_latin1(p.drive_name) + " has " +
                   std::to_string(p.block_count) + " blocks, of which " +
                   (p.blocks_in_file == 0 ? std::string("none") : "only " + std::to_string(p.blocks_in_file)) +
                   " are in the file; the image was cut short (copied or downloaded in part): copy it again whole"};
}

}  // namespace

result<chosen_partition> choose_partition(std::span<const partition> partitions, std::span<const std::string> parts,
                                          const std::string& shown) {
    const std::string name = io::quoted(shown);
    if (partitions.empty()) return failure{name + " has a partition table with no partitions"};
    if (!parts.empty()) {
        // Drive names are tried over the whole list before volume names, so a partition whose
        // drive is called Work wins over another whose volume is.
        for (auto by_volume : {false, true}) {
            std::vector<std::size_t> matches;
            for (std::size_t i = 0; i < partitions.size(); ++i) {
                const std::string& candidate = by_volume ? partitions[i].volume_name : partitions[i].drive_name;
                // Volume names may be empty when no root was read, and those must not take part in
                // the match.
                if (!candidate.empty() && amiga_disk::same_name(candidate, parts[0], true)) matches.push_back(i);
            }
            if (matches.size() == 1) return whole(partitions, {matches[0], true}, shown);
            if (matches.size() > 1) {
                std::string drives;
                for (std::size_t i : matches) {
                    drives += (drives.empty() ? "" : ", ") + io::shown_latin1(partitions[i].drive_name);
                }
                return failure{name + " has several partitions named '" + io::shown_latin1(parts[0]) + "': " + drives +
                               "; name one by its drive name"};
            }
        }
    }
    // Reached when no name matched or none was given. Passing false leaves the first part unused,
    // so the caller can still take it as a folder.
    if (partitions.size() == 1) return whole(partitions, {0, false}, shown);
    if (parts.empty()) {
        return failure{name + " has several partitions; name one after the image, as in '" + io::escaped(shown) + "/" +
                       io::shown_latin1(partitions[0].drive_name) + "': it has " + partition_list(partitions)};
    }
    return failure{name + " has no partition '" + io::shown_latin1(parts[0]) + "'; it has " +
                   partition_list(partitions)};
}

}  // namespace korvix::disk_image
