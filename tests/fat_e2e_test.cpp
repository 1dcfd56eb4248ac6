// The built korvix with the DOS side inside a FAT image: a floppy, a disk
// with a master boot record, a fixed VHD. Each job writes what it writes into
// a folder, byte for byte with the same report; every image written passes
// fsck.fat -n and reads back with mcopy; what lies outside the volume (the
// boot record, the other partition, the VHD's footer) never changes; a run
// killed at any call that changes a file leaves each job old or new.

#include <algorithm>
#include <set>

#include <sys/stat.h>

#include "fat_fs/volume.h"
#include "fat_images.h"
#include "folders.h"
#include "image_builder.h"

using namespace korvix;
using namespace korvix::test;

namespace {

// The dry-run test spells out the sizes of LEVEL.LST and LEVELS.DAT as literals (3108 and 4608
// bytes), so a change here has to be checked against that text.
constexpr std::size_t LEVELS = 3;
// The files a job may replace. make_image puts them into the image from the dos folder and
// dos_files_of looks for the same names afterwards, so a name added here is both planted and
// checked. The kill test splits them by hand into two pairs, one for each job.
const char* const DOS_FILES[] = {"PLAYER.LST", "HALLFAME.LST", "LEVEL.LST", "LEVELS.DAT"};

// How the DOS disk is laid out, and where the game's folder is in it.
struct disk_case {
    // Used only to label failures through SCOPED_TRACE.
    const char* name;
    // The FAT width. With one partition it also picks the type byte in the boot record: 0x0C for
    // 32, otherwise 0x06.
    int bits;
    std::uint64_t kib;
    enum class shape { bare, mbr, two_partitions, vhd } how;
    std::string inside;  // after the image's name
    // Extra arguments for making the volume. The FAT32 cases ask for one sector per cluster: 40000
    // KiB is 80000 sectors of 512 bytes, which leaves well over the 65525 clusters FAT32 needs
    // once the tables are taken off. Two sectors per cluster would fall below that.
    std::vector<std::string> options = {};
};

// Other tests pick entries by index: 0 is the bare floppy, 1 the FAT16 partition, 2 the FAT32
// partition, 3 the disk with two partitions. Add new cases at the end, or those tests run on
// another disk. One case names the folder "game" in small letters although the image holds GAME,
// so the lookup has to ignore case.
const disk_case DISKS[] = {
    {"a_fat12_floppy", 12, 1440, disk_case::shape::bare, "GAME"},
    {"a_fat16_partition", 16, 16384, disk_case::shape::mbr, "GAME"},
    {"a_fat32_partition", 32, 40000, disk_case::shape::mbr, "game", {"-s", "1"}},
    {"the_second_partition_by_number", 32, 40000, disk_case::shape::two_partitions, "2/GAME", {"-s", "1"}},
    {"a_fixed_vhd", 16, 16384, disk_case::shape::vhd, "GAME"},
};

// Holds one DOS image and what is needed to judge it after a run. A test calls make_image first,
// which fills every member below except the image's path; it then runs korvix on the path in
// inside and compares the image read back with bytes. Calling make_image again replaces the whole
// state, so one test can go through several disks.
class fat_side : public e2e {
protected:
    std::string root_pattern() const override { return memory_root_pattern(); }

    void SetUp() override {
        // The base goes first because the paths below are built on its members root, amiga and
        // dos.
        e2e::SetUp();
        KORVIX_NEED_FAT_TOOLS();
        image = root / "dos.img";
        make_amiga_folder(amiga, LEVELS);
        make_dos_folder(dos, LEVELS);
    }

