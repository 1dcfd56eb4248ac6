// The FAT file system over volumes that mkfs.fat and mcopy make, with what
// korvix writes checked by fsck.fat and read back by mcopy.
#include <gtest/gtest.h>

#include <functional>

#include "fat_fs/layout.h"
#include "fat_fs/names.h"
#include "fat_fs/volume.h"
#include "fat_images.h"

namespace korvix::test {
namespace {

using fat_fs::volume;

// Opens FAT12, FAT16 and FAT32 images as volumes, lets the volume code find, read and write files
// in them, and judges the outcome with outside tools or with exact error texts. The image bytes go
// into a memory source, volume::open reads that, and write_files leaves its result in
// changed_blocks(), which with_changes lays over a copy of the image for fsck.fat, mcopy, mdir or
// 7-Zip to read. Tests that refuse a job also require that changed_blocks() stays empty. Images
// are built in a scratch folder of the test's own, which goes when the test ends, even by a failed
// ASSERT.
struct scratch_dir {
    scratch_dir() {
        path = std::filesystem::temp_directory_path() /
               ("korvix-fat-unit-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that was killed may have left a folder of this very
        // name; its files must not mix with this test's.
        std::filesystem::remove_all(path);
        // The name of a parameterised test contains a slash, as in "a_job.../fat16", so the path
        // can be two levels deep and the parent has to be made too.
        std::filesystem::create_directories(path);
    }
    ~scratch_dir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Takes the image by value, so the caller's copy keeps the state before the job. The key counts
// 512-byte blocks whatever the volume's sector size: block 3 goes to bytes 1536 to 2047. Each
// block must lie within the image, since nothing here makes the image longer.
fat_bytes with_changes(fat_bytes image, const std::map<std::uint64_t, amiga_disk::block>& changed) {
    for (const auto& [n, b] : changed) std::copy(b.begin(), b.end(), image.begin() + static_cast<std::ptrdiff_t>(n * 512));
    return image;
}

// One fixed time goes into each job, so what is written does not depend on the clock of the
// machine that runs the tests.
const fat_fs::dos_time NOON = fat_fs::dos_time_of(2026, 12, 25, 12, 0, 0);

// One volume to build: bits and kib go to mkfs.fat as the FAT width and the size, and options are
// added to its command line. shows becomes the last part of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct fat_case {
    const char* shows;
    int bits;
    std::uint64_t kib;
    std::vector<std::string> options;
};

// GoogleTest finds this by argument-dependent lookup, which is why it stands in the namespace of
// fat_case; without it a failure would print the parameter as raw bytes.
void PrintTo(const fat_case& c, std::ostream* out) { *out << c.shows; }

class fat_volumes : public testing::TestWithParam<fat_case> {};

TEST_P(fat_volumes, a_job_replaces_and_creates_files_that_fsck_and_mcopy_accept) {
    // The macro has to stand in the test's own body: GTEST_SKIP returns from the function it is
    // used in, so inside a helper it would not end the test.
    KORVIX_NEED_FAT_TOOLS();
    scratch_dir scratch;
    // Each file gets its own seed, so that contents taken from the wrong file or the wrong cluster
    // do not compare equal.
    const fat_bytes old_players = fat_pattern(1500, 1), long_named = fat_pattern(700, 2);
    // mcopy gives "Player.Lst" a long name with the alias PLAYER.LST, and
    // "hallfame.lst" the 8.3 name with its lower-case flags.
    fat_bytes image = make_fat_volume(scratch.path, GetParam().bits, GetParam().kib,
                                      {{"GAME/Player.Lst", old_players}, {"GAME/hallfame.lst", {1, 2, 3}},
                                       {"GAME/Saved Games List.txt", long_named}, {"Old Saves/NOTE.TXT", {7}}},
                                      GetParam().options);
    amiga_disk::memory_source source(image);
    auto opened = volume::open(source, "dos.img");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(fat_fs::type_name(opened.value().layout().type), "FAT" + std::to_string(GetParam().bits));
    // A folder is given as a list of path parts, one string for each level. The lower-case "game"
    // must match the GAME that mmd made.
    const std::string game[] = {"game"};
    auto folder = opened.value().find_folder(game);
    ASSERT_TRUE(folder) << folder.error().message;
    // A folder is found by its long name too, a file by its 8.3 name only.
    const std::string old_saves[] = {"old saves"};
    auto by_long_name = opened.value().find_folder(old_saves);
    ASSERT_TRUE(by_long_name) << by_long_name.error().message;
    EXPECT_TRUE(opened.value().read_file(by_long_name.value(), "note.txt", 10));
    EXPECT_TRUE(opened.value().read_file(folder.value(), "Saved Games List.txt", 10).error().not_found);
    auto read = opened.value().read_file(folder.value(), "Player.Lst", 1 << 20);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_PRED_FORMAT2(same_bytes, read.value(), old_players);

    // Both replaced files grow, from 1500 to 5000 bytes and from 3 to 600, so they cannot simply
    // be written over their old clusters on the floppy. LEVELS.DAT is 333 sectors of 512 bytes
    // exactly, a size that leaves no partly filled last sector.
    const fat_bytes players = fat_pattern(5000, 3), fame = fat_pattern(600, 4), levels = fat_pattern(170496, 5);
    const fat_fs::new_file files[] = {{"PLAYER.LST", players}, {"hallfame.lst", fame}, {"LEVELS.DAT", levels}};
    auto written = opened.value().write_files(folder.value(), files, NOON);
    ASSERT_TRUE(written) << written.error().message;
    // Results come in the order of the files asked for. stored_name is the name in the 8.3 entry,
    // which is upper case even where the job said "hallfame.lst".
    EXPECT_EQ(written.value()[0].stored_name, "PLAYER.LST");
    EXPECT_TRUE(written.value()[0].replaced);
    EXPECT_EQ(written.value()[1].stored_name, "HALLFAME.LST");
    EXPECT_TRUE(written.value()[1].replaced);
    EXPECT_EQ(written.value()[2].stored_name, "LEVELS.DAT");
    EXPECT_FALSE(written.value()[2].replaced);
    // The check is made on the volume that still holds the changes, before they are laid over the
    // image for the outside tools.
    EXPECT_TRUE(opened.value().check_changes(folder.value(), files));

    const fat_bytes after = with_changes(image, opened.value().changed_blocks());
    // The replaced files keep their long name and their case.
    save_bytes(scratch.path / "after.img", after);
    // mdir pads the 8.3 name to eight columns and adds a space before the extension, so LEVELS is
    // followed by three spaces and hallfame by one. The long name stands in a column of its own,
    // hence the space searched for before "Player.Lst".
    const reader_run listed = run_reader({"mdir", "-i", (scratch.path / "after.img").string(), "::/GAME"}, scratch.path);
    EXPECT_NE(listed.out.find(" Player.Lst"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("hallfame lst"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("LEVELS   DAT"), std::string::npos) << listed.out;
    // The long-named file was not part of the job. Reading it back shows that the new clusters
    // were not taken from a neighbour.
    expect_fat_sound(after, 0, {{"GAME/PLAYER.LST", players}, {"GAME/HALLFAME.LST", fame}, {"GAME/LEVELS.DAT", levels},
                                {"GAME/Saved Games List.txt", long_named}});
}

// The FAT32 cases need one sector to a cluster: 40000 KiB are 80000 sectors, which leaves more
// than the 65524 clusters FAT16 can have even after the FATs are taken off. With 4096-byte sectors
// one sector spans eight of the 512-byte blocks that changed_blocks() counts in, and with one FAT
// there is no second copy to keep equal.
INSTANTIATE_TEST_SUITE_P(, fat_volumes,
                         testing::Values(fat_case{"fat12_floppy", 12, 1440, {}},
                                         fat_case{"fat16", 16, 16384, {}},
                                         fat_case{"fat16_of_4096_byte_sectors", 16, 65536, {"-S", "4096"}},
                                         fat_case{"fat32_with_its_fsinfo", 32, 40000, {"-s", "1"}},
                                         fat_case{"fat32_with_one_fat", 32, 40000, {"-s", "1", "-f", "1"}}),
                         [](const auto& info) { return std::string(info.param.shows); });

// mkfs.fat -F 32 on a small image makes a FAT32 volume of fewer clusters
// than FAT16 can number, with a warning; Linux and Windows mount it as
// FAT32 by its boot sector's layout, and so does korvix. mtools (4.0.32)
// goes by the count of clusters and misreads it, so 7-Zip, which follows the
// boot sector, reads back what korvix wrote.
TEST(fat_volume, a_fat32_volume_of_few_clusters_is_read_and_written_as_fat32) {
    KORVIX_NEED_FAT_TOOLS();
    // 7-Zip is needed by this test alone, so it is asked for here and not in the shared macro.
    if (const std::string missing = missing_readers({"7zz"}); !missing.empty()) GTEST_SKIP() << missing;
    scratch_dir scratch;
    // 16384 KiB are 32768 sectors, so at one sector to a cluster the count stays far below 65525,
    // the least a FAT32 volume has by the cluster-count rule.
    fat_bytes image = make_fat_volume(scratch.path, 32, 16384, {}, {"-s", "1"});
    const fat_bytes players = fat_pattern(5000, 3), levels = fat_pattern(170496, 5), players2 = fat_pattern(2560, 6);
    // The first round creates both files; the second replaces PLAYER.LST with a shorter one, 5
    // clusters of 512 bytes where it had 10. The second round opens the image the first one wrote,
    // so it also tests that korvix can read its own result.
    for (const auto& files : {std::vector<fat_fs::new_file>{{"PLAYER.LST", players}, {"LEVELS.DAT", levels}},
                              std::vector<fat_fs::new_file>{{"PLAYER.LST", players2}}}) {
        amiga_disk::memory_source source(image);
        auto opened = volume::open(source, "dos.img");
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(opened.value().layout().type, fat_fs::fat_type::fat32);
        EXPECT_LT(opened.value().layout().cluster_count, 65525u);
        // An empty path gives the root folder, which on FAT32 is a cluster chain like any other
        // folder and not a fixed area.
        auto root = opened.value().find_folder({});
        ASSERT_TRUE(root) << root.error().message;
        ASSERT_TRUE(opened.value().write_files(root.value(), files, NOON));
        EXPECT_TRUE(opened.value().check_changes(root.value(), files));
        // The image is carried over into the next round here, after the checks on the volume that
        // was opened from its earlier state.
        image = with_changes(image, opened.value().changed_blocks());
        save_bytes(scratch.path / "after.img", image);
        // expect_fat_sound would read the files back with mcopy, which misreads this volume, so
        // fsck.fat is run directly; -n keeps it from repairing what it finds.
        const reader_run checked = run_reader({"fsck.fat", "-n", (scratch.path / "after.img").string()}, scratch.path);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
    // after.img now holds the second round. LEVELS.DAT was written in the first and must have
    // survived the replacement of the other file.
    for (const auto& [name, data] : {std::pair{"PLAYER.LST", players2}, std::pair{"LEVELS.DAT", levels}}) {
        // The switch -so sends the file's contents to standard output, so the captured text is the
        // file itself, byte for byte.
        const reader_run read =
            run_reader({"7zz", "x", "-so", (scratch.path / "after.img").string(), name}, scratch.path);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_PRED_FORMAT2(same_bytes, fat_bytes(read.out.begin(), read.out.end()), data);
    }
}

TEST(fat_volume, a_full_folder_grows_by_a_cluster_and_a_replaced_long_name_stays) {
    KORVIX_NEED_FAT_TOOLS();
    scratch_dir scratch;
    // 512-byte clusters hold 16 entries: ".", ".." and 14 files fill one.
    std::map<std::string, fat_bytes> before;
    for (int i = 0; i < 14; ++i) before["GAME/F" + std::to_string(i)] = fat_pattern(10, static_cast<unsigned>(i));
    fat_bytes image = make_fat_volume(scratch.path, 12, 1440, before);
    amiga_disk::memory_source source(image);
    auto v = volume::open(source, "dos.img");
    ASSERT_TRUE(v);
    const std::string game[] = {"GAME"};
    auto folder = v.value().find_folder(game);
    ASSERT_TRUE(folder);
    const fat_bytes a = fat_pattern(3000, 7), b = fat_pattern(0, 8);
    // F3 keeps the entry it has, while the two new names need entries 17 and 18 of a folder whose
    // only cluster holds 16. HALLFAME.LST is empty, the case of a file that takes an entry but no
    // cluster.
    const fat_fs::new_file files[] = {{"PLAYER.LST", a}, {"HALLFAME.LST", b}, {"F3", a}};
    ASSERT_TRUE(v.value().write_files(folder.value(), files, NOON));
    // Starting from all the old files means the thirteen that the job did not name are read back
    // as well.
    auto expected = before;
    expected["GAME/PLAYER.LST"] = a;
    expected["GAME/HALLFAME.LST"] = b;
    expected["GAME/F3"] = a;
    expect_fat_sound(with_changes(image, v.value().changed_blocks()), 0, expected);
}

// The FAT12 floppy's layout, read here from its boot sector so that the
// damage lands where the test means it.
struct floppy_layout {
    // Sector counts are stored low byte first: the reserved sectors at byte 14 and the size of one
    // FAT at byte 22. With 1 reserved sector and 9 to a FAT, the first FAT starts at byte 512,
    // each is 4608 bytes long and the root folder starts at 9728. This holds only for 512-byte
    // sectors and two FAT copies, as on the floppies made here.
    explicit floppy_layout(const fat_bytes& image)
        : fat(512u * (image[14] | image[15] << 8)), fat_size(512u * (image[22] | image[23] << 8)),
          root(fat + 2 * fat_size) {}
    // Writes one 12-bit entry into one FAT copy, so a caller that wants the copies to agree calls
    // it for 0 and for 1. Entry n starts at byte n * 3 / 2: entry 5 at byte 7, in the upper 12
    // bits of the word read there, entry 6 at byte 9, in the lower 12. v must fit in 12 bits, or
    // it would spill into the neighbour.
    void set_entry(fat_bytes& image, int copy, std::uint32_t n, std::uint16_t v) const {
        std::uint8_t* at = image.data() + fat + copy * fat_size + n + n / 2;
        std::uint16_t word = static_cast<std::uint16_t>(at[0] | at[1] << 8);
        // The four bits kept belong to the neighbouring entry, which shares a byte with this one.
        word = (n & 1) ? static_cast<std::uint16_t>((word & 0x000F) | v << 4) : static_cast<std::uint16_t>((word & 0xF000) | v);
        at[0] = static_cast<std::uint8_t>(word);
        at[1] = static_cast<std::uint8_t>(word >> 8);
    }
    // Members are initialised in the order declared here, and root is computed from the other two,
    // so it has to come last.
    std::size_t fat, fat_size, root;
};

TEST(fat_volume, damage_on_the_way_to_a_file_is_refused_and_changes_nothing) {
    KORVIX_NEED_FAT_TOOLS();
    scratch_dir scratch;
    // On a fresh floppy HALLFAME.LST, copied first, takes clusters 2 and 3,
    // PLAYER.LST 4 to 6; their entries are the first two of the root.
    const fat_bytes pristine = make_fat_volume(scratch.path, 12, 1440,
                                               {{"HALLFAME.LST", fat_pattern(600, 2)}, {"PLAYER.LST", fat_pattern(1500, 1)}});
    // damage works on a fresh copy of the floppy. An empty read_error means that the read's
    // outcome is not checked, because the damage lies outside PLAYER.LST's own chain in the first
    // FAT; the write must be refused in every case.
    struct damage_case {
        const char* shows;
        std::function<void(fat_bytes&, const floppy_layout&)> damage;
        std::string read_error, write_error;
    };
    const std::string nothing = "; nothing was written. Run a disk-repair tool on it (scandisk, chkdsk or fsck.fat) and try again";
    // PLAYER.LST's chain is 4, 5, 6 and HALLFAME.LST's 2, 3, so entry 6 set to 4 closes a loop,
    // and entry 3 set to 5 runs into the other file. PLAYER.LST's root entry starts at byte 32 and
    // its size at byte 28 of that: FF 0F makes 4095, while three clusters hold 1536. In a FAT12
    // entry 0 means free, 0xFF7 bad and 0xFFF the end of a chain.
    const damage_case cases[] = {
        {"a chain that loops back to its start", [](fat_bytes& i, const floppy_layout& l) { l.set_entry(i, 0, 6, 4); l.set_entry(i, 1, 6, 4); },
         "'dos.img/PLAYER.LST' is damaged: its cluster chain runs in a loop at cluster 4",
         "'dos.img' is already inconsistent ('dos.img/PLAYER.LST': its cluster chain runs in a loop at cluster 4)" + nothing},
        {"a chain that joins another", [](fat_bytes& i, const floppy_layout& l) { l.set_entry(i, 0, 3, 5); l.set_entry(i, 1, 3, 5); },
         "",
         "'dos.img' is already inconsistent ('dos.img/HALLFAME.LST': its cluster chain is cross-linked with another at cluster 5)" + nothing},
        {"a size the chain cannot hold", [](fat_bytes& i, const floppy_layout& l) { i[l.root + 32 + 28] = 0xFF; i[l.root + 32 + 29] = 0x0F; },
         "'dos.img/PLAYER.LST' is damaged: its size is 4095 bytes, but its cluster chain holds 3 clusters of 512",
         "'dos.img' is already inconsistent ('PLAYER.LST' is 4095 bytes long, but its cluster chain holds 3 clusters of 512)" + nothing},
        {"FAT copies that differ", [](fat_bytes& i, const floppy_layout& l) { l.set_entry(i, 1, 5, 0xFFF); },
         "",
         "'dos.img' is already inconsistent (its FAT copies differ at cluster 5, in the chain of 'PLAYER.LST')" + nothing},
        {"a chain longer than its file", [](fat_bytes& i, const floppy_layout& l) { for (int f : {0, 1}) { l.set_entry(i, f, 6, 7); l.set_entry(i, f, 7, 0xFFF); } },
         "'dos.img/PLAYER.LST' is damaged: its cluster chain runs on past the 3 clusters that its 1500 bytes take",
         "'dos.img' is already inconsistent (the cluster chain of 'PLAYER.LST' runs on past the 3 clusters that its 1500 bytes take)" + nothing},
        {"a chain into a bad cluster", [](fat_bytes& i, const floppy_layout& l) { l.set_entry(i, 0, 5, 0xFF7); l.set_entry(i, 1, 5, 0xFF7); },
         "'dos.img/PLAYER.LST' is damaged: its cluster chain leads from cluster 5 to one the FAT marks bad",
         "'dos.img' is already inconsistent ('dos.img/PLAYER.LST': its cluster chain leads from cluster 5 to one the FAT marks bad)" + nothing},
        {"a chain into a free cluster", [](fat_bytes& i, const floppy_layout& l) { l.set_entry(i, 0, 5, 0); l.set_entry(i, 1, 5, 0); },
         "'dos.img/PLAYER.LST' is damaged: its cluster chain leads to cluster 5, which the FAT marks free",
         "'dos.img' is already inconsistent ('dos.img/PLAYER.LST': its cluster chain leads to cluster 5, which the FAT marks free)" + nothing},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.shows);
        // Each case damages its own copy, so that one kind of damage cannot hide or cause another.
        fat_bytes image = pristine;
        const floppy_layout layout(image);
        c.damage(image, layout);
        amiga_disk::memory_source source(image);
        auto v = volume::open(source, "dos.img");
        ASSERT_TRUE(v);
        // A default folder stands for the root, so no find_folder is needed.
        auto read = v.value().read_file(fat_fs::folder{}, "PLAYER.LST", 1 << 20);
        if (!c.read_error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.read_error);
        }
        const fat_bytes data = fat_pattern(100, 9);
        // The job replaces both files, so both old chains are looked at. That is how damage in
        // HALLFAME.LST's chain stops a job that also writes PLAYER.LST.
        const fat_fs::new_file files[] = {{"PLAYER.LST", data}, {"HALLFAME.LST", data}};
        auto written = v.value().write_files(fat_fs::folder{}, files, NOON);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.write_error);
        EXPECT_TRUE(v.value().changed_blocks().empty());
    }
}

TEST(fat_volume, a_new_file_in_a_deleted_entry_takes_the_long_name_left_before_it_away) {
    KORVIX_NEED_FAT_TOOLS();
    scratch_dir scratch;
    // "A Long Name.txt" takes the root's first three entries, two of them its
    // long name, and cluster 2. Deleted as DOS deletes it, only its short
    // entry is marked and its cluster freed: the long name stays behind.
    fat_bytes image = make_fat_volume(scratch.path, 12, 1440, {{"A Long Name.txt", fat_pattern(10, 1)}});
    const floppy_layout layout(image);
    // Byte 11 of an entry holds its attributes, and 0x0F marks a piece of a long name. This makes
    // sure the root begins as the test assumes before bytes are changed at fixed places.
    ASSERT_EQ(image[layout.root + 11], 0x0F);
    // 0xE5 as the first byte of a name marks the entry deleted. Entries are 32 bytes, so the short
    // one, the third, starts at 64.
    image[layout.root + 64] = 0xE5;
    // Both copies are freed alike; a difference between them would be damage of another kind.
    layout.set_entry(image, 0, 2, 0);
    layout.set_entry(image, 1, 2, 0);
    amiga_disk::memory_source source(image);
    auto v = volume::open(source, "dos.img");
    ASSERT_TRUE(v);
    const fat_bytes players = fat_pattern(2560, 2);
    const fat_fs::new_file files[] = {{"PLAYER.LST", players}};
    ASSERT_TRUE(v.value().write_files(fat_fs::folder{}, files, NOON));
    const fat_bytes after = with_changes(image, v.value().changed_blocks());
    // The two long-name pieces must be marked deleted as well, or they would stand directly before
    // PLAYER.LST's entry without belonging to it.
    EXPECT_EQ(after[layout.root + 0], 0xE5);
    EXPECT_EQ(after[layout.root + 32], 0xE5);
    // The first 11 bytes of an entry are the name padded to eight and the extension, with no dot.
    // Finding them at byte 64 shows that the deleted entry was used again.
    EXPECT_EQ(std::string(after.begin() + static_cast<std::ptrdiff_t>(layout.root + 64),
                          after.begin() + static_cast<std::ptrdiff_t>(layout.root + 75)),
              "PLAYER  LST");
    expect_fat_sound(after, 0, {{"PLAYER.LST", players}});
}

// A folder typed by its long name is found in any case, as Windows finds
// it: 'um.img/SPIELST\xC4NDE' is the folder "Spielst\xE4nde".
TEST(fat_names, long_names_match_ignoring_case_with_their_accented_letters) {
    EXPECT_TRUE(fat_fs::same_ignoring_case("Spielst\xE4nde", "SPIELST\xC4NDE"));
    EXPECT_TRUE(fat_fs::same_ignoring_case("\xC9t\xE9 \xDE", "\xE9T\xC9 \xFE"));
    // These two signs are 0x20 apart, just like a letter's two cases, so a comparison that merely
    // ignored that bit would wrongly match them.
    EXPECT_FALSE(fat_fs::same_ignoring_case("a\xF7", "A\xD7"));  // division and multiplication signs
    EXPECT_FALSE(fat_fs::same_ignoring_case("Saves", "Saves2"));
}

TEST(fat_volume, refusals_name_what_they_found) {
    KORVIX_NEED_FAT_TOOLS();
    scratch_dir scratch;
    const fat_bytes floppy = make_fat_volume(scratch.path, 12, 1440);
    struct open_case {
        const char* shows;
        std::function<void(fat_bytes&)> change;
        std::string error;
    };
    // The changes hit fields at fixed places: the maker's name at byte 3, root entries at 17,
    // total sectors at 19 and sectors to a FAT at 22. FF FF at 19 makes 65535 sectors, or 33553920
    // bytes, against the floppy's 1474560. FF 0F at 22 makes 4095 sectors to a FAT, more than the
    // floppy's 2880 in all.
    const open_case cases[] = {
        {"exFAT", [](fat_bytes& i) { std::copy_n("EXFAT   ", 8, i.begin() + 3); },
         "'dos.img' holds exFAT, which korvix cannot read; it reads FAT12, FAT16 and FAT32"},
        {"NTFS", [](fat_bytes& i) { std::copy_n("NTFS    ", 8, i.begin() + 3); i[0] = 0x33; },
         "'dos.img' holds NTFS, which korvix cannot read; it reads FAT12, FAT16 and FAT32"},
        {"a volume larger than the image", [](fat_bytes& i) { i[19] = 0xFF; i[20] = 0xFF; },
         "'dos.img' has a damaged FAT boot sector: it says 33553920 bytes, but the volume has 1474560"},
        {"FATs that leave no room for data", [](fat_bytes& i) { i[22] = 0xFF; i[23] = 0x0F; },
         "'dos.img' has a damaged FAT boot sector: its FATs and root folder fill the whole volume"},
        {"no boot sector at all", [](fat_bytes& i) { i[0] = 'D'; i[1] = 'O'; i[2] = 'S'; },
         "'dos.img' holds no FAT file system: its first sector is no FAT boot sector"},
        // FAT32's layout (no 16-bit FAT size) read over FAT12's extended
        // fields, the fixed root folder still counted.
        {"FAT32's fields with FAT12's root folder",
         [](fat_bytes& i) { i[22] = i[23] = 0; fat_fs::put_u32le(i, 36, 24); },
         "'dos.img' has a damaged FAT boot sector: FAT32's fields with a fixed root folder of 224 entries"},
        {"FAT12's fields without a root folder", [](fat_bytes& i) { i[17] = 0; i[18] = 0; },
         "'dos.img' has a damaged FAT boot sector: FAT12 with no root folder"},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.shows);
        fat_bytes image = floppy;
        c.change(image);
        amiga_disk::memory_source source(image);
        auto v = volume::open(source, "dos.img");
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message, c.error);
    }

