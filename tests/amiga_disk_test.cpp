// The Amiga file system over images built by the project's own formatter:
// reading every variant, writing OFS and FFS with and without INTL, the
// refusals, and every written image read back by the independent readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "amiga_disk/blocks.h"
#include "amiga_disk/volume.h"
#include "disk_readers.h"
#include "image_builder.h"

namespace {

using namespace korvix;
using namespace korvix::amiga_disk;
namespace ib = korvix::image_builder;
using bytes = std::vector<std::uint8_t>;

bytes patterned(std::size_t size, unsigned seed) {
    bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + i / 251) & 0xFF);
    return data;
}

const amiga_date NOW{16500, 754, 1234};

// An image and a volume opened on it; `written()` lays the volume's changed
// blocks over a copy of the image.
struct opened {
    bytes image;
    memory_source source;
    volume vol;

    explicit opened(bytes built, std::string shown = "Game.adf")
        : image(std::move(built)), source(image), vol(open_or_die(source, std::move(shown))) {}

    static volume open_or_die(const memory_source& source, std::string shown) {
        auto v = volume::open(source, std::move(shown));
        if (!v) throw std::runtime_error(v.error().message);
        return std::move(v.value());
    }

    bytes written() const {
        bytes out = image;
        for (const auto& [n, b] : vol.changed_blocks()) std::copy(b.begin(), b.end(), out.begin() + n * BLOCK_SIZE);
        return out;
    }
    bytes read(folder_id folder, const std::string& name) const {
        auto got = vol.read_file(folder, name, SIZE_MAX);
        EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message);
        return got.ok() ? got.value() : bytes{};
    }
};

std::uint32_t u32(const bytes& image, std::uint64_t n, std::size_t at) { return ib::get_long(image, n, at); }

// ---------------------------------------------------------------- variants

struct variant {
    const char* what;
    std::uint8_t dos_type;
    std::uint64_t blocks;
};

void PrintTo(const variant& v, std::ostream* out) { *out << v.what; }

class every_writable_variant : public ::testing::TestWithParam<variant> {};

// A save disk as players have it: the game's files in a folder, some with
// lower-case names, scattered over the disk, one long enough for extension
// blocks, three names that share one hash bucket; then a job replaces two
// files and creates two.
TEST_P(every_writable_variant, replaces_and_creates_files_that_every_reader_then_reads) {
    const variant v = GetParam();
    ib::image built(v.dos_type, v.blocks, "Zeza");
    built.scatter(7);
    const std::uint32_t saves = built.add_folder(built.root(), "Saves");
    const bytes level2 = patterned(210'000, 2), level3 = patterned(9'000, 3), other = patterned(700, 4);
    const std::uint32_t old_level2 = built.add_file(saves, "zeza_02", patterned(150'000, 9), {"level two", 0x15});
    built.add_file(saves, "ZEZA_03", level3);
    built.add_file(saves, "file_1a", other);
    built.add_file(saves, "file_24", other);
    built.add_file(built.root(), "README", other);
    opened disk(built.bytes());
    ASSERT_TRUE(disk.vol.check().ok()) << disk.vol.check().error().message;

    const std::string path[] = {"SAVES"};
    auto folder = disk.vol.find_folder(path);
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    EXPECT_EQ(folder.value(), saves);
    EXPECT_EQ(disk.read(saves, "zeza_03"), level3);

    const bytes player = patterned(2048, 5), collided = patterned(1500, 6), third = patterned(30, 7);
    const new_file job[] = {{"ZEZA_02", level2}, {"file_24", collided}, {"PLAYER", player}, {"file_5u", third}};
    auto result = disk.vol.write_files(saves, job, NOW);
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_EQ(result.value().size(), 4u);
    EXPECT_EQ(result.value()[0].stored_name, "zeza_02");
    EXPECT_TRUE(result.value()[0].replaced);
    EXPECT_EQ(result.value()[2].stored_name, "PLAYER");
    EXPECT_FALSE(result.value()[2].replaced);
    ASSERT_TRUE(disk.vol.check().ok()) << disk.vol.check().error().message;

    // The replaced file keeps its header, name, comment and protection (but
    // for the archived bit); its date and the folder's and volume's become now.
    const bytes image = disk.written();
    EXPECT_EQ(u32(image, old_level2, 0x140), 0x05u);
    EXPECT_EQ(image[old_level2 * 512 + 0x148], 9);
    EXPECT_EQ(u32(image, old_level2, 0x1A4), NOW.days);
    EXPECT_EQ(u32(image, saves, 0x1A8), NOW.minutes);
    const std::uint64_t root = disk.vol.root_block();
    EXPECT_EQ(u32(image, root, 0x1D8), NOW.days);
    EXPECT_EQ(u32(image, root, 0x1A4), 5000u) << "the root folder itself was not written into";
    EXPECT_EQ(u32(image, root, 0x1E4), 5000u) << "the creation date is the volume's identity";
    EXPECT_EQ(std::count_if(disk.vol.changed_blocks().begin(), disk.vol.changed_blocks().end(),
                            [](const auto& changed) { return changed.first < 2; }), 0);

    opened again(image);
    ASSERT_TRUE(again.vol.check().ok()) << again.vol.check().error().message;
    EXPECT_EQ(again.read(saves, "ZEZA_02"), level2);
    EXPECT_EQ(again.read(saves, "player"), player);
    EXPECT_EQ(again.read(saves, "FILE_1A"), other);
    korvix::test::expect_readers_accept(image, {{"Saves/zeza_02", level2}, {"Saves/ZEZA_03", level3},
                                                {"Saves/PLAYER", player}, {"Saves/file_1a", other},
                                                {"Saves/file_24", collided}, {"Saves/file_5u", third},
                                                {"README", other}});
}

INSTANTIATE_TEST_SUITE_P(, every_writable_variant,
                         ::testing::Values(variant{"ofs", ib::OFS, ib::DD_BLOCKS}, variant{"ffs", ib::FFS, ib::DD_BLOCKS},
                                           variant{"ofs_intl", ib::OFS_INTL, ib::DD_BLOCKS},
                                           variant{"ffs_intl", ib::FFS_INTL, ib::DD_BLOCKS},
                                           variant{"hd_ofs", ib::OFS, ib::HD_BLOCKS},
                                           variant{"hd_ffs_intl", ib::FFS_INTL, ib::HD_BLOCKS}),
                         [](const auto& info) { return std::string(info.param.what); });

// The checksum sums the block a column of bytes at a time: bytes at their
// largest test the columns' lanes for overflow, bytes at random the carries.
TEST(amiga_disk, block_checksums_make_the_longs_sum_to_zero) {
    std::uint32_t seed = 7;
    const std::function<std::uint8_t(std::size_t)> fills[] = {
        [](std::size_t) { return std::uint8_t{0xFF}; },
        [&seed](std::size_t) { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24); },
        [](std::size_t at) { return static_cast<std::uint8_t>(at % 4 == 3 ? 0xFF : 0); },
    };
    for (const auto& fill : fills) {
        block b;
        for (std::size_t at = 0; at < b.size(); ++at) b[at] = fill(at);
        set_checksum(b, 20);
        std::uint32_t sum = 0;
        for (std::size_t at = 0; at < b.size(); at += 4)
            sum += std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
        EXPECT_EQ(sum, 0u);
    }
}

TEST(amiga_disk, reads_directory_cache_disks_but_refuses_to_write_them) {
    for (std::uint8_t type : {ib::OFS_DIRCACHE, ib::FFS_DIRCACHE}) {
        ib::image built(type, ib::DD_BLOCKS);
        const std::uint32_t saves = built.add_folder(built.root(), "Saves");
        for (int i = 0; i < 30; ++i)  // more records than one cache block holds
            built.add_file(saves, "ZEZA_" + std::to_string(10 + i), patterned(100, static_cast<unsigned>(i)),
                           {"a comment of some length", 0});
        opened disk(built.bytes());
        EXPECT_TRUE(disk.vol.check().ok()) << disk.vol.check().error().message;
        EXPECT_EQ(disk.read(saves, "zeza_25"), patterned(100, 15));
        const bytes data = patterned(10, 1);
        const new_file job[] = {{"ZEZA_10", data}};
        auto refused = disk.vol.write_files(saves, job, NOW);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message,
                  "cannot write to 'Game.adf': it keeps directory caches (DOS\\" + std::to_string(type) +
                      "), which korvix does not update; copy the files to a disk without them");
        EXPECT_TRUE(disk.vol.changed_blocks().empty());
    }
}

