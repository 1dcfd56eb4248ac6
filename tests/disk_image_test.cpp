// Recognising disk images, packed floppies, partition tables, and what the
// commit of an image leaves on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "floppy/gzip.h"
#include "places/image.h"
#include "floppy/overlays.h"
#include "hdf_builder.h"
#include "same_bytes.h"

namespace korvix::disk_image {
namespace {

namespace fs = std::filesystem;
using test::build_hdf;
using test::dos_type;
using test::hdf_partition;
using test::partition_stub;
using test::same_bytes;
using bytes = std::vector<std::uint8_t>;

bytes read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    return bytes(s.begin(), s.end());
}

// An existing file is truncated first, so no tail of longer old content stays. The parent folder
// has to exist already.
void write_all(const fs::path& file, const bytes& data) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// size must be at least start.size(), as the copy is not bounded; the rest stays zero. start is a
// std::string so that a beginning such as DOS followed by a zero byte can carry its length.
bytes with_start(std::size_t size, const std::string& start) {
    bytes data(size);
    std::copy(start.begin(), start.end(), data.begin());
    return data;
}

amiga_disk::block filled(std::uint8_t value) {
    amiga_disk::block b;
    b.fill(value);
    return b;
}

bytes block_of(const bytes& image, std::size_t n) {
    return bytes(image.begin() + static_cast<std::ptrdiff_t>(n * 512),
                 image.begin() + static_cast<std::ptrdiff_t>((n + 1) * 512));
}

// A success becomes the text "no error", so one EXPECT_EQ on the message also fails, readably,
// when a refusal was expected and none came.
std::string error_of(const auto& result) { return result ? std::string("no error") : result.error().message; }

// ---- recognition

TEST(recognise_image, kinds_by_content) {
    // 128 blocks with the mark in block 3, so the search has to look beyond block 0.
    bytes hdf(64 * 1024);
    std::copy_n("RDSK", 4, hdf.begin() + 3 * 512);
    // head is the beginning of the file and size its full length, given apart. The gzip and
    // extended sizes, 100 and 2000000, are not multiples of 512, so these kinds have to be
    // recognised before the size is judged. DOS\0 needs its length spelled out, or the zero byte
    // would be lost.
    const struct {
        const char* what;
        bytes head;
        std::uint64_t size;
        image_kind kind;
    } cases[] = {
        {"DD floppy", with_start(8192, std::string("DOS\0", 4)), DD_FLOPPY_SIZE, image_kind::floppy},
        {"HD floppy of the directory-cache kind", with_start(8192, "DOS\x05"), HD_FLOPPY_SIZE, image_kind::floppy},
        {"gzip stream of any size", with_start(100, "\x1F\x8B\x08"), 100, image_kind::packed_floppy},
        {"extended ADF of any size", with_start(8192, "UAE-1ADF"), 2'000'000, image_kind::extended_floppy},
        {"RDSK in block 3", hdf, hdf.size(), image_kind::partitioned},
        {"DOS boot block at another size", with_start(8192, "DOS\x01"), 1u << 20, image_kind::bare_partition},
    };
    for (const auto& c : cases) {
        auto kind = recognise_image(c.head, c.size, "x.adf");
        ASSERT_TRUE(kind) << c.what << ": " << error_of(kind);
        EXPECT_EQ(kind.value(), c.kind) << c.what;
    }
}

TEST(recognise_image, refusals_say_what_was_found) {
    // The rows for UAE--ADF, DMS and IPF use sizes that are not whole blocks, so their own
    // messages have to win over the one about 512-byte blocks. The floppy one byte too long starts
    // with DOS and is still refused for its 901121 bytes, 1760 * 512 + 1.
    const struct {
        const char* what;
        bytes head;
        std::uint64_t size;
        const char* message;
    } cases[] = {
        {"old extended ADF", with_start(8192, "UAE--ADF"), 2'000'000,
         "'x.adf' is an old extended ADF image (UAE--ADF), which korvix cannot read; save it as a plain .adf in the "
         "emulator first"},
        {"DMS", with_start(8192, "DMS!"), 400'000,
         "'x.adf' is a DMS archive, which korvix cannot read; unpack it to a plain .adf first"},
        {"IPF", with_start(8192, "CAPS"), 1'000'000,
         "'x.adf' is an IPF image, which korvix cannot read; copy its files to a plain .adf first"},
        {"empty", {}, 0, "'x.adf' is not an Amiga disk image: it is empty"},
        {"one byte too long", with_start(8192, "DOS"), DD_FLOPPY_SIZE + 1,
         "'x.adf' is not an Amiga disk image: 901121 bytes, not a whole number of 512-byte blocks"},
        {"a floppy that is not a DOS disk", bytes(8192), DD_FLOPPY_SIZE,
         "'x.adf' is not an Amiga disk image: 901120 bytes, the size of a floppy, but not a DOS disk "
         "(it starts 00 00 00 00)"},
        {"another file system", with_start(8192, "PFS\x03"), 1u << 20, "'x.adf' uses PFS\\3, which korvix cannot read"},
        {"an unknown DOS variant", with_start(8192, "DOS\x09"), 1u << 20,
         "'x.adf' uses DOS\\9, which korvix cannot read"},
        {"noise", with_start(8192, "GIF89a"), 4096,
         "'x.adf' is not an Amiga disk image: 4096 bytes, with neither a DOS boot block nor a partition table in "
         "its first 16 blocks"},
        {"a boot block alone", with_start(1024, "DOS\x01"), 1024,
         "'x.adf' is not an Amiga disk image: 1024 bytes, too small to hold a volume"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(recognise_image(c.head, c.size, "x.adf")), c.message) << c.what;
}

// ---- gzip

class gzip : public testing::Test {
protected:
    void SetUp() override {
        if (!have_gzip()) GTEST_SKIP() << "built without zlib";
    }
};

TEST_F(gzip, packs_and_unpacks_a_floppy) {
    bytes floppy(DD_FLOPPY_SIZE);
    // The pattern repeats after 768 bytes, since 768 * 7 / 3 is 1792, or 7 * 256, so it is varied
    // but still packs well below the floppy's size.
    for (std::size_t i = 0; i < floppy.size(); ++i) floppy[i] = static_cast<std::uint8_t>(i * 7 / 3);
    auto packed = gzip_pack(floppy, "x.adz");
    ASSERT_TRUE(packed) << error_of(packed);
    EXPECT_LT(packed.value().size(), floppy.size());
    auto unpacked = gunzip_bounded(packed.value(), HD_FLOPPY_SIZE, "x.adz");
    ASSERT_TRUE(unpacked) << error_of(unpacked);
    EXPECT_PRED_FORMAT2(same_bytes, unpacked.value(), floppy);
}

// A gzip file may consist of several members. A decoder that stopped at the end of the first would
// return 1000 bytes here instead of 4000.
TEST_F(gzip, members_one_after_another_unpack_as_one) {
    const bytes a(1000, 'a'), b(3000, 'b');
    bytes joined = gzip_pack(a, "x").value();
    const bytes second = gzip_pack(b, "x").value();
    joined.insert(joined.end(), second.begin(), second.end());
    bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(gunzip_bounded(joined, HD_FLOPPY_SIZE, "x.adz").value(), expected);
}

TEST_F(gzip, refuses_what_is_too_large_or_damaged) {
    // 16 MB of zeros pack into 16 KB.
    const bytes huge(16u << 20);
    // The packed data is tiny, so the refusal has to come from counting the output, 16777216 bytes
    // against a limit of 1802240.
    const bytes packed = gzip_pack(huge, "x").value();
    EXPECT_EQ(error_of(gunzip_bounded(packed, HD_FLOPPY_SIZE, "x.adz")),
              "'x.adz' unpacks to more than 1802240 bytes, larger than any floppy");

    const bytes small = gzip_pack(bytes(5000, 1), "x").value();
    // The gzip trailer, checksum and length, takes the last 8 bytes; cutting 10 also takes the end
    // of the packed data.
    const bytes cut(small.begin(), small.end() - 10);
    EXPECT_EQ(error_of(gunzip_bounded(cut, HD_FLOPPY_SIZE, "x.adz")),
              "'x.adz' is a damaged gzip file: it ends before its last byte");
    bytes spoiled = small;
    spoiled[3] = 0xFF;  // flags no decoder knows
    // rfind with position 0 tests for a prefix, because the detail after the colon is left open.
    EXPECT_EQ(error_of(gunzip_bounded(spoiled, HD_FLOPPY_SIZE, "x.adz")).rfind("'x.adz' is a damaged gzip file: ", 0), 0u);
}

// ---- partition tables

std::vector<hdf_partition> two_partitions() {
    // In the default layout DH0 lies at blocks 64 to 191 and DH1 at 192 to 447. Their file systems
    // and volume names differ, so that a mix-up of the two shows; tests that need something else
    // change the returned copy.
    return {{.drive_name = "DH0", .bytes = partition_stub(128, dos_type('D', 'O', 'S', 3), "Workbench")},
            {.drive_name = "DH1", .bytes = partition_stub(256, dos_type('D', 'O', 'S', 1), "Work")}};
}

result<std::vector<partition>> table_of(const bytes& image) {
    return read_partition_table(memory_blocks(image), "Work.hdf");
}

// The table starts at block 5 and its first PART block is 7, so the reader has to search for the
// one and follow a pointer to the other. DH1 has 2 surfaces of 32 blocks, 64 to a cylinder: its
// start, 192, is 3 cylinders and its length, 256, is 4.
TEST(partition_table, lists_each_partition_with_its_place_and_volume_name) {
    test::hdf_layout layout;
    layout.rdsk_block = 5;
    layout.first_part_block = 7;
    auto partitions = two_partitions();
    partitions[1].surfaces = 2;
    partitions[1].blocks_per_track = 32;
    auto table = table_of(build_hdf(partitions, layout));
    ASSERT_TRUE(table) << error_of(table);
    ASSERT_EQ(table.value().size(), 2u);
    const partition& dh0 = table.value()[0];
    const partition& dh1 = table.value()[1];
    EXPECT_EQ(dh0.drive_name, "DH0");
    EXPECT_EQ(dh0.first_block, 64u);
    EXPECT_EQ(dh0.block_count, 128u);
    EXPECT_EQ(dh0.reserved, 2u);
    EXPECT_EQ(dh0.dos_type, dos_type('D', 'O', 'S', 3));
    EXPECT_EQ(dh0.volume_name, "Workbench");
    EXPECT_EQ(dh1.first_block, 192u);
    EXPECT_EQ(dh1.block_count, 256u);
    EXPECT_EQ(dh1.volume_name, "Work");
}

constexpr std::size_t DH0_PART = test::part_block_of(0), DH1_PART = test::part_block_of(1);

// Changes made this way are expected to reach the checks behind the checksum, while the two
// checksum cases below flip a bit in the image directly.
void set(bytes& image, std::size_t block, std::size_t offset, std::uint32_t value) {
    test::set_hardblock_long(image, block, offset, value);
}

// The drive's size in the RDSK block, as cylinders of 64 one-surface tracks.
void set_disk_size(bytes& image, std::uint32_t blocks) {
    set(image, 0, 0x40, blocks / 64);
    set(image, 0, 0x44, 64);
    set(image, 0, 0x48, 1);
}

TEST(partition_table, damaged_or_unsupported_tables_are_refused) {
    // Offset 0x10 means two things: in a PART block it is the next block of the chain, in the RDSK
    // block the block size. The value 256 at 0x84 counts longwords, which makes 1024 bytes. Block
    // 70 is inside the image but in DH0's own data, which tells a wrong block from a pointer past
    // the end.
    const struct {
        const char* what;
        void (*change)(bytes&);
        const char* message;
    } cases[] = {
        {"RDSK checksum", [](bytes& image) { image[100] ^= 1; },
         "'Work.hdf' has a damaged partition table: its RDSK block 0 fails its checksum"},
        {"PART checksum", [](bytes& image) { image[DH1_PART * 512 + 200] ^= 1; },
         "'Work.hdf' has a damaged partition table: PART block 2 fails its checksum"},
        {"chain that comes back", [](bytes& image) { set(image, DH1_PART, 0x10, 1); },
         "'Work.hdf' has a damaged partition table: its partition chain comes back to block 1"},
        {"chain to itself", [](bytes& image) { set(image, DH0_PART, 0x10, 1); },
         "'Work.hdf' has a damaged partition table: its partition chain comes back to block 1"},
        {"chain past the end", [](bytes& image) { set(image, DH0_PART, 0x10, 99999); },
         "'Work.hdf' has a damaged partition table: its partition chain points at block 99999, past the end"},
        {"chain to a block that is not PART", [](bytes& image) { set(image, DH0_PART, 0x10, 70); },
         "'Work.hdf' has a damaged partition table: block 70 in its partition chain is not a PART block"},
        {"disk with 1024-byte blocks", [](bytes& image) { set(image, 0, 0x10, 1024); },
         "'Work.hdf' uses 1024-byte blocks; korvix reads only 512-byte blocks"},
        {"partition with 1024-byte blocks", [](bytes& image) { set(image, DH1_PART, 0x84, 256); },
         "'Work.hdf' partition DH1 uses 1024-byte blocks; korvix reads only 512-byte blocks"},
        {"partition past the end of the disk its table states",
         [](bytes& image) {
             // The stated drive is 448 blocks, 7 cylinders of 64, exactly where DH1 ends. Raising
             // DH1's last cylinder to 5000 then takes it past the drive; the next case sets no
             // drive size and is measured against the image.
             set_disk_size(image, 448);
             set(image, DH1_PART, 0xA8, 5000);
         },
         "'Work.hdf' has a damaged partition table: partition DH1 runs past the end of the disk"},
        {"geometry whose size overflows",
         [](bytes& image) {
             // Surfaces, blocks per track and last cylinder become 4294967295. Their product does
             // not fit in 64 bits, and a wrapped result could look small enough to pass, so the
             // refusal needs a check that holds against overflow.
             for (std::size_t field : {0x8C, 0x94, 0xA8}) set(image, DH1_PART, field, 0xFFFFFFFF);
         },
         "'Work.hdf' has a damaged partition table: partition DH1 runs past the end of the image"},
        {"no surfaces", [](bytes& image) { set(image, DH0_PART, 0x8C, 0); },
         "'Work.hdf' has a damaged partition table: partition DH0 has an impossible geometry"},
        {"no reserved blocks", [](bytes& image) { set(image, DH0_PART, 0x98, 0); },
         "'Work.hdf' has a damaged partition table: partition DH0 has an impossible number of reserved blocks"},
    };
    for (const auto& c : cases) {
        // A fresh image per case, since change works in place and damage would otherwise pile up.
        bytes image = build_hdf(two_partitions());
        c.change(image);
        EXPECT_EQ(error_of(table_of(image)), c.message) << c.what;
    }
}

TEST(choose_partition, by_drive_name_or_volume_name_ignoring_case) {
    const auto table = table_of(build_hdf(two_partitions())).value();
    // parts is the path after the image. Its first part may name the partition, by drive or
    // volume, and named then tells the caller that this part is used up and not a folder. WORK has
    // to pick Work, not Workbench, so the whole name is compared.
    const struct {
        std::vector<std::string> parts;
        std::size_t index;
    } cases[] = {{{"dh1", "Games"}, 1}, {{"DH0"}, 0}, {{"WORK"}, 1}, {{"workbench", "x"}, 0}};
    for (const auto& c : cases) {
        auto chosen = choose_partition(table, c.parts, "Work.hdf");
        ASSERT_TRUE(chosen) << c.parts[0] << ": " << error_of(chosen);
        EXPECT_EQ(chosen.value().index, c.index) << c.parts[0];
        EXPECT_TRUE(chosen.value().named);
    }
    EXPECT_EQ(error_of(choose_partition(table, std::vector<std::string>{"DH2"}, "Work.hdf")),
              "'Work.hdf' has no partition 'DH2'; it has DH0 (Workbench), DH1 (Work)");
    EXPECT_EQ(error_of(choose_partition(table, {}, "Work.hdf")),
              "'Work.hdf' has several partitions; name one after the image, as in 'Work.hdf/DH0': it has "
              "DH0 (Workbench), DH1 (Work)");
}

TEST(choose_partition, one_partition_needs_no_name_and_twins_are_refused) {
    const auto one = table_of(build_hdf({{.bytes = partition_stub(64, dos_type('D', 'O', 'S', 1), "Work")}})).value();
    // Games matches no name, but with a single partition there is nothing to choose: it is taken,
    // and named stays false so that Games remains a folder. Giving dh0 still counts as naming it.
    auto folder = choose_partition(one, std::vector<std::string>{"Games"}, "Work.hdf");
    ASSERT_TRUE(folder) << error_of(folder);
    EXPECT_FALSE(folder.value().named);
    EXPECT_TRUE(choose_partition(one, std::vector<std::string>{"dh0"}, "Work.hdf").value().named);

    auto twins = two_partitions();
    // Both volumes are now called Work, so the volume name fits two partitions and neither is
    // picked; the drive names still tell them apart.
    twins[0].bytes = partition_stub(128, dos_type('D', 'O', 'S', 1), "Work");
    const auto table = table_of(build_hdf(twins)).value();
    EXPECT_EQ(error_of(choose_partition(table, std::vector<std::string>{"work"}, "Work.hdf")),
              "'Work.hdf' has several partitions named 'work': DH0, DH1; name one by its drive name");
    EXPECT_EQ(error_of(choose_partition({}, {}, "Work.hdf")), "'Work.hdf' has a partition table with no partitions");
}

// A copy cut short keeps the partitions that lie before the cut: only one
// the file ends inside of is refused, and only when it is the one asked for.
// DH0 holds blocks 64..191, DH1 192..447 (its root at 320).
TEST(choose_partition, a_partition_the_file_ends_inside_of_is_refused_and_the_others_stay_usable) {
    // The counts follow from the cut: a file of 300 blocks has 300 - 192 = 108 of DH1, one of 330
    // has 138, and one of 192 has none. For DH0 alone, 100 - 64 gives 36.
    const std::string dh1_lost = "'Work.hdf' ends early: partition DH1 has 256 blocks, of which ";
    const std::string cut_short = " are in the file; the image was cut short (copied or downloaded in part): copy it again whole";
    // At 300 blocks DH1's root, block 320, is gone and its volume name with it, so that row uses
    // the drive name; at 330 the root is there and Work can be found.
    const struct {
        const char* shows;
        std::size_t partitions;      // DH0, or DH0 and DH1
        std::size_t blocks;          // the file's length
        std::uint32_t disk_blocks;   // the drive's size in its table, or 0
        std::vector<std::string> parts;
        const std::string error;     // empty: chosen
    } cases[] = {
        {"the partition before the cut", 2, 192, 0, {"DH0"}, ""},
        {"the same, by its volume name", 2, 192, 0, {"workbench"}, ""},
        {"the partition after the cut", 2, 192, 0, {"DH1"}, dh1_lost + "none" + cut_short},
        {"a partition cut in its middle", 2, 300, 0, {"dh1", "Games"}, dh1_lost + "only 108" + cut_short},
        {"the same by its volume name, its root before the cut", 2, 330, 0, {"Work"}, dh1_lost + "only 138" + cut_short},
        {"a drive whose table says it is as large as its partitions", 2, 192, 448, {"DH1"}, dh1_lost + "none" + cut_short},
        {"the only partition, not named", 1, 100, 0, {"Games"},
         "'Work.hdf' ends early: partition DH0 has 128 blocks, of which only 36" + cut_short},
    };
    for (const auto& c : cases) {
        auto partitions = two_partitions();
        partitions.resize(c.partitions);
        bytes image = build_hdf(partitions);
        // The drive size goes in while the image is whole, and the cut comes last, so the table
        // keeps describing 448 blocks that the file no longer has.
        if (c.disk_blocks) set_disk_size(image, c.disk_blocks);
        image.resize(c.blocks * 512);
        const auto table = table_of(image);
        ASSERT_TRUE(table) << c.shows << ": " << error_of(table);
        auto chosen = choose_partition(table.value(), c.parts, "Work.hdf");
        if (c.error.empty()) {
            EXPECT_TRUE(chosen) << c.shows << ": " << error_of(chosen);
        } else {
            EXPECT_EQ(error_of(chosen), c.error) << c.shows;
        }
    }
}

// ---- images on disk

class image_files : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root = fs::temp_directory_path() / ("korvix-image-" + std::to_string(random()));
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // name may contain folders, but they have to exist, as write_all creates none.
    fs::path put(const std::string& name, const bytes& data) {
        write_all(root / name, data);
        return root / name;
    }
    // Directory order is unspecified, so the names are sorted for comparison. Tests use this to
    // show that no temporary copy or journal was left in the folder; it does not descend into
    // subfolders.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root)) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path root;
};

bytes dd_floppy() {
    bytes floppy = partition_stub(1760, dos_type('D', 'O', 'S', 1), "Game");
    // The fill covers blocks 2 to 99. It leaves the two boot blocks and the root block in the
    // middle, 880, as partition_stub made them, so the image is still recognised as a DOS floppy.
    for (std::size_t i = 1024; i < 100 * 512; ++i) floppy[i] = static_cast<std::uint8_t>(i);
    return floppy;
}

TEST_F(image_files, split_path_takes_the_file_and_the_parts_inside_it) {
    fs::create_directories(root / "dir");
    put("dir/Game.adf", dd_floppy());
    // image tells whether a result is expected; a plain folder and a missing path give none, and
    // that is no error. A part that is a single dot or empty is dropped from parts.
    const struct {
        fs::path path;
        bool image;
        std::vector<std::string> parts;
    } cases[] = {
        {root / "dir", false, {}},
        {root / "dir" / "missing" / "x", false, {}},
        {root / "dir" / "Game.adf", true, {}},
        {root / "dir" / "Game.adf" / "Saves" / "Zeza", true, {"Saves", "Zeza"}},
        {root / "dir" / "Game.adf" / "." / "Saves" / "", true, {"Saves"}},
    };
    for (const auto& c : cases) {
        auto split = split_image_path(c.path);
        ASSERT_TRUE(split) << c.path << ": " << error_of(split);
        ASSERT_EQ(split.value().has_value(), c.image) << c.path;
        if (!c.image) continue;
        EXPECT_EQ(split.value()->image, root / "dir" / "Game.adf") << c.path;
        EXPECT_EQ(split.value()->parts, c.parts) << c.path;
    }
    // The image as typed, separators and all, since messages show it.
    const std::string typed = root.string() + "/dir//Game.adf";
    auto split = split_image_path(typed + "/Saves/");
    ASSERT_TRUE(split && split.value());
    // Compared as text, because two paths compare part by part and would count // as equal to /.
    EXPECT_EQ(split.value()->image.string(), typed);
    EXPECT_EQ(error_of(split_image_path(root / "dir" / "Game.adf" / ".." / "x")),
              "'" + (root / "dir" / "Game.adf" / ".." / "x").string() + "': '..' cannot name a folder inside '" +
                  (root / "dir" / "Game.adf").string() + "'");
}

TEST_F(image_files, a_floppy_is_held_in_memory_and_replaced_whole) {
    const bytes old = dd_floppy();
    const fs::path image = put("Game.adf", old);
    // The mode becomes 0640, so that the check after the commit shows the replaced file taking
    // over the old one's permissions.
    fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto opened = open_image(image, std::vector<std::string>{"Saves"});
    ASSERT_TRUE(opened) << error_of(opened);
    EXPECT_EQ(opened.value().kind, image_kind::floppy);
    EXPECT_EQ(opened.value().shown, image.string());
    EXPECT_EQ(opened.value().folder_parts, std::vector<std::string>{"Saves"});
    ASSERT_NE(opened.value().floppy, nullptr);
    EXPECT_EQ(opened.value().blocks->block_count(), 1760u);

    // The first block after the boot blocks and the last one of the 1760, which catches an offset
    // that is one too far.
    const std::map<std::uint64_t, amiga_disk::block> changed{{2, filled(0xAA)}, {1759, filled(0xBB)}};
    auto committed = commit_image(opened.value(), changed, {.backup = true});
    ASSERT_TRUE(committed) << error_of(committed);
    bytes expected = old;
    std::fill_n(expected.begin() + 2 * 512, 512, 0xAA);
    std::fill_n(expected.end() - 512, 512, 0xBB);
    EXPECT_EQ(read_all(image), expected);
    EXPECT_EQ(read_all(root / "Game.adf~"), old);
    EXPECT_EQ(committed.value().backup, root / "Game.adf~");
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write |
                                                                     fs::perms::group_read);
    EXPECT_EQ(names(), (std::vector<std::string>{"Game.adf", "Game.adf~"}));
}