    // The image of the case, with the DOS folder's files in GAME beside a
    // file that no job writes and one with a long name. Remembers where the
    // volume lies.
    void make_image(const disk_case& c) {
        std::map<std::string, fat_bytes> files{{"README.TXT", fat_pattern(900, 1)},
                                               {"GAME/Saved Games.txt", fat_pattern(1200, 2)}};
        // The starting contents come from the dos folder, so a run on the image and a run on a
        // copy of that folder begin with the same files and can be compared.
        for (const char* name : DOS_FILES) files[std::string("GAME/") + name] = read_bytes(dos / name);
        // Recorded apart from the job's files, because these two must come back unchanged after
        // any job.
        kept = {{"README.TXT", files["README.TXT"]}, {"GAME/Saved Games.txt", files["GAME/Saved Games.txt"]}};
        fs::create_directories(scratch / "made");
        const fat_bytes volume = make_fat_volume(scratch / "made", c.bits, c.kib, files, c.options);
        volume_size = volume.size();
        volume_offset = 0;
        switch (c.how) {
        case disk_case::shape::bare: bytes = volume; break;
        case disk_case::shape::mbr: bytes = with_mbr({{c.bits == 32 ? std::uint8_t{0x0C} : std::uint8_t{0x06}, volume}}); break;
        // A fixed VHD is the raw disk followed by a footer, so the partition inside keeps the
        // offset it has in a plain disk image.
        case disk_case::shape::vhd: bytes = as_vhd(with_mbr({{0x06, volume}})); break;
        case disk_case::shape::two_partitions: {
            // The first partition is a decoy: it has a GAME folder with two of the same file names
            // but other contents. A job that ignored the "2" in the path would write here, and
            // expect_outside_unchanged would catch it.
            const fat_bytes first = make_fat_volume(scratch / "made", 16, 16384, {{"GAME/PLAYER.LST", fat_pattern(2560, 9)},
                                                                                      {"GAME/HALLFAME.LST", fat_pattern(36, 9)}});
            bytes = with_mbr({{0x06, first}, {0x0C, volume}});
            // Partitions start on whole MiB, the first at 1 MiB. The first volume's size is
            // rounded up to a MiB and added: 16384 KiB is exactly 16 MiB, so the second volume
            // starts at 17 MiB. This has to agree with the layout with_mbr makes, or the checks
            // look at the wrong bytes.
            volume_offset = (1 << 20) + (first.size() + (1 << 20) - 1) / (1 << 20) * (1 << 20);
            break;
        }
        }
        // A lone partition starts at 1 MiB. The bare volume stays at 0, and the offset for two
        // partitions was worked out in the switch.
        if (c.how != disk_case::shape::bare && c.how != disk_case::shape::two_partitions) volume_offset = 1 << 20;
        write_bytes(image, bytes);
        inside = (image / c.inside).string();
    }

    // Everything of the image but the volume, as it was made.
    void expect_outside_unchanged(const fat_bytes& now) const {
        // The sizes must match before the ranges below are compared, since their iterators are
        // taken from both buffers. A failed ASSERT leaves only this function; the calling test
        // goes on.
        ASSERT_EQ(now.size(), bytes.size());
        EXPECT_TRUE(std::equal(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(volume_offset), bytes.begin()));
        // For a bare floppy the volume is the whole image, so both ranges are empty and only the
        // size is checked. For a VHD the tail after this point includes the footer.
        const auto end = static_cast<std::ptrdiff_t>(volume_offset + volume_size);
        EXPECT_TRUE(std::equal(now.begin() + end, now.end(), bytes.begin() + end));
    }

    // The files the volume should hold once a job has made it equal to the given folder, keyed by
    // their path inside the volume. It starts from kept, so make_image must have run before.
    std::map<std::string, fat_bytes> dos_files_of(const fs::path& folder) const {
        std::map<std::string, fat_bytes> files = kept;
        for (const char* name : DOS_FILES) files[std::string("GAME/") + name] = read_bytes(folder / name);
        return files;
    }