// The international rule folds accented letters, the plain one does not;
// neither folds the multiplication and division signs.
TEST(amiga_disk, matches_names_by_the_disks_case_rule) {
    struct row {
        const char* what;
        std::uint8_t dos_type;
        std::string stored, asked;
        bool found;
    };
    const row rows[] = {
        {"ASCII case on a plain disk", ib::FFS, "zeza_03", "ZEZA_03", true},
        {"accents on a plain disk", ib::FFS, "\xE9t\xE9", "\xC9T\xC9", false},
        {"accents on an INTL disk", ib::FFS_INTL, "\xE9t\xE9", "\xC9T\xC9", true},
        {"division sign on an INTL disk", ib::FFS_INTL, "a\xF7", "A\xD7", false},
        {"accents on a DIRCACHE disk", ib::FFS_DIRCACHE, "\xFE", "\xDE", true},
    };
    for (const row& r : rows) {
        ib::image built(r.dos_type, ib::DD_BLOCKS);
        built.add_file(built.root(), r.stored, patterned(10, 1));
        opened disk(built.bytes());
        auto got = disk.vol.read_file(disk.vol.root_block(), r.asked, SIZE_MAX);
        EXPECT_EQ(got.ok(), r.found) << r.what;
        if (!r.found) {
            EXPECT_TRUE(got.error().not_found) << r.what << ": " << got.error().message;
        }
    }
}

// ---------------------------------------------------------------- folders

TEST(amiga_disk, finds_nested_folders_and_writes_into_them) {
    ib::image built(ib::FFS_INTL, ib::DD_BLOCKS);
    const std::uint32_t games = built.add_folder(built.root(), "Games");
    const std::uint32_t zeza = built.add_folder(games, "Zeza");
    built.add_file(games, "Notes", patterned(10, 1));
    opened disk(built.bytes());

    const std::vector<std::string> found{"games", "ZEZA"}, missing{"Games", "Other"}, through_file{"Games", "notes"};
    ASSERT_TRUE(disk.vol.find_folder(found).ok()) << disk.vol.find_folder(found).error().message;
    EXPECT_EQ(disk.vol.find_folder(found).value(), zeza);
    auto lost = disk.vol.find_folder(missing);
    ASSERT_FALSE(lost.ok());
    EXPECT_TRUE(lost.error().not_found);
    EXPECT_EQ(lost.error().message, "cannot find folder 'Game.adf/Games/Other' on the disk");
    auto not_folder = disk.vol.find_folder(through_file);
    ASSERT_FALSE(not_folder.ok());
    EXPECT_EQ(not_folder.error().message, "'Game.adf/Games/Notes' is a file, not a folder");

    // Two jobs on one volume: the second replaces what the first created.
    const bytes long_one = patterned(5000, 1), short_one = patterned(800, 2);
    const new_file first[] = {{"ZEZA_03", long_one}}, second[] = {{"zeza_03", short_one}};
    ASSERT_TRUE(disk.vol.write_files(zeza, first, NOW).ok());
    auto again = disk.vol.write_files(zeza, second, amiga_date{NOW.days + 1, 0, 0});
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again.value()[0].stored_name, "ZEZA_03");
    ASSERT_TRUE(disk.vol.check().ok()) << disk.vol.check().error().message;
    const bytes image = disk.written();
    EXPECT_EQ(u32(image, zeza, 0x1A4), NOW.days + 1);
    EXPECT_EQ(u32(image, games, 0x1A4), 5000u) << "only the file's own folder changes date";
    korvix::test::expect_readers_accept(image, {{"Games/Zeza/ZEZA_03", patterned(800, 2)},
                                                {"Games/Notes", patterned(10, 1)}});
}