TEST_F(image_files, a_packed_floppy_is_unpacked_and_packed_again) {
    const bytes floppy = dd_floppy();
    if (!have_gzip()) {
        // The gzip bytes at the start are enough for the file to be taken as packed, so a build
        // without zlib has to answer with this refusal rather than call it no disk image.
        const fs::path image = put("Game.adz", {0x1F, 0x8B, 8, 0});
        EXPECT_EQ(error_of(open_image(image, {})),
                  "'" + image.string() + "' is packed with gzip, and this build of korvix cannot unpack it; unpack "
                  "it to a plain .adf first");
        return;
    }
    const fs::path image = put("Game.adz", gzip_pack(floppy, "x").value());
    auto opened = open_image(image, {});
    ASSERT_TRUE(opened) << error_of(opened);
    EXPECT_EQ(opened.value().kind, image_kind::packed_floppy);
    EXPECT_TRUE(std::ranges::equal(opened.value().floppy->bytes(), floppy));

    ASSERT_TRUE(commit_image(opened.value(), {{5, filled(0x55)}}, {}));
    // The written file is compared after unpacking, as its packed bytes depend on the compressor;
    // the first byte shows that it was packed again.
    const bytes written = read_all(image);
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[0], 0x1F);
    bytes expected = floppy;
    std::fill_n(expected.begin() + 5 * 512, 512, 0x55);
    EXPECT_PRED_FORMAT2(same_bytes, gunzip_bounded(written, HD_FLOPPY_SIZE, "x").value(), expected);

    // Twice 1802240 bytes with just the gzip magic at the start: the file's own size has to be
    // refused before unpacking, or the message would speak of a damaged stream.
    const fs::path too_large = put("Large.adz", with_start(HD_FLOPPY_SIZE * 2, "\x1F\x8B"));
    EXPECT_EQ(error_of(open_image(too_large, {})), "'" + too_large.string() +
                                                       "' is packed with gzip, and at 3604480 bytes is too large for "
                                                       "a packed floppy");
    const fs::path not_floppy = put("Small.adz", gzip_pack(bytes(4096), "x").value());
    EXPECT_EQ(error_of(open_image(not_floppy, {})),
              "'" + not_floppy.string() + "' is not an Amiga disk image: it unpacks to 4096 bytes, which are not a "
              "DOS floppy");
}