    // What the job itself asks and the volume cannot give.
    const fat_bytes small_root = make_fat_volume(scratch.path, 12, 1440,
                                                 {{"A", {1}}, {"B", {2}}, {"C", {3}}, {"D", {4}}}, {"-r", "16"});
    amiga_disk::memory_source source(small_root);
    auto v = volume::open(source, "dos.img");
    ASSERT_TRUE(v);
    // 1500 KiB are 3000 clusters of 512 bytes. first_share and second_share take 1000 and 2000, so
    // either fits alone into the 2856 free, but not both together.
    const fat_bytes huge(1500 * 1024), one(1), first_share(1000 * 512), second_share(2000 * 512);
    std::vector<fat_fs::new_file> many;
    std::vector<std::string> names;
    // The root has 16 entries and four files in it, so thirteen new names are one too many. At one
    // cluster each they would fit easily, which leaves the entries as the only limit.
    for (int i = 0; i < 13; ++i) names.push_back("N" + std::to_string(i));
    for (const std::string& n : names) many.push_back({n, one});
    struct job_case {
        const char* shows;
        std::vector<fat_fs::new_file> files;
        std::string error;
    };
    const job_case jobs[] = {
        {"more than the disk holds", {{"LEVELS.DAT", huge}},
         "no room on 'dos.img': the job needs 3000 clusters of 512 bytes, and 2856 are free"},
        {"more than the disk holds beside the file replaced", {{"A", huge}},
         "no room on 'dos.img': the job needs 3000 clusters of 512 bytes, and 2856 are free (a replaced file's clusters "
         "are freed only once its new ones are written)"},
        // Counted as free before the job, not after its first file took its share.
        {"a second file that no longer fits", {{"LEVEL.LST", first_share}, {"LEVELS.DAT", second_share}},
         "no room on 'dos.img': the job needs 3000 clusters of 512 bytes, and 2856 are free"},
        {"a root folder too small for the new files", many,
         "cannot write into the root folder of 'dos.img': the job makes 13 new files, and only 12 of its 16 entries are "
         "free"},
        {"a name DOS cannot hold", {{"LEVELS.DATA", one}},
         "cannot write 'dos.img/LEVELS.DATA': DOS has no such name (8.3 letters, digits and the like)"},
        {"one name twice", {{"a", one}, {"A", one}}, "cannot write 'dos.img/A' twice in one job"},
    };
    // One volume serves all the jobs. That works because a refused job leaves nothing behind, so
    // each one meets the same 2856 free clusters and 12 free entries.
    for (const job_case& c : jobs) {
        SCOPED_TRACE(c.shows);
        auto written = v.value().write_files(fat_fs::folder{}, c.files, NOON);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.error);
        EXPECT_TRUE(v.value().changed_blocks().empty());
    }
}

}  // namespace
}  // namespace korvix::test