// ---------------------------------------------------------------- blocks

// AmigaDOS takes blocks from the root upwards, then from block 2 up to the
// root; extension blocks come when the data reaches them.
TEST(amiga_disk, allocates_blocks_as_amigados_does) {
    ib::image empty(ib::FFS, ib::DD_BLOCKS);
    opened disk(empty.bytes());
    const bytes data = patterned(73 * 512, 1);
    const new_file job[] = {{"LONG", data}};
    ASSERT_TRUE(disk.vol.write_files(disk.vol.root_block(), job, NOW).ok());
    const bytes image = disk.written();
    EXPECT_EQ(u32(image, 880, 0x18 + 4 * 0), 0u);
    EXPECT_EQ(u32(image, 882, 0x10), 883u) << "header at 882, the first data block next";
    EXPECT_EQ(u32(image, 882, 0x1F8), 955u) << "72 data blocks, then the extension block";
    EXPECT_EQ(u32(image, 955, 0x134), 956u);

    // The upper half full: the next file starts at block 2.
    ib::image full_above(ib::FFS, ib::DD_BLOCKS);
    full_above.add_file(full_above.root(), "FILLER", patterned((1760 - 882 - 13) * 512, 2));
    opened low(full_above.bytes());
    const bytes data_small = patterned(600, 3);
    const new_file small[] = {{"SMALL", data_small}};
    ASSERT_TRUE(low.vol.write_files(low.vol.root_block(), small, NOW).ok());
    EXPECT_EQ(low.vol.changed_blocks().count(2), 1u);
    EXPECT_EQ(low.vol.changed_blocks().count(3), 1u);
    EXPECT_EQ(low.vol.changed_blocks().count(4), 1u);
    EXPECT_TRUE(low.vol.check().ok()) << low.vol.check().error().message;
}

// Room is counted before anything changes, blocks a replaced file frees
// included.
TEST(amiga_disk, counts_the_room_first) {
    ib::image built(ib::OFS, ib::DD_BLOCKS);
    built.add_file(built.root(), "ZEZA_02", patterned(400 * 488, 1));
    built.add_file(built.root(), "FILLER", patterned(1183 * 488, 2));  // 1199 blocks with its extensions
    const bytes image = built.bytes();
    ASSERT_EQ(built.free_blocks(), 150u);
    struct row {
        const char* what;
        std::string name;
        std::size_t size;
        const char* refusal;  // nullptr: it fits
    };
    const row rows[] = {
        {"a new file of 597 data blocks, 8 extension blocks and a header", "NEW", 597 * 488,
         "no room on 'Game.adf': needs 606 blocks, has 150 free"},
        {"a replacement that takes every free block and all it frees", "zeza_02", 548 * 488, nullptr},
        {"a replacement one block too large", "ZEZA_02", 549 * 488,
         "no room on 'Game.adf': needs 556 blocks, has 555 (150 free now and 405 freed by replacing the old files)"},
    };
    for (const row& r : rows) {
        opened disk(image);
        const bytes data = patterned(r.size, 3);
        const new_file job[] = {{r.name, data}};
        auto got = disk.vol.write_files(disk.vol.root_block(), job, NOW);
        if (r.refusal == nullptr) {
            ASSERT_TRUE(got.ok()) << r.what << ": " << got.error().message;
            EXPECT_TRUE(disk.vol.check().ok()) << r.what;
            EXPECT_EQ(disk.read(disk.vol.root_block(), r.name), data);
        } else {
            ASSERT_FALSE(got.ok()) << r.what;
            EXPECT_EQ(got.error().message, r.refusal) << r.what;
            EXPECT_TRUE(disk.vol.changed_blocks().empty()) << r.what;
        }
    }
}

// A damaged map that already marks a replaced file's blocks free must not
// count them twice.
TEST(amiga_disk, counts_blocks_a_damaged_map_marks_free_once) {
    ib::image full(ib::FFS, ib::DD_BLOCKS);
    full.add_file(full.root(), "ZEZA_02", patterned(400 * 512, 1));  // blocks 882 to 1287
    full.add_file(full.root(), "FILLER", patterned(1331 * 512, 2));  // 1331 data and 18 extension blocks
    ASSERT_EQ(full.free_blocks(), 0u);
    bytes image = full.bytes();
    for (std::uint64_t b = 883; b <= 1287; ++b) {
        const std::size_t at = 4 + 4 * ((b - 2) / 32);
        ib::set_long(image, 881, at, ib::get_long(image, 881, at) | 1u << ((b - 2) % 32), 0);
    }
    opened disk(image);
    const bytes data = patterned(700 * 512, 3);
    const new_file job[] = {{"ZEZA_02", data}};
    auto got = disk.vol.write_files(disk.vol.root_block(), job, NOW);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "no room on 'Game.adf': needs 709 blocks, has 405 free");
}