TEST_F(image_files, a_partition_is_read_from_the_file_and_named_in_messages) {
    auto partitions = two_partitions();
    const bytes hdf = build_hdf(partitions);
    const fs::path image = put("Work.hdf", hdf);
    auto opened = open_image(image, std::vector<std::string>{"dh1", "Games", "Zeza"});
    ASSERT_TRUE(opened) << error_of(opened);
    const opened_image& work = opened.value();
    EXPECT_EQ(work.kind, image_kind::partitioned);
    // shown carries the drive name as the table spells it, although the path said dh1, and that
    // part is gone from folder_parts.
    EXPECT_EQ(work.shown, image.string() + "/DH1");
    EXPECT_EQ(work.folder_parts, (std::vector<std::string>{"Games", "Zeza"}));
    EXPECT_EQ(work.floppy, nullptr);
    ASSERT_EQ(work.blocks->block_count(), 256u);
    const std::size_t start = test::partition_start(partitions, 1);
    // Blocks are numbered from the partition's start: 0 is image block 192 and 255 is 447. The
    // root in the middle, 128, is read too.
    for (std::uint64_t n : {0u, 128u, 255u}) {
        auto b = work.blocks->read(n);
        ASSERT_TRUE(b) << error_of(b);
        EXPECT_EQ(bytes(b.value().begin(), b.value().end()), block_of(hdf, start + n)) << n;
    }
    EXPECT_EQ(error_of(work.blocks->read(256)), "'" + image.string() + "' has no block 256: it has 256");
}