    fs::path image;
    std::string inside;
    // The image as it was last made, and the baseline for every comparison. A test that alters the
    // image on purpose alters this too.
    fat_bytes bytes;
    // Both in bytes, counted from the start of the image file.
    std::uint64_t volume_offset = 0, volume_size = 0;
    std::map<std::string, fat_bytes> kept;
};

// The folder run serves as the model: each of the twenty pairs of disk and job runs once on copies
// of the folders and once on a fresh image, and the two must agree. The model is made anew each
// time, so no round sees what an earlier one wrote.
TEST_F(fat_side, every_job_on_every_kind_of_disk_does_what_it_does_on_a_folder) {
    for (const disk_case& c : DISKS) {
        for (const char* word : {"ad", "adl", "da", "dal"}) {
            SCOPED_TRACE(std::string(c.name) + " " + word);
            fs::remove_all(root / "expected");
            fs::remove_all(root / "amiga_copy");
            fs::copy(dos, root / "expected");
            fs::copy(amiga, root / "amiga_copy");
            const run_result on_folder = korvix({word, (root / "amiga_copy").string(), (root / "expected").string()});
            ASSERT_EQ(on_folder.status, 0) << on_folder.err;
            make_image(c);
            const snapshot amiga_before = take_snapshot(amiga);

            const run_result on_image = korvix({word, amiga.string(), inside});

            EXPECT_EQ(on_image.status, 0) << on_image.err;
            // The two runs are given different paths, so this also holds the report on standard
            // output to text that does not depend on them.
            EXPECT_EQ(on_image.out, on_folder.out);
            EXPECT_EQ(on_image.err, "");
            const fat_bytes now = read_bytes(image);
            expect_outside_unchanged(now);
            // The job word begins with the side that is read: "ad" and "adl" write the image, "da"
            // and "dal" write the Amiga folder. The Amiga folder comes first on the command line
            // either way.
            if (word[0] == 'a') {
                expect_fat_sound(now, volume_offset, dos_files_of(root / "expected"), volume_size);
                EXPECT_PRED_FORMAT2(same_files, take_snapshot(amiga), amiga_before);
            } else {
                EXPECT_TRUE(now == bytes) << "a job that only reads the image changed it";
                EXPECT_PRED_FORMAT2(same_files, take_snapshot(amiga), take_snapshot(root / "amiga_copy"));
                // This job wrote into amiga, which the next round copies as its starting point, so
                // it is set up again here. Otherwise later rounds would start from converted
                // files.
                fs::remove_all(amiga);
                fs::copy(root / "amiga_copy", amiga);
                make_amiga_folder(amiga, LEVELS);
            }
            // An exact list, so a journal, backup or temporary file left beside the image fails
            // the test.
            EXPECT_EQ(names_in(root), (std::vector<std::string>{"amiga", "amiga_copy", "dos", "dos.img", "expected", "scratch"}));
        }
    }
}

TEST_F(fat_side, a_dry_run_changes_nothing_and_a_backup_keeps_the_old_image) {
    make_image(DISKS[1]);
    const run_result dry = korvix({"-n", "-b", "adl", amiga.string(), inside});
    EXPECT_EQ(dry.status, 0) << dry.err;
    const std::string shown = inside + separator();
    // The whole text is compared, so the order of the files and their sizes are fixed here as well
    // as the wording. The backup is named after the image, not after the folder inside it.
    EXPECT_EQ(dry.err, "korvix: would keep the old image as '" + image.string() + "~'\n"
                       "korvix: would replace '" + shown + "PLAYER.LST', 2560 bytes\n"
                       "korvix: would replace '" + shown + "HALLFAME.LST', 36 bytes\n"
                       "korvix: would replace '" + shown + "LEVEL.LST', 3108 bytes\n"
                       "korvix: would replace '" + shown + "LEVELS.DAT', 4608 bytes\n");
    EXPECT_TRUE(read_bytes(image) == bytes);

    const run_result real = korvix({"-b", "adl", amiga.string(), inside});
    EXPECT_EQ(real.status, 0) << real.err;
    // rfind with position 0 tests for a prefix; what follows the comma is not compared.
    EXPECT_EQ(real.err.rfind("korvix: kept the old image as '" + image.string() + "~', ", 0), 0u) << real.err;
    EXPECT_TRUE(read_bytes(root / "dos.img~") == bytes);
    // The empty map gives no file contents to compare; this test is about the backup, and others
    // compare what the job writes.
    expect_fat_sound(read_bytes(image), volume_offset, {}, volume_size);
}

// mkfs.fat -C leaves the volume's free clusters as holes, and filling them
// dates the image anew: the run's own room-taking is no other program's write.
TEST_F(fat_side, a_sparse_image_as_mkfs_makes_it_is_written_on_the_first_run) {
    KORVIX_SKIP_ON_WINDOWS("holes are made with ftruncate");
    fs::copy(dos, root / "expected");
    ASSERT_EQ(korvix({"adl", amiga.string(), (root / "expected").string()}).status, 0);
    make_image(DISKS[0]);
    ASSERT_TRUE(write_sparse(image, bytes));
    struct stat status {};
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size. The floppy has
    // 1474560 bytes, so at 1440 allocated blocks or more, half of it, the file system has not kept
    // the holes and the test would prove nothing.
    if (static_cast<std::uint64_t>(status.st_blocks) * 512 >= bytes.size() / 2) GTEST_SKIP() << "no holes here";

    const run_result run = korvix({"adl", amiga.string(), inside});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expect_fat_sound(read_bytes(image), volume_offset, dos_files_of(root / "expected"), volume_size);
}

TEST_F(fat_side, an_image_open_in_another_program_is_refused) {
    KORVIX_SKIP_ON_WINDOWS("the holder is found through /proc");
    make_image(DISKS[0]);
    const pid_t holder = fork();
    if (holder == 0) {
        // The descriptor is opened without O_CLOEXEC and so survives the exec: the sleep process
        // goes on holding the image open. The child leaves through _exit, which skips the exit
        // handlers it inherited from the test program.
        if (::open(image.c_str(), O_RDWR) < 0) _exit(1);
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string comm = "/proc/" + std::to_string(holder) + "/comm";
    // The child carries the test program's name until the exec, and it opens the image before
    // that. Once comm reads "sleep", the image is therefore open and the name in the expected
    // message is right. The wait gives up after 5000 tries of a millisecond, about five seconds.
    for (int i = 0; i < 5000 && read_text(comm) != "sleep\n"; ++i) usleep(1000);
    const run_result refused = korvix({"ad", amiga.string(), inside});
    // The child is ended and reaped before anything is checked, so a failed expectation leaves no
    // process behind.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "korvix: '" + image.string() + "' is open in sleep (process " + std::to_string(holder) +
                               "); close it there first, nothing was written\n");
    EXPECT_TRUE(read_bytes(image) == bytes);
}

TEST_F(fat_side, the_first_fat_partition_of_several_is_told) {
    make_image(DISKS[3]);
    // The path has no partition number, so the job reads the decoy in partition 1. That one holds
    // only PLAYER.LST and HALLFAME.LST, which is enough for "da" without the levels.
    const run_result run = korvix({"da", amiga.string(), (image / "GAME").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "korvix: '" + image.string() + "' has 2 FAT partitions; korvix uses the first, partition 1 "
                       "(FAT16); name another by its number, as in '" + image.string() + "/2'\n");
}

TEST_F(fat_side, refusals_name_what_the_image_holds_and_change_nothing) {
    struct refusal {
        const char* shows;
        // Makes the disk of the case from a good one, which most cases change by a few bytes or
        // not at all.
        std::function<fat_bytes(const fat_bytes& made)> disk;
        std::vector<std::string> args;  // {I} stands for the image
        std::string err;
    };
    make_image(DISKS[1]);
    const fat_bytes made = bytes;
    image_builder::image adf(image_builder::FFS, 1760, "Game");
    // The edits rely on the layout of DISKS[1]. The boot record's first entry starts at byte 446
    // and its type is 4 bytes in, so byte 450 turns the partition into NTFS (07h) or an extended
    // one (0Fh). The volume starts at 1 MiB, and the 8-byte name 3 bytes into its boot sector is
    // what marks exFAT or NTFS. The exFAT case leaves the type at 06h, so there the refusal must
    // come from the boot sector and not from the type.
    const refusal cases[] = {
        {"an Amiga floppy named as the DOS path", [&](const fat_bytes&) { return adf.bytes(); }, {"adl", "{A}", "{I}/GAME"},
         "korvix: '{I}' is an Amiga floppy image; the DOS path takes a folder, a FAT disk image or a game zip\n"},
        {"a FAT image named as the Amiga path", [](const fat_bytes& m) { return m; }, {"da", "{I}/GAME", "{D}"},
         "korvix: '{I}' is a DOS disk image (FAT); the Amiga path takes a folder, an Amiga disk image or an install archive\n"},
        {"a dynamic VHD", [](const fat_bytes& m) { return as_vhd(m, 3); }, {"ad", "{A}", "{I}/GAME"},
         "korvix: '{I}' is a dynamic VHD, which korvix cannot write; convert it to a fixed VHD or a raw image first\n"},
        {"exFAT", [](fat_bytes m) { std::copy_n("EXFAT   ", 8, m.begin() + (1 << 20) + 3); return m; }, {"ad", "{A}", "{I}/GAME"},
         "korvix: '{I}' holds exFAT, which korvix cannot read; it reads FAT12, FAT16 and FAT32\n"},
        {"an NTFS partition", [](fat_bytes m) { m[446 + 4] = 0x07; std::copy_n("NTFS    ", 8, m.begin() + (1 << 20) + 3); return m; },
         {"ad", "{A}", "{I}/GAME"}, "korvix: '{I}' has no FAT partition; it has 1 (type 07h, NTFS)\n"},
        {"an extended partition alone", [](fat_bytes m) { m[446 + 4] = 0x0F; return m; }, {"ad", "{A}", "{I}/GAME"},
         "korvix: '{I}' has no FAT partition; it has 1 (type 0Fh, an extended partition, whose logical drives korvix "
         "cannot read)\n"},
        {"a partition that is not there", [](const fat_bytes& m) { return m; }, {"ad", "{A}", "{I}/3/GAME"},
         "korvix: '{I}' has no partition 3; it has 1 (type 06h)\n"},
        {"a folder that is not there", [](const fat_bytes& m) { return m; }, {"ad", "{A}", "{I}/SAVES"},
         "korvix: cannot find folder '{I}/SAVES' on the disk\n"},
        {"neither disk", [](const fat_bytes&) { return fat_pattern(4096, 3); }, {"ad", "{A}", "{I}/GAME"},
         "korvix: '{I}' is not a DOS disk image: it holds neither a FAT volume nor a master boot record; the DOS path "
         "takes a folder, a FAT disk image or a game zip\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.shows);
        const fat_bytes disk = c.disk(made);
        write_bytes(image, disk);
        const snapshot amiga_before = take_snapshot(amiga), dos_before = take_snapshot(dos);
        std::vector<std::string> args;
        for (std::string arg : c.args) {
            // Each mark is three characters long and is replaced once per argument: "{I}/GAME"
            // becomes the image's path followed by /GAME.
            for (auto [mark, with] : {std::pair{"{I}", image.string()}, {"{A}", amiga.string()}, {"{D}", dos.string()}})
                if (auto at = arg.find(mark); at != std::string::npos) arg.replace(at, 3, with);
            args.push_back(arg);
        }
        const run_result run = korvix(args);
        // A refusal ends with 1; a usage error, as in the overlay test below, ends with 2.
        EXPECT_EQ(run.status, 1);
        std::string err = c.err;
        // A message may name the image more than once, so this goes on until no mark is left.
        for (std::size_t at; (at = err.find("{I}")) != std::string::npos;) err.replace(at, 3, image.string());
        EXPECT_EQ(run.err, err);
        EXPECT_TRUE(read_bytes(image) == disk);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(amiga), amiga_before);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(dos), dos_before);
    }
}

// A volume whose boot sector says it was not cleanly unmounted may be
// mounted by Linux right now, which marks it so until it unmounts it: the
// run says so, and leaves the mark for fsck.fat, neither clearing nor
// setting it.
TEST_F(fat_side, a_volume_marked_not_cleanly_unmounted_is_told_and_keeps_its_mark) {
    // The byte that holds the mark lies at 37 in a FAT12 or FAT16 boot sector and at 65 in a FAT32
    // one, whose header is longer. Bit 0 is the mark.
    for (const auto& [disk, state] : {std::pair{DISKS[1], std::size_t{37}}, std::pair{DISKS[2], std::size_t{65}}}) {
        SCOPED_TRACE(disk.name);
        make_image(disk);
        // Set in the baseline as well as in the file, so the comparisons below expect the mark to
        // be there.
        bytes[volume_offset + state] |= 0x01;
        write_bytes(image, bytes);
        fresh_folders();
        make_amiga_folder(amiga, LEVELS);
        const run_result run = korvix({"ad", amiga.string(), inside});
        EXPECT_EQ(run.status, 0) << run.err;
        // Searched for and not compared whole, so other messages may stand beside it.
        EXPECT_NE(run.err.find("korvix: '" + image.string() +
                               "' is marked as not cleanly unmounted, as Linux marks a volume it has mounted: if it "
                               "is mounted now, unmount it before running korvix; korvix leaves the mark as it is\n"),
                  std::string::npos)
            << run.err;
        const fat_bytes after = read_bytes(image);
        expect_outside_unchanged(after);
        EXPECT_EQ(after[volume_offset + state], bytes[volume_offset + state]);
        // The whole boot sector must stay as it was, not just the byte with the mark.
        EXPECT_TRUE(std::equal(after.begin() + static_cast<std::ptrdiff_t>(volume_offset),
                               after.begin() + static_cast<std::ptrdiff_t>(volume_offset + 512),
                               bytes.begin() + static_cast<std::ptrdiff_t>(volume_offset)));
    }
}

// A FAT image is no Amiga disk's overlay: naming one is a usage error, as
// every other --overlay that does not fit its side is, and nothing is read.
TEST_F(fat_side, a_fat_image_named_as_an_amiga_overlay_is_a_usage_error) {
    make_image(DISKS[0]);
    image_builder::image adf(image_builder::FFS, 1760, "Game");
    adf.add_file(adf.root(), "ZEZA_03", read_bytes(EXAMPLE));
    const fs::path floppy = root / "Game.adf";
    write_bytes(floppy, adf.bytes());
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--overlay", image.string(), "ad", floppy.string(), dos.string()},
         "korvix: --overlay names the DOS disk image '" + image.string() + "', but '" + floppy.string() +
             "' is a floppy image, whose overlay is an emulator's overlay file\n"},
        {{"--overlay", image.string() + "/GAME", "da", amiga.string(), dos.string()},
         "korvix: --overlay names the DOS disk image '" + image.string() + "/GAME', but '" + amiga.string() +
             "' is an install, whose save folder is a folder or a folder inside a hard-disk image\n"},
    };
    // Taken over all of root, so it covers the image, the floppy and both folders, and would also
    // show a newly created file.
    const snapshot before = take_snapshot(root);
    for (const auto& c : cases) {
        const run_result run = korvix(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out.rfind("korvix ad|da[l][nn]", 0), 0u) << run.out;
    }
    EXPECT_PRED_FORMAT2(same_files, take_snapshot(root), before);
}