// On a volume of several bitmap blocks a job reads them from the root's
// onwards until they hold the room it needs: here the last free blocks lie
// just below the root, found after every other bitmap block is read, and a
// job one block too large is told the volume's whole free count.
TEST(amiga_disk, the_room_is_found_below_the_root_after_every_other_bitmap_block) {
    ib::image built(ib::FFS, 30'000, "Work");  // 8 bitmap blocks, the root in the fourth
    built.fill(built.root(), "FILLER", 20);
    ASSERT_EQ(built.free_blocks(), 20u);
    const bytes image = built.bytes();
    for (const auto& [size, refusal] : {std::pair<std::size_t, const char*>{19 * 512, nullptr},
                                        {20 * 512, "no room on 'Work.hdf': needs 21 blocks, has 20 free"}}) {
        opened disk(image, "Work.hdf");
        const bytes data = patterned(size, 4);
        const new_file job[] = {{"NEW", data}};
        auto got = disk.vol.write_files(disk.vol.root_block(), job, NOW);
        if (refusal == nullptr) {
            ASSERT_TRUE(got.ok()) << got.error().message;
            EXPECT_TRUE(disk.vol.check().ok()) << disk.vol.check().error().message;
            EXPECT_EQ(disk.vol.free_blocks().value(), 0u);
            EXPECT_EQ(opened(disk.written(), "Work.hdf").read(disk.vol.root_block(), "NEW"), data);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message, refusal);
        }
    }
}

// A partition over 25 x 4064 blocks needs bitmap extension blocks; a long
// file written from the root upwards runs into the blocks they map.
TEST(amiga_disk, writes_a_large_partition_with_bitmap_extension_blocks) {
    const std::uint64_t blocks = 122'880;  // 60 MB
    ib::image built(ib::FFS, blocks, "Work");
    const std::uint32_t games = built.add_folder(built.root(), "Games");
    built.add_file(games, "README", patterned(3000, 1));
    opened disk(built.bytes(), "Work.hdf/DH0");
    ASSERT_NE(u32(disk.image, disk.vol.root_block(), 0x1A0), 0u);
    ASSERT_TRUE(disk.vol.check().ok()) << disk.vol.check().error().message;
    const bytes big = patterned(24 << 20, 2);
    const new_file job[] = {{"BIG", big}};
    ASSERT_TRUE(disk.vol.write_files(games, job, NOW).ok());
    ASSERT_TRUE(disk.vol.check().ok()) << disk.vol.check().error().message;
    const std::uint64_t before = disk.vol.free_blocks().value();
    opened again(disk.written(), "Work.hdf/DH0");
    EXPECT_EQ(again.vol.free_blocks().value(), before);
    EXPECT_EQ(again.read(games, "big"), big);
    korvix::test::expect_readers_accept(disk.written(), {{"Games/BIG", big}, {"Games/README", patterned(3000, 1)}});
}

// Remembers each block read, as the file of a hard-disk image is read.
class counting_source final : public block_source {
public:
    explicit counting_source(std::span<const std::uint8_t> bytes) : inner_(bytes) {}
    std::uint64_t block_count() const override { return inner_.block_count(); }
    result<block> read(std::uint64_t n) const override {
        read_.insert(n);
        return inner_.read(n);
    }
    const std::set<std::uint64_t>& blocks_read() const { return read_; }

private:
    memory_source inner_;
    mutable std::set<std::uint64_t> read_;
};

// The data blocks of a built file: its header's pointers and its extensions'.
std::set<std::uint64_t> data_blocks_of(const bytes& image, std::uint32_t header) {
    std::set<std::uint64_t> data;
    for (std::uint64_t table = header; table != 0; table = u32(image, table, 0x1F8))
        for (std::uint32_t k = 0; k < u32(image, table, 0x08); ++k) data.insert(u32(image, table, 0x134 - 4 * k));
    return data;
}