TEST_F(image_files, unreadable_file_systems_are_refused_when_their_partition_is_chosen) {
    auto partitions = two_partitions();
    partitions[1].bytes = partition_stub(256, dos_type('P', 'F', 'S', 3), "Work");
    const fs::path image = put("Work.hdf", build_hdf(partitions));
    EXPECT_EQ(error_of(open_image(image, std::vector<std::string>{"DH1"})),
              "'" + image.string() + "' partition DH1 uses PFS\\3, which korvix cannot read");
    // The refusal belongs to the chosen partition: the same image opens through DH0 although DH1
    // is unreadable.
    EXPECT_TRUE(open_image(image, std::vector<std::string>{"DH0"}));

    // The boot block wins over what the table says.
    partitions[1].dos_type = dos_type('D', 'O', 'S', 1);
    // The table now claims DOS\1 while the partition's own first block still says PFS\3, and the
    // refusal has to name PFS\3.
    const fs::path lying = put("Lying.hdf", build_hdf(partitions));
    EXPECT_EQ(error_of(open_image(lying, std::vector<std::string>{"DH1"})),
              "'" + lying.string() + "' partition DH1 uses PFS\\3, which korvix cannot read");

    const fs::path long_names = put("Long.hdf", partition_stub(4096, dos_type('D', 'O', 'S', 7), "Work"));
    EXPECT_EQ(error_of(open_image(long_names, {})), "'" + long_names.string() + "' uses DOS\\7, which korvix cannot read");
}