// What a pair of files written by one job looks like after a cut-off run. mixed means a torn job,
// or a file that could not be read.
enum class job_state { old_files, new_files, mixed };

// Every round starts from the same old image, cuts a run off at one change, lets a second run
// recover, and then reads the volume with the program's own FAT code and with fsck.fat. The model
// for the new contents is a finished run on a folder.
TEST_F(fat_side, a_run_killed_at_any_call_that_changes_a_file_leaves_each_job_old_or_new) {
    KORVIX_SKIP_ON_WINDOWS("these runs are cut off by the preloaded shim, which works on Linux processes");
    const disk_case& c = DISKS[2];  // FAT32: its FSInfo sector changes too
    fs::copy(dos, root / "expected");
    ASSERT_EQ(korvix({"adl", amiga.string(), (root / "expected").string()}).status, 0);
    make_image(c);
    const fat_bytes old_image = bytes;
    std::map<std::string, fat_bytes> old_files, new_files;
    for (const char* name : DOS_FILES) {
        old_files[name] = read_bytes(dos / name);
        new_files[name] = read_bytes(root / "expected" / name);
    }
    // Taken before the first cut-off run, so any name that turns up later was left by a run.
    const std::vector<std::string> root_names = names_in(root);
    const auto state_of = [&](const fat_fs::volume& v, const fat_fs::folder& game, std::initializer_list<const char*> names) {
        bool all_old = true, all_new = true;
        for (const char* name : names) {
            auto got = v.read_file(game, name, 1 << 20);
            EXPECT_TRUE(got) << got.error().message;
            if (!got) return job_state::mixed;
            all_old = all_old && got.value() == old_files[name];
            all_new = all_new && got.value() == new_files[name];
        }
        // With PLAYER.LST new and HALLFAME.LST still old, both flags are false and the answer is
        // mixed. The old and new contents must differ in at least one file of the pair, or a
        // finished job would count as old.
        return all_old ? job_state::old_files : all_new ? job_state::new_files : job_state::mixed;
    };

    std::set<std::pair<job_state, job_state>> seen;
    const auto cut_off = [&](const run_limits& limits) {
        // The image is put back each time, so a cut never builds on the result of an earlier one.
        write_bytes(image, old_image);
        return korvix({"adl", amiga.string(), inside}, limits);
    };
    const int kills = kill_at_every_change(cut_off, [&] {
        // A job that only reads the image puts back what the cut-off run left.
        fs::remove_all(root / "other");
        fs::create_directory(root / "other");
        const run_result next = korvix({"da", (root / "other").string(), inside});
        EXPECT_EQ(next.status, 0) << next.err;
        // Removed before the names are compared, since root_names was taken without it.
        fs::remove_all(root / "other");
        EXPECT_EQ(names_in(root), root_names) << "a journal or temporary file is left";

        const fat_bytes now = read_bytes(image);
        expect_outside_unchanged(now);
        // The volume is cut out of the disk because both readers below are given a bare volume,
        // without a boot record in front.
        const fat_bytes volume_bytes(now.begin() + static_cast<std::ptrdiff_t>(volume_offset),
                                     now.begin() + static_cast<std::ptrdiff_t>(volume_offset + volume_size));
        amiga_disk::memory_source source(volume_bytes);
        auto v = fat_fs::volume::open(source, "dos.img");
        // An ASSERT inside this lambda ends only the current check, not the test.
        ASSERT_TRUE(v) << v.error().message;
        const std::string game_part[] = {"GAME"};
        auto game = v.value().find_folder(game_part);
        ASSERT_TRUE(game) << game.error().message;
        const auto players = state_of(v.value(), game.value(), {"PLAYER.LST", "HALLFAME.LST"});
        const auto levels = state_of(v.value(), game.value(), {"LEVEL.LST", "LEVELS.DAT"});
        EXPECT_NE(players, job_state::mixed);
        EXPECT_NE(levels, job_state::mixed);
        seen.insert({players, levels});
        write_bytes(root / "volume.img", volume_bytes);
        const reader_run fsck = run_reader({"fsck.fat", "-n", (root / "volume.img").string()}, scratch);
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        // Must be gone before the next round, whose list of names would otherwise show it as a
        // leftover.
        fs::remove(root / "volume.img");
    });
    // Guards against a run in which hardly anything was cut off, where the checks above would pass
    // without having tested much.
    EXPECT_GT(kills, 10);
    // Both jobs go into the image behind one journal, so they are old or new
    // together.
    EXPECT_TRUE(seen.count({job_state::old_files, job_state::old_files}));
    EXPECT_TRUE(seen.count({job_state::new_files, job_state::new_files}));
    // Two jobs with three states each give nine possible pairs. With the two above present, a size
    // of two rules out the rest, such as new players beside old levels.
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