// A job on a large partition reads the metadata it walks and the files it
// replaces, never the data of the files it leaves alone, not even for the
// check afterwards: those would make a job on a hard-disk image read all of it.
TEST(amiga_disk, a_job_and_its_check_read_no_data_of_other_files) {
    for (const std::uint8_t type : {ib::OFS, ib::FFS}) {
        SCOPED_TRACE(type == ib::OFS ? "OFS" : "FFS");
        ib::image built(type, 60'000, "Work");
        const std::uint32_t filler = built.add_file(built.root(), "Filler", patterned(20 << 20, 3));
        const std::uint32_t games = built.add_folder(built.root(), "Games");
        built.add_file(games, "ZEZA_03", patterned(2048, 1));
        const bytes image = built.bytes();
        counting_source source(image);
        auto vol = volume::open(source, "Work.hdf");
        ASSERT_TRUE(vol.ok()) << vol.error().message;
        ASSERT_EQ(vol.value().read_file(games, "ZEZA_03", SIZE_MAX).value(), patterned(2048, 1));
        const bytes player = patterned(2048, 9), level = patterned(2048, 10);
        const new_file job[] = {{"ZEZA_03", player}, {"ZEZA_01", level}};
        ASSERT_TRUE(vol.value().write_files(games, job, NOW).ok());
        ASSERT_TRUE(vol.value().check().ok()) << vol.value().check().error().message;

        const std::set<std::uint64_t> untouched = data_blocks_of(image, filler);
        std::size_t read_of_filler = 0;
        for (std::uint64_t n : source.blocks_read()) read_of_filler += untouched.count(n);
        EXPECT_EQ(read_of_filler, 0u);
        EXPECT_LT(source.blocks_read().size(), image.size() / BLOCK_SIZE / 50);
    }
}

// Numbers in chunks met out of order, at the edges of words and chunks and at
// the top of what a volume can number, walk in ascending order.
TEST(block_bits, holds_numbers_anywhere_and_walks_them_in_order) {
    const std::vector<std::uint64_t> numbers{0xFFFFFFFFull, 4096, 0, 63, 64, 4095, 9'000'000, 65};
    block_bits set;
    for (std::uint64_t n : numbers) EXPECT_TRUE(set.insert(n)) << n;
    EXPECT_FALSE(set.insert(4096));
    set.erase(65);
    set.erase(66);  // not held: nothing changes
    std::vector<std::uint64_t> expected{0, 63, 64, 4095, 4096, 9'000'000, 0xFFFFFFFFull};
    EXPECT_EQ(set.sorted(), expected);
    EXPECT_EQ(set.size(), expected.size());
    EXPECT_FALSE(set.contains(65));
    EXPECT_FALSE(set.contains(4097));
    const block_bits copy = set;
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(copy.sorted(), expected);
}

// ---------------------------------------------------------------- refusals

// Every refusal comes before any block changes, names the image, and says
// what is wrong or what to do.
TEST(amiga_disk, refuses_damaged_and_unwritable_disks) {
    struct row {
        const char* what;
        std::function<void(ib::image&, bytes&, std::uint32_t file)> damage;
        const char* open_refusal;   // the volume does not open
        const char* write_refusal;  // it opens, but writing FILE is refused
    };
    const row rows[] = {
        {"a bad checksum in the root", [](ib::image&, bytes& b, std::uint32_t) { ib::break_checksum(b, 880); },
         "damaged root block 880 in 'Game.adf': bad checksum", nullptr},
        {"a bad checksum in a file header",
         [](ib::image&, bytes& b, std::uint32_t file) { ib::break_checksum(b, file); }, nullptr,
         "damaged header block 882 in 'Game.adf': bad checksum"},
        {"a hash chain that points at itself",
         [](ib::image&, bytes& b, std::uint32_t file) { ib::set_long(b, file, 0x1F0, file, 20); }, nullptr,
         "damaged header block 882 in 'Game.adf': its hash chain loops back to block 882"},
        {"a truncated image", [](ib::image&, bytes& b, std::uint32_t) { b.resize(b.size() - 512 * 700); },
         "damaged root block 530 in 'Game.adf': its type is 0, not 2", nullptr},
        {"a bitmap marked invalid", [](ib::image&, bytes& b, std::uint32_t) { ib::set_long(b, 880, 0x138, 0, 20); },
         nullptr,
         "cannot write to 'Game.adf': its bitmap is marked invalid; let the Amiga validate the disk (insert it, "
         "wait until the drive stops), then run korvix again"},
        {"a damaged bitmap block", [](ib::image&, bytes& b, std::uint32_t) { ib::break_checksum(b, 881); }, nullptr,
         "cannot write to 'Game.adf': damaged bitmap block 881 in 'Game.adf': bad checksum"},
        {"a long-name disk", [](ib::image&, bytes& b, std::uint32_t) { b[3] = 7; },
         "'Game.adf' uses the long-name file system DOS\\7, which korvix does not support", nullptr},
        {"a disk of another file system", [](ib::image&, bytes& b, std::uint32_t) { b[0] = 'P'; },
         "'Game.adf' holds no Amiga file system: its boot block does not start with DOS", nullptr},
        {"a target that is a hard link",
         [](ib::image& i, bytes& b, std::uint32_t) {
             const std::uint32_t real = i.add_file(i.root(), "REAL", patterned(10, 1));
             i.add_hard_link(i.root(), "ZEZA_04", real);
             b = i.bytes();
         },
         nullptr, "cannot write 'Game.adf/ZEZA_04': it is a hard link to a file; replace the link with a copy of the file first"},
        {"a target with links to it",
         [](ib::image& i, bytes& b, std::uint32_t file) {
             i.add_hard_link(i.root(), "OTHER", file);
             b = i.bytes();
         },
         nullptr, "cannot write 'Game.adf/ZEZA_03': other entries are hard links to it; delete the links first"},
        {"a folder in the file's place",
         [](ib::image& i, bytes& b, std::uint32_t) {
             i.add_folder(i.root(), "zeza_04");
             b = i.bytes();
         },
         nullptr, "cannot write 'Game.adf/zeza_04': a folder of that name stands in its place; rename it first"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ib::image built(ib::FFS, ib::DD_BLOCKS);
        const std::uint32_t file = built.add_file(built.root(), "ZEZA_03", patterned(3000, 1));
        ASSERT_EQ(file, 882u);
        bytes image = built.bytes();
        r.damage(built, image, file);
        memory_source source(image);
        auto v = volume::open(source, "Game.adf");
        if (r.open_refusal != nullptr) {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error().message, r.open_refusal);
            continue;
        }
        ASSERT_TRUE(v.ok()) << v.error().message;
        const std::string target = std::string(r.write_refusal).find("ZEZA_04") != std::string::npos ? "ZEZA_04"
                                   : std::string(r.write_refusal).find("zeza_04") != std::string::npos ? "ZEZA_04"
                                                                                                       : "ZEZA_03";
        const bytes data = patterned(100, 2);
        const new_file job[] = {{target, data}};
        auto refused = v.value().write_files(v.value().root_block(), job, NOW);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, r.write_refusal);
        EXPECT_TRUE(v.value().changed_blocks().empty());
    }
}

// The root stands in the middle of the volume, rounded up: on a partition of
// an odd number of blocks, a refusal about the root names that block.
TEST(amiga_disk, a_root_without_enough_bitmap_blocks_is_named_on_volumes_of_odd_size) {
    ib::image built(ib::FFS, 1761, "Odd");
    bytes image = built.bytes();
    ib::set_long(image, 881, 0x13C, 0, 20);  // the root's first bitmap pointer
    memory_source source(image);
    auto v = volume::open(source, "Odd.hdf");
    ASSERT_TRUE(v.ok()) << v.error().message;
    ASSERT_EQ(v.value().root_block(), 881u);
    const bytes data = patterned(100, 2);
    const new_file job[] = {{"ZEZA_03", data}};
    auto refused = v.value().write_files(v.value().root_block(), job, NOW);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "cannot write to 'Odd.hdf': damaged root block 881 in 'Odd.hdf': it names 0 bitmap blocks, 1 needed");
}