TEST_F(image_files, a_hard_disk_commit_writes_only_the_changed_blocks_into_a_copy) {
    auto partitions = two_partitions();
    const bytes hdf = build_hdf(partitions);
    const fs::path image = put("Work.hdf", hdf);
    ::chmod(image.c_str(), 0640);
    auto opened = open_image(image, std::vector<std::string>{"DH1"});
    ASSERT_TRUE(opened) << error_of(opened);
    // The numbers count within DH1: its first block, one inside and its last, which are blocks
    // 192, 392 and 447 of the image.
    const std::map<std::uint64_t, amiga_disk::block> changed{{0, filled(1)}, {200, filled(2)}, {255, filled(3)}};

    // The dry run comes first and asks for a backup as well, so the checks after it show that
    // neither the image nor a backup was written.
    auto dry = commit_image(opened.value(), changed, {.backup = true, .dry_run = true});
    ASSERT_TRUE(dry) << error_of(dry);
    EXPECT_EQ(read_all(image), hdf);
    EXPECT_EQ(names(), std::vector<std::string>{"Work.hdf"});

    auto committed = commit_image(opened.value(), changed, {.backup = true});
    ASSERT_TRUE(committed) << error_of(committed);
    bytes expected = hdf;
    const std::size_t start = test::partition_start(partitions, 1);
    // start turns partition numbers into image numbers; blocks outside changed have to equal the
    // old image, DH0 and the table included.
    for (const auto& [n, b] : changed) std::copy(b.begin(), b.end(), expected.begin() + static_cast<std::ptrdiff_t>((start + n) * 512));
    EXPECT_EQ(read_all(image), expected);
    EXPECT_EQ(read_all(root / "Work.hdf~"), hdf);
    EXPECT_EQ(committed.value().backup, root / "Work.hdf~");
    EXPECT_TRUE(committed.value().method.has_value());
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), (std::vector<std::string>{"Work.hdf", "Work.hdf~"}));
}