// Damage on the way to a file is an error naming the block; a missing file
// is a failure the caller can tell apart.
TEST(amiga_disk, reading_refuses_damaged_chains) {
    ib::image built(ib::OFS, ib::DD_BLOCKS);
    const std::uint32_t file = built.add_file(built.root(), "ZEZA_02", patterned(200 * 488, 1));
    const bytes clean = built.bytes();
    const std::uint32_t ext = u32(clean, file, 0x1F8), data5 = u32(clean, file, 0x134 - 4 * 5);
    struct row {
        const char* what;
        std::function<void(bytes&)> damage;
        const char* refusal;
    };
    const row rows[] = {
        {"an extension block that loops to itself", [&](bytes& b) { ib::set_long(b, ext, 0x1F8, ext, 20); },
         "damaged file extension block 955 in 'Game.adf': it names block 955 again"},
        {"an extension block of another file", [&](bytes& b) { ib::set_long(b, ext, 0x1F4, 900, 20); },
         "damaged file extension block 955 in 'Game.adf': it names block 900 as its file, not 882"},
        {"a data pointer past the end", [&](bytes& b) { ib::set_long(b, file, 0x134 - 4 * 5, 5000, 20); },
         "damaged header block 882 in 'Game.adf': it names block 5000, outside the volume"},
        {"a data block named twice", [&](bytes& b) { ib::set_long(b, file, 0x134 - 4 * 6, data5, 20); },
         "damaged header block 882 in 'Game.adf': block 888 stands twice in the file"},
        {"an OFS data block out of sequence", [&](bytes& b) { ib::set_long(b, data5, 0x08, 9, 20); },
         "damaged data block 888 in 'Game.adf': its sequence number is 9, not 6"},
        {"an OFS data chain that disagrees with the table", [&](bytes& b) { ib::set_long(b, data5, 0x10, 1000, 20); },
         "damaged data block 888 in 'Game.adf': it names block 1000 as the next, not 889"},
        {"a size the volume cannot hold", [&](bytes& b) { ib::set_long(b, file, 0x144, 0xFFFFFFF0, 20); },
         "damaged header block 882 in 'Game.adf': its size of 4294967280 bytes exceeds the volume"},
    };
    for (const row& r : rows) {
        bytes image = clean;
        r.damage(image);
        opened disk(image);
        auto got = disk.vol.read_file(disk.vol.root_block(), "zeza_02", SIZE_MAX);
        ASSERT_FALSE(got.ok()) << r.what;
        EXPECT_EQ(got.error().message, r.refusal) << r.what;
        EXPECT_FALSE(disk.vol.check().ok()) << r.what;
    }
    opened disk(clean);
    auto missing = disk.vol.read_file(disk.vol.root_block(), "ZEZA_09", SIZE_MAX);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().not_found);
    EXPECT_EQ(missing.error().message, "cannot find file 'Game.adf/ZEZA_09' on the disk");
    auto first = disk.vol.read_file(disk.vol.root_block(), "ZEZA_02", 1000);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), patterned(1000, 1)) << "at most max_size bytes, from the start";
}

// The check is the last word before a commit: it must see what the readers
// do not (the bitmap, bucket placement, parents).
TEST(amiga_disk, the_check_finds_inconsistent_volumes) {
    ib::image built(ib::FFS, ib::DD_BLOCKS);
    const std::uint32_t file = built.add_file(built.root(), "ZEZA_03", patterned(3000, 1));
    const std::uint32_t folder = built.add_folder(built.root(), "Saves");
    const bytes clean = built.bytes();
    struct row {
        const char* what;
        std::function<void(bytes&)> damage;
        const char* finding;
    };
    const row rows[] = {
        {"a used block marked free", [&](bytes& b) { ib::set_long(b, 881, 4 + 4 * 27, 0xFFFFFFFF, 0); },
         "'Game.adf' fails the check: block 880 is in use but marked free"},
        {"a free block marked used", [&](bytes& b) { ib::set_long(b, 881, 4, 0xFFFFFFFE, 0); },
         "'Game.adf' fails the check: block 2 is marked in use but belongs to no file"},
        {"an entry whose parent is another folder", [&](bytes& b) { ib::set_long(b, file, 0x1F4, folder, 20); },
         "'Game.adf' fails the check: 'ZEZA_03' names block 889 as its folder, not 880"},
        {"an entry in the wrong bucket",
         [&](bytes& b) {
             b[file * 512 + 0x1B1] = 'X';  // renamed without moving
             ib::set_long(b, file, 0x1FC, ib::get_long(b, file, 0x1FC), 20);
         },
         "'Game.adf' fails the check: 'XEZA_03' stands in the wrong hash bucket (23, not 29)"},
    };
    for (const row& r : rows) {
        bytes image = clean;
        r.damage(image);
        opened disk(image);
        auto found = disk.vol.check();
        ASSERT_FALSE(found.ok()) << r.what;
        EXPECT_EQ(found.error().message, r.finding) << r.what;
    }
}

TEST(amiga_disk, dates_count_from_1978_in_local_time) {
    struct row {
        std::int64_t seconds;
        amiga_date date;
    };
    const row rows[] = {{252460800, {0, 0, 0}}, {252460800 + 86400 + 3723, {1, 62, 150}}, {0, {0, 0, 0}}};
    for (const row& r : rows) {
        const amiga_date d = amiga_date_from_seconds(r.seconds);
        EXPECT_EQ(d.days, r.date.days);
        EXPECT_EQ(d.minutes, r.date.minutes);
        EXPECT_EQ(d.ticks, r.date.ticks);
    }
}

}  // namespace

// ---------------------------------------------------------------- reads and writes that do not grow with the volume