// Read ahead over a folder's entries, the headers met are held and the data
// between them is not: data is read in passing, its bytes right (a pending
// journal's blocks as laid over the file), from the last stretch read or a
// read ahead of it that grows while the reads go on in a row; a stretch
// read ahead once is not read again.
TEST_F(image_files, data_read_in_passing_is_not_held_but_the_headers_are) {
    bytes bare = partition_stub(4000, dos_type('D', 'O', 'S', 1), "Work");
    const auto is_header = [](std::uint64_t n) { return n % 5 == 0; };
    // Blocks 100 to 399 carry a type of 2 in their first longword when their number is divisible
    // by 5 and 0 otherwise, so headers lie among the data at known places.
    for (std::uint64_t n = 100; n < 400; ++n) {
        bare[n * 512 + 3] = is_header(n) ? 2 : 0;  // a header's type, T_HEADER
        bare[n * 512 + 7] = static_cast<std::uint8_t>(n);
    }
    const fs::path image = put("Work.hdf", bare);
    auto blocks = file_blocks::open(image, 0, bare.size() / 512);
    ASSERT_TRUE(blocks) << error_of(blocks);
    file_blocks& file = *blocks.value();
    // Block 101 is laid over the file: its bytes, 9 throughout, have to win over what the file
    // holds there.
    file.lay_over(std::make_shared<const std::map<std::uint64_t, amiga_disk::block>>(
        std::map<std::uint64_t, amiga_disk::block>{{101, filled(9)}}));
    const auto expected = [&](std::uint64_t n) {
        amiga_disk::block b;
        if (n == 101) return filled(9);
        std::copy_n(bare.begin() + static_cast<std::ptrdiff_t>(n * 512), 512, b.begin());
        return b;
    };

    file.prefetch(100, 300);
    EXPECT_EQ(file.reads_made(), 2u);  // 256 blocks, then 44
    // Held are the 60 headers and the laid-over 101; the remaining blocks passed through the read
    // and were let go.
    for (std::uint64_t n = 100; n < 400; ++n)
        EXPECT_EQ(file.held(n) != nullptr, is_header(n) || n == 101) << "block " << n;

    // From block 102 on: 8 blocks, then 16, 32, 64, 128 and 256.
    for (std::uint64_t n = 102; n < 400; ++n) {
        amiga_disk::block b{};
        ASSERT_TRUE(file.glance(n, b)) << "block " << n;
        EXPECT_EQ(b, expected(n)) << "block " << n;
    }
    // The first five stretches come to 248 blocks, short of the 298 from 102 to 399, so a sixth is
    // needed. The two reads of the prefetch are counted too.
    EXPECT_EQ(file.reads_made(), 2u + 6u);
    amiga_disk::block b{};
    ASSERT_TRUE(file.glance(101, b));
    EXPECT_EQ(b, filled(9));
    EXPECT_EQ(file.held(103), nullptr);

    // Blocks 120 to 219 lie within the stretch fetched above, so the count stays at 8, though
    // their data blocks are not held.
    file.prefetch(120, 100);
    EXPECT_EQ(file.reads_made(), 8u);
}

// The file's blocks are read once a run: a lone block brings its page, a
// run its missing stretches, and what a commit wrote is what a later read
// and the next commit's journal see.
TEST_F(image_files, blocks_are_read_from_the_file_once_and_follow_what_a_commit_wrote) {
    bytes bare = partition_stub(4000, dos_type('D', 'O', 'S', 1), "Work");
    for (std::size_t n = 2; n < 600; ++n) bare[n * 512 + 7] = static_cast<std::uint8_t>(n);
    const fs::path image = put("Work.hdf", bare);
    auto blocks = file_blocks::open(image, 0, bare.size() / 512);
    ASSERT_TRUE(blocks) << error_of(blocks);
    const file_blocks& file = *blocks.value();
    struct step {
        const char* what;
        std::uint64_t first, count, reads_after;
    };
    // reads_after is a running total, and the order of the rows matters, as later ones build on
    // what earlier ones left held. Block 9 brings its page, 8 to 15. Reading 4 to 303 then costs
    // one read for 4 to 7 and two for the 288 blocks from 16 on.
    for (const step& s : {step{"a lone block reads its page", 9, 1, 1},
                          step{"the page's other blocks are held", 8, 8, 1},
                          // 4..7, then 16..303 in reads of 256 and 32 blocks
                          step{"a run reads its missing stretches", 4, 300, 4},
                          step{"all of it held now", 4, 300, 4}}) {
        auto run = file.read_run(s.first, s.count);
        ASSERT_TRUE(run) << s.what << ": " << error_of(run);
        for (std::uint64_t k = 0; k < s.count; ++k)
            ASSERT_TRUE(std::equal(run.value()[k].begin(), run.value()[k].end(),
                                   bare.begin() + static_cast<std::ptrdiff_t>((s.first + k) * 512)))
                << s.what << ", block " << s.first + k;
        EXPECT_EQ(file.reads_made(), s.reads_after) << s.what;
    }

    // Two commits of one open image: the second journal's old side and the
    // image after it are the first commit's bytes where it wrote. No other
    // descriptor may hold the image then, this process's own included, or the
    // kernel grants no write lease.
    blocks.value().reset();
    auto opened = open_image(image, {});
    ASSERT_TRUE(opened) << error_of(opened);
    for (std::uint8_t round : {1, 2}) {
        // Holding block 300 first gives the check after the commit its point: a stale copy would
        // return the bytes from before.
        ASSERT_TRUE(opened.value().blocks->read(300));  // held before the commit
        const std::map<std::uint64_t, amiga_disk::block> changed{{300, filled(round)}, {301, filled(round)}};
        auto committed = commit_image(opened.value(), changed, {});
        ASSERT_TRUE(committed) << error_of(committed);
        auto stamp = stamp_of(image);
        ASSERT_TRUE(stamp);
        // The commit changed the file, so the stamp taken at opening no longer fits; without the
        // new one the next round would be refused as an image changed by something else.
        opened.value().stamp = stamp.value();
        EXPECT_EQ(opened.value().blocks->read(300).value(), filled(round));
    }
    bytes expected = bare;
    std::fill(expected.begin() + 300 * 512, expected.begin() + 302 * 512, std::uint8_t{2});
    EXPECT_EQ(read_all(image), expected);
    EXPECT_EQ(names(), std::vector<std::string>{"Work.hdf"});
}