namespace {

// Counts the reads a volume asks of its source.
class read_counting_source final : public block_source {
public:
    explicit read_counting_source(const block_source& base) : base_(base) {}
    std::uint64_t block_count() const override { return base_.block_count(); }
    result<block> read(std::uint64_t n) const override {
        ++reads;
        ++blocks;
        return base_.read(n);
    }
    result<std::vector<block>> read_run(std::uint64_t first, std::uint64_t count) const override {
        ++reads;
        blocks += count;
        return base_.read_run(first, count);
    }
    mutable std::uint64_t reads = 0, blocks = 0;

private:
    const block_source& base_;
};

constexpr std::size_t LEVEL_LIST_SIZE = 208'348, LEVEL_LIST_FROM = 205'240;

bool free_in_map(const bytes& image, std::uint64_t root, std::uint64_t b) {
    const std::uint32_t page = u32(image, root, 0x13C + 4 * ((b - 2) / 4064));
    const std::uint64_t bit = (b - 2) % 4064;
    return (u32(image, page, 4 + 4 * (bit / 32)) >> (bit % 32) & 1) != 0;
}

// Sets block b's bit in the image's bitmap: free, or in use.
void mark(bytes& image, std::uint64_t root, std::uint64_t b, bool free) {
    const std::uint32_t page = u32(image, root, 0x13C + 4 * ((b - 2) / 4064));
    const std::uint64_t bit = (b - 2) % 4064;
    const std::size_t at = 4 + 4 * (bit / 32);
    const std::uint32_t mask = 1u << (bit % 32);
    ib::set_long(image, page, at, free ? u32(image, page, at) | mask : u32(image, page, at) & ~mask, 0);
}

// A level list with its last 3108 bytes (the level names) changed.
bytes patched_level_list() {
    bytes data = patterned(LEVEL_LIST_SIZE, 2);
    for (std::size_t i = LEVEL_LIST_FROM; i < LEVEL_LIST_SIZE; ++i) data[i] ^= 0x5A;
    return data;
}

}  // namespace

// A file rewritten at its old size keeps every block, and only the blocks
// whose bytes change are written: besides the header, its folder and the
// root, the data blocks that hold bytes 205240 to 208347; the bitmap stays.
// On a floppy the whole check runs, on a larger volume the local one.
TEST(amiga_disk, a_file_rewritten_at_its_size_is_patched_in_its_own_blocks) {
    const variant rows[] = {{"FFS floppy", ib::FFS, ib::DD_BLOCKS}, {"OFS floppy", ib::OFS, ib::DD_BLOCKS},
                            {"FFS partition", ib::FFS, 20'000}, {"OFS INTL partition", ib::OFS_INTL, 20'000}};
    for (const variant& v : rows) {
        SCOPED_TRACE(v.what);
        ib::image built(v.dos_type, v.blocks);
        const std::uint32_t saves = built.add_folder(built.root(), "Saves");
        built.add_file(saves, "ZEZA_02", patterned(LEVEL_LIST_SIZE, 2));
        built.add_file(saves, "ZEZA_03", patterned(2048, 3));
        opened disk(built.bytes());
        const bytes level_list = patched_level_list();
        const new_file job[] = {{"ZEZA_02", level_list}};
        auto written = disk.vol.write_files(saves, job, NOW);
        ASSERT_TRUE(written.ok()) << written.error().message;
        const std::size_t per = (v.dos_type & 1) != 0 ? 512 : 488;
        const std::size_t data_blocks = (LEVEL_LIST_SIZE - 1) / per - LEVEL_LIST_FROM / per + 1;
        EXPECT_EQ(disk.vol.changed_blocks().size(), 3 + data_blocks);
        for (const auto& [n, b] : disk.vol.changed_blocks())
            EXPECT_TRUE(n == saves || n == disk.vol.root_block() || !free_in_map(disk.image, disk.vol.root_block(), n))
                << "block " << n << " was taken anew";
        EXPECT_TRUE(disk.vol.check_before().ok());
        auto checked = disk.vol.check_changes();
        EXPECT_TRUE(checked.ok()) << checked.error().message;
        opened again(disk.written());
        EXPECT_TRUE(again.vol.check().ok()) << again.vol.check().error().message;
        EXPECT_EQ(again.read(saves, "ZEZA_02"), level_list);
    }
}

// The blocks a job reads stay the same however large the volume: the
// folder, its files and the bitmap blocks that map them and the blocks it
// takes. The rest of the bitmap (one block per 4064 blocks of the volume)
// is not read.
TEST(amiga_disk, a_job_reads_what_it_touches_whatever_the_volumes_size) {
    struct reads {
        std::uint64_t calls, blocks;
    };
    auto job = [](std::uint64_t size) {
        ib::image built(ib::FFS, size);
        built.add_file(built.root(), "Big", patterned(300'000, 8));
        const std::uint32_t saves = built.add_folder(built.root(), "Saves");
        built.add_file(saves, "ZEZA_02", patterned(LEVEL_LIST_SIZE, 2));
        built.add_file(saves, "ZEZA_03", patterned(2048, 3));
        built.add_file(saves, "ZEZA_10", patterned(2048, 4));
        const bytes image = built.bytes();
        memory_source memory(image);
        read_counting_source counted(memory);
        auto vol = volume::open(counted, "Work.hdf/DH0");
        EXPECT_TRUE(vol.ok());
        const std::string path[] = {"Saves"};
        auto folder = vol.value().find_folder(path);
        EXPECT_TRUE(folder.ok());
        const bytes level_list = patched_level_list(), player = patterned(2048, 9), grown = patterned(5000, 5);
        const new_file files[] = {{"ZEZA_02", level_list}, {"ZEZA_03", player}, {"ZEZA_10", grown},
                                  {"ZEZA_11", player}};
        auto written = vol.value().write_files(folder.value(), files, NOW);
        EXPECT_TRUE(written.ok()) << written.error().message;
        EXPECT_TRUE(vol.value().check_before().ok());
        auto checked = vol.value().check_changes();
        EXPECT_TRUE(checked.ok()) << checked.error().message;
        return reads{counted.reads, counted.blocks};
    };
    // Sizes whose roots stand at the same place in their bitmap blocks, so
    // that the job's blocks fall into as many bitmap blocks on both.
    const reads small = job(20'000), large = job(76'896);
    EXPECT_EQ(small.calls, large.calls);
    EXPECT_EQ(large.blocks, small.blocks);
}

// Before a job changes a larger volume, what it touches must already be
// sound: a fault there is damage korvix did not make, told as such; a fault
// in a folder the job does not touch is not read at all. After the job, a
// block it took must have been free.
TEST(amiga_disk, the_local_checks_tell_old_damage_from_a_faulty_change) {
    ib::image built(ib::FFS, 20'000);
    const std::uint32_t other = built.add_folder(built.root(), "Other");
    const std::uint32_t elsewhere = built.add_file(other, "Notes", patterned(3000, 6));
    const std::uint32_t saves = built.add_folder(built.root(), "Saves");
    const std::uint32_t player = built.add_file(saves, "ZEZA_03", patterned(2048, 3));
    const std::uint32_t level = built.add_file(saves, "ZEZA_10", patterned(2048, 4));
    const bytes clean = built.bytes();
    const std::uint64_t root = (2 + 20'000 - 1) / 2;
    const std::uint32_t player_data = u32(clean, player, 0x10);
    const auto number = [](const char* text, std::uint64_t n) { return text + std::to_string(n); };
    struct row {
        const char* what;
        std::function<void(bytes&)> damage;
        std::string finding;  // how the message starts; empty when the job goes through
    };
    const row rows[] = {
        {"a block of the replaced file marked free", [&](bytes& b) { mark(b, root, player_data, true); },
         number("block ", player_data) + " is in use but marked free"},
        {"two files of the folder sharing a block",
         [&](bytes& b) {
             ib::set_long(b, level, 0x134, player_data, 20);
             ib::set_long(b, level, 0x10, player_data, 20);
         },
         number("block ", player_data) + " is used twice"},
        {"a file of the folder naming another folder", [&](bytes& b) { ib::set_long(b, level, 0x1F4, other, 20); },
         number("'ZEZA_10' names block ", other) + " as its folder"},
        {"damage in a folder the job does not touch", [&](bytes& b) { ib::break_checksum(b, elsewhere); }, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes image = clean;
        r.damage(image);
        opened disk(image, "Work.hdf/DH0");
        const bytes data = patterned(2048, 7);
        const new_file job[] = {{"ZEZA_03", data}};
        ASSERT_TRUE(disk.vol.write_files(saves, job, NOW).ok());
        auto before = disk.vol.check_before();
        if (r.finding.empty()) {
            EXPECT_TRUE(before.ok()) << before.error().message;
            EXPECT_TRUE(disk.vol.check_changes().ok());
            continue;
        }
        ASSERT_FALSE(before.ok());
        EXPECT_EQ(before.error().message.rfind(r.finding, 0), 0u) << before.error().message;
    }

    // The job's new file takes the first free block past the root; had that
    // block been in use, the change is at fault, and check_changes says so.
    memory_source memory(clean);
    layered_source layers(memory);
    auto vol = volume::open(layers, "Work.hdf/DH0");
    ASSERT_TRUE(vol.ok());
    const bytes data = patterned(100, 7);
    const new_file job[] = {{"ZEZA_11", data}};
    ASSERT_TRUE(vol.value().write_files(saves, job, NOW).ok());
    ASSERT_TRUE(vol.value().check_changes().ok());
    std::uint64_t taken = 0;
    for (const auto& [n, b] : vol.value().changed_blocks())
        if (n != root && n != saves && free_in_map(clean, root, n)) taken = std::max<std::uint64_t>(taken, n);
    ASSERT_NE(taken, 0u);
    bytes in_use = clean;
    mark(in_use, root, taken, false);
    const std::uint32_t page = u32(clean, root, 0x13C + 4 * ((taken - 2) / 4064));
    block laid{};
    std::copy_n(in_use.begin() + page * 512, 512, laid.begin());
    layers.lay({{page, laid}});
    auto found = vol.value().check_changes();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, "'Work.hdf/DH0' fails the check: block " + std::to_string(taken) +
                                         " was taken, though it was marked in use");
}

// Each lay wins over the blocks laid before it, whichever of the two holds
// more blocks (the larger map's nodes are kept, the smaller's moved in).
TEST(layered_source, blocks_laid_later_win_over_earlier_ones) {
    const bytes image(8 * 512, 0);
    const auto filled = [](std::uint8_t value) {
        block b{};
        b.fill(value);
        return b;
    };
    struct laying {
        std::map<std::uint64_t, block> first, second;
    };
    const laying cases[] = {
        {{{1, filled(1)}}, {{1, filled(2)}, {2, filled(2)}, {3, filled(2)}}},
        {{{1, filled(1)}, {2, filled(1)}, {3, filled(1)}}, {{2, filled(2)}}},
        {{{1, filled(1)}, {4, filled(1)}}, {{2, filled(2)}, {4, filled(2)}}},
    };
    for (const laying& c : cases) {
        memory_source memory(image);
        layered_source layers(memory);
        layers.lay(c.first);
        layers.lay(c.second);
        for (std::uint64_t n = 0; n < 8; ++n) {
            const std::uint8_t expected = c.second.count(n) ? 2 : c.first.count(n) ? 1 : 0;
            auto got = layers.read(n);
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(got.value(), filled(expected)) << "block " << n;
        }
        std::map<std::uint64_t, block> all = c.second;
        all.insert(c.first.begin(), c.first.end());
        EXPECT_EQ(layers.laid().size(), all.size());
    }
}