TEST_F(image_files, a_bare_partition_is_a_hard_disk_image_without_a_table) {
    const bytes bare = partition_stub(4000, dos_type('D', 'O', 'S', 1), "Work");
    const fs::path image = put("Work.hdf", bare);
    auto opened = open_image(image, std::vector<std::string>{"DH0"});
    ASSERT_TRUE(opened) << error_of(opened);
    EXPECT_EQ(opened.value().kind, image_kind::bare_partition);
    EXPECT_EQ(opened.value().shown, image.string());
    EXPECT_EQ(opened.value().folder_parts, std::vector<std::string>{"DH0"});  // a folder: there is no table
    EXPECT_EQ(opened.value().blocks->block_count(), 4000u);
    // 3999 is the last of 4000 blocks; with no table in front, partition and image numbers are the
    // same.
    ASSERT_TRUE(commit_image(opened.value(), {{3999, filled(4)}}, {}));
    bytes expected = bare;
    std::fill_n(expected.end() - 512, 512, 4);
    EXPECT_EQ(read_all(image), expected);
}

TEST_F(image_files, a_refused_commit_leaves_the_image_as_it_was) {
    const bytes hdf = build_hdf(two_partitions());
    const fs::path image = put("Work.hdf", hdf);
    auto opened = open_image(image, std::vector<std::string>{"DH0"});
    ASSERT_TRUE(opened) << error_of(opened);

    // DH0 has blocks 0 to 127. What follows it in the image, from block 192, belongs to DH1, so a
    // write at 128 that was let through would damage the neighbour.
    EXPECT_EQ(error_of(commit_image(opened.value(), {{128, filled(9)}}, {})),
              "cannot write block 128 of '" + image.string() + "/DH0': it has 128");

    // The backup cannot take its name: the copy made so far goes.
    fs::create_directories(root / "Work.hdf~" / "in the way");
    // The backup's name is taken by a folder with something in it, which a file cannot replace.
    // The image has to stay in place and no copy may be left, as names shows once the folder is
    // removed.
    auto blocked = commit_image(opened.value(), {{3, filled(9)}}, {.backup = true});
    EXPECT_EQ(error_of(blocked), "cannot keep the old file as '" + image.string() + "~': Is a directory");
    fs::remove_all(root / "Work.hdf~");
    EXPECT_EQ(read_all(image), hdf);
    EXPECT_EQ(names(), std::vector<std::string>{"Work.hdf"});

    // Something else wrote the image after korvix read it.
    bytes other = hdf;
    other.back() ^= 1;
    write_all(image, other);
    // Setting the time 2 seconds past the recorded one makes the stamps differ even when both
    // writes fall within the file system's time resolution. The size has not changed, so it cannot
    // give the change away.
    fs::last_write_time(image, opened.value().stamp.modified + std::chrono::seconds(2));
    EXPECT_EQ(error_of(commit_image(opened.value(), {{3, filled(9)}}, {})),
              "'" + image.string() + "' changed while korvix was reading it; nothing was written, run korvix again");
    EXPECT_EQ(read_all(image), other);
}

TEST_F(image_files, overlays_beside_the_image_and_in_the_emulator_folders_are_found) {
    const fs::path image = put("Game.adf", dd_floppy());
    const fs::path emulator = root / "FS-UAE";
    EXPECT_TRUE(find_overlays(image, {}, {}).empty());

    // Overlays are matched by the image's name without its extension: Game.sdf and Game_save.adf
    // belong to it, Other.sdf does not.
    put("Game.sdf", {});
    put("Game_save.adf", {});
    put("Other.sdf", {});
    // The overlay sits two folders below the emulator's own, so the search has to go down into
    // Save States.
    fs::create_directories(emulator / "Save States" / "A500");
    put("FS-UAE/Save States/A500/Game.sdf", {});
    // The file holds the folder's path and a line end, which must not become part of the path.
    const std::string base_dir_line = emulator.string() + "\n";
    put("base-dir", bytes(base_dir_line.begin(), base_dir_line.end()));
    const auto folders = fs_uae_folders(root / "home", root / "base-dir");
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders[0], emulator);
    // The folder under home comes second and is listed without having been created.
    EXPECT_EQ(folders[1], root / "home" / "Documents" / "FS-UAE");

    fs::create_directories(root / "data" / "amiberry");
    put("data/amiberry/Game_save.adf", {});
    const auto save_images = save_image_folders(root / "home", root / "data");
    EXPECT_EQ(save_images, std::vector<fs::path>{root / "data" / "amiberry"});
    // An empty data folder falls back to .local/share under home, again without the folder
    // existing.
    EXPECT_EQ(save_image_folders(root / "home", {}), std::vector<fs::path>{root / "home" / ".local" / "share" / "amiberry"});

    // The order is part of the result: files beside the image, then the emulator folders, then the
    // save image folders.
    EXPECT_EQ(find_overlays(image, folders, save_images),
              (std::vector<fs::path>{root / "Game.sdf", root / "Game_save.adf",
                                     emulator / "Save States" / "A500" / "Game.sdf",
                                     root / "data" / "amiberry" / "Game_save.adf"}));
}

}  // namespace
}  // namespace korvix::disk_image
