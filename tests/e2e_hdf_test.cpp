// The built korvix on hard-disk images: a folder of one partition of an
// image with a partition table, or of a bare partition, read and written as
// a folder of files is, with the same report and the same bytes. Every image
// written is read back by korvix's own check and by unadf, one partition at a
// time, and nothing outside the job's own blocks changes.

#include <algorithm>
#include <set>

#include "amiga_disk/layout.h"
#include "amiga_disk/volume.h"
#include "disk_readers.h"
#include "folders.h"
#include "hdf_builder.h"
#include "image_builder.h"

using namespace korvix;
using namespace korvix::test;
namespace ib = korvix::image_builder;

namespace {

constexpr std::size_t BLOCK = 512;
// Past 25 bitmap blocks of 4064 blocks each, the root's own pointers end and
// the bitmap goes on through extension blocks.
constexpr std::uint64_t FIRST_EXTENDED_BLOCK = 2 + 25 * 4064;

using named_files = std::map<std::string, file_bytes>;

named_files files_of(const fs::path& dir) {
    named_files files;
    for (const auto& entry : fs::directory_iterator(dir)) files[entry.path().filename().string()] = read_bytes(entry.path());
    return files;
}

std::vector<std::string> names_of(const named_files& files) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    return names;
}

file_bytes block_of(const file_bytes& bytes, std::uint64_t n) {
    const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(n * BLOCK);
    return file_bytes(at, at + BLOCK);
}

file_bytes cut(const file_bytes& image, std::uint64_t first_block, std::uint64_t blocks) {
    const auto at = image.begin() + static_cast<std::ptrdiff_t>(first_block * BLOCK);
    return file_bytes(at, at + static_cast<std::ptrdiff_t>(blocks * BLOCK));
}

// A volume as a player's hard disk holds it: a readme at the top, and the
// game's folder Games/Zeza with the files of `game` and an icon that no job
// writes. filler bytes, added first, take up the blocks from the root on, so
// that the game's files lie where they are given.
file_bytes game_volume(std::uint8_t dos_type, std::uint64_t blocks, const std::string& name, const fs::path& game,
                       std::size_t filler = 0) {
    ib::image volume(dos_type, blocks, name);
    if (filler) volume.add_file(volume.root(), "Filler", patterned(filler, 7));
    volume.add_file(volume.root(), "ReadMe", patterned(700, 3));
    const std::uint32_t zeza = volume.add_folder(volume.add_folder(volume.root(), "Games"), "Zeza");
    volume.add_file(zeza, "Zeza.info", patterned(900, 4));
    for (const auto& [file, bytes] : files_of(game)) volume.add_file(zeza, file, bytes);
    return volume.bytes();
}

// ---- reading a written volume without korvix's writer

std::uint32_t long_at(const file_bytes& volume, std::uint64_t block, std::size_t offset) {
    return ib::get_long(volume, block, offset);
}

std::uint64_t root_of(const file_bytes& volume) { return (2 + volume.size() / BLOCK - 1) / 2; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The header block of the entry of a folder with this name, walking every
// bucket (so that a misplaced entry is found too), or 0.
std::uint64_t entry_in(const file_bytes& volume, std::uint64_t folder, const std::string& name) {
    for (std::size_t bucket = 0; bucket < amiga_disk::HASH_SIZE; ++bucket) {
        std::uint64_t at = long_at(volume, folder, amiga_disk::header::bucket(bucket));
        for (int bound = 0; at != 0 && bound < 1000; ++bound) {
            const std::uint8_t* stored = volume.data() + at * BLOCK + amiga_disk::header::name;
            const std::string entry(stored + 1, stored + 1 + stored[0]);
            if (entry.size() == name.size() && std::equal(entry.begin(), entry.end(), name.begin(),
                                                          [](char a, char b) { return upper(a) == upper(b); })) {
                return at;
            }
            at = long_at(volume, at, amiga_disk::header::hash_chain);
        }
    }
    return 0;
}

// The blocks a job writing `files` into Games/Zeza may change: the root, the
// bitmap with its extension blocks, the folder, and each file's header,
// extension and data blocks.
std::set<std::uint64_t> job_blocks(const file_bytes& volume, const std::vector<std::string>& files) {
    using namespace amiga_disk;
    const std::uint64_t root = root_of(volume);
    std::set<std::uint64_t> owned{root};
    for (std::size_t p = 0; p < root::PAGES; ++p) owned.insert(long_at(volume, root, root::bitmap_pages + 4 * p));
    for (std::uint64_t ext = long_at(volume, root, root::bitmap_extension); ext != 0;
         ext = long_at(volume, ext, bitmap_block::ext_next)) {
        owned.insert(ext);
        for (std::size_t p = 0; p < bitmap_block::EXT_POINTERS; ++p) owned.insert(long_at(volume, ext, 4 * p));
    }
    const std::uint64_t zeza = entry_in(volume, entry_in(volume, root, "Games"), "Zeza");
    owned.insert(zeza);
    for (const std::string& name : files) {
        const std::uint64_t file = entry_in(volume, zeza, name);
        EXPECT_NE(file, 0u) << name;
        for (std::uint64_t table = file; table != 0; table = long_at(volume, table, header::extension)) {
            owned.insert(table);
            for (std::size_t k = 0; k < long_at(volume, table, header::high_seq); ++k)
                owned.insert(long_at(volume, table, header::data_pointer(k)));
        }
    }
    owned.erase(0);
    return owned;
}

// Every block outside the job's own stays as it was.
void expect_only_job_blocks_changed(const file_bytes& before, const file_bytes& after,
                                    const std::vector<std::string>& files) {
    ASSERT_EQ(before.size(), after.size());
    const std::set<std::uint64_t> owned = job_blocks(after, files);
    std::size_t changed = 0;
    for (std::uint64_t n = 0; n < before.size() / BLOCK; ++n) {
        if (block_of(before, n) == block_of(after, n)) continue;
        ++changed;
        EXPECT_TRUE(owned.count(n)) << "block " << n << " changed, though the job does not own it";
    }
    EXPECT_GT(changed, 0u);
}

// The volume passes korvix's own check, Games/Zeza holds exactly these bytes
// in korvix's reader and in unadf, and the files it kept are still there.
void expect_sound_volume(const file_bytes& volume, const named_files& game) {
    amiga_disk::memory_source source(volume);
    auto opened = amiga_disk::volume::open(source, "cut.hdf");
    ASSERT_TRUE(opened) << opened.error().message;
    auto checked = opened.value().check();
    EXPECT_TRUE(checked) << checked.error().message;
    auto zeza = opened.value().find_folder(std::vector<std::string>{"Games", "Zeza"});
    ASSERT_TRUE(zeza) << zeza.error().message;
    image_files expected{{"Games/Zeza/Zeza.info", patterned(900, 4)}, {"ReadMe", patterned(700, 3)}};
    for (const auto& [name, bytes] : game) {
        auto got = opened.value().read_file(zeza.value(), name, 1 << 20);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_PRED_FORMAT2(same_bytes, got.value(), bytes) << name << " in korvix's reader";
        expected["Games/Zeza/" + name] = bytes;
    }
    expect_readers_accept(volume, expected);
}

class hdf : public e2e {
protected:
    void SetUp() override {
        e2e::SetUp();
        image = root / "Work.hdf";
        other = root / "other";
        fs::create_directory(other);
    }

    // The argument naming a folder inside the image.
    std::string inside(const std::string& parts) const { return (image / parts).string(); }

    // The same job on the two folders and then on the folder `in_image` of
    // the image with the folder `other`: both succeed with the same report.
    void expect_same_run(const std::string& word, const std::string& in_image) {
        const run_result on_folders = korvix(word);
        ASSERT_EQ(on_folders.status, 0) << on_folders.err;
        const run_result on_image = korvix({word, inside(in_image), other.string()});
        EXPECT_EQ(on_image.status, 0);
        EXPECT_EQ(on_image.err, "");
        EXPECT_EQ(on_image.out, on_folders.out);
    }

    // The image as korvix names it: the Windows build rejoins the parts of
    // the path with its own separator.
    // The image as messages show it: as it was typed, on every system.
    std::string shown_image() const { return image.string(); }

    fs::path image, other;
};

// Two partitions: a small Workbench and a Work volume large enough for bitmap
// extension blocks, with the game's files lying past the root's own bitmap
// blocks so that a job changes the extended part of the map.
struct two_partition_image {
    std::vector<hdf_partition> partitions;
    file_bytes bytes;
};

two_partition_image game_on_second_partition(const fs::path& game) {
    constexpr std::uint64_t WORK_BLOCKS = 110'016;  // a whole number of 64-block tracks
    const std::size_t filler = (FIRST_EXTENDED_BLOCK - WORK_BLOCKS / 2) * BLOCK;
    std::vector<hdf_partition> partitions{
        {.drive_name = "DH0", .bytes = game_volume(ib::OFS_INTL, 4096, "Workbench", game)},
        {.drive_name = "DH1", .bytes = game_volume(ib::FFS, WORK_BLOCKS, "Work", game, filler)}};
    file_bytes bytes = build_hdf(partitions);
    return {std::move(partitions), std::move(bytes)};
}

TEST_F(hdf, amiga_to_dos_reads_a_partition_chosen_by_drive_or_volume_name) {
    make_amiga_folder(amiga, LEVEL_COUNT);
    const two_partition_image hdf_image = game_on_second_partition(amiga);
    write_bytes(image, hdf_image.bytes);

    for (const char* path : {"DH1/Games/Zeza", "dh1/games/ZEZA", "work/GAMES/zeza"}) {
        SCOPED_TRACE(path);
        fs::remove_all(dos);
        fs::remove_all(other);
        fs::create_directory(dos);
        fs::create_directory(other);
        expect_same_run("adl", path);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(other), take_snapshot(dos));
        EXPECT_PRED_FORMAT2(same_bytes, read_bytes(image), hdf_image.bytes) << "reading changed the image";
    }
}

TEST_F(hdf, dos_to_amiga_writes_into_one_partition_and_leaves_the_rest) {
    make_amiga_folder(amiga, LEVEL_COUNT);
    const two_partition_image hdf_image = game_on_second_partition(amiga);
    write_bytes(image, hdf_image.bytes);
    make_dos_folder(dos, LEVEL_COUNT);
    fs::copy(dos, other, fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    expect_same_run("dal", "Work/Games/Zeza");

    const named_files written = files_of(amiga);
    const file_bytes after = read_bytes(image);
    ASSERT_EQ(after.size(), hdf_image.bytes.size());
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"Work.hdf", "amiga", "dos", "other", "scratch"}));

    // The partition table and the Workbench partition, byte for byte.
    const std::uint64_t work_start = partition_start(hdf_image.partitions, 1);
    EXPECT_PRED_FORMAT2(same_bytes, cut(after, 0, work_start), cut(hdf_image.bytes, 0, work_start));

    const std::uint64_t work_blocks = hdf_image.partitions[1].bytes.size() / BLOCK;
    const file_bytes work = cut(after, work_start, work_blocks);
    expect_only_job_blocks_changed(hdf_image.partitions[1].bytes, work, names_of(written));
    const std::uint64_t player_file = entry_in(work, entry_in(work, entry_in(work, root_of(work), "Games"), "Zeza"),
                                               "ZEZA_03");
    EXPECT_GE(long_at(work, player_file, amiga_disk::header::data_pointer(0)), FIRST_EXTENDED_BLOCK)
        << "the job did not reach the bitmap's extension blocks";
    expect_sound_volume(work, written);
}

// A copy of the image that stops after its first partition (a download or a
// copy cut short) still holds that partition whole: it is read and written as
// ever, and only the partition the file ends inside of is refused.
TEST_F(hdf, a_copy_cut_short_after_its_first_partition_keeps_that_partition) {
    make_amiga_folder(amiga, LEVEL_COUNT);
    two_partition_image hdf_image = game_on_second_partition(amiga);
    const std::uint64_t work_start = partition_start(hdf_image.partitions, 1);
    hdf_image.bytes.resize(work_start * BLOCK + 100);
    write_bytes(image, hdf_image.bytes);
    make_dos_folder(dos, LEVEL_COUNT);
    fs::copy(dos, other, fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    expect_same_run("dal", "DH0/Games/Zeza");
    const file_bytes after = read_bytes(image);
    ASSERT_EQ(after.size(), hdf_image.bytes.size());
    expect_sound_volume(cut(after, partition_start(hdf_image.partitions, 0), 4096), files_of(amiga));

    // Its root lies past the end too, so the volume name finds nothing.
    const struct {
        const char* path;
        std::string err;
    } lost[] = {
        {"DH1/Games/Zeza", "' ends early: partition DH1 has 110016 blocks, of which none are in the file; the image was "
                           "cut short (copied or downloaded in part): copy it again whole\n"},
        {"Work/Games/Zeza",
         "' has no partition 'Work'; it has DH0 (Workbench), DH1 (cut short: the file ends early)\n"},
    };
    for (const auto& c : lost) {
        const run_result run = korvix({"ad", inside(c.path), other.string()});
        EXPECT_EQ(run.status, 1) << c.path;
        EXPECT_EQ(run.err, "korvix: '" + shown_image() + c.err) << c.path;
    }
    EXPECT_PRED_FORMAT2(same_bytes, read_bytes(image), after);
}

// A bare partition has no partition part in its path; OFS with the
// international rule, to cover the other data-block layout.
TEST_F(hdf, both_ways_on_a_bare_partition) {
    make_amiga_folder(amiga, 20);
    const file_bytes bare = game_volume(ib::OFS_INTL, 20'000, "Work", amiga);
    write_bytes(image, bare);

    expect_same_run("adl", "Games/Zeza");
    EXPECT_PRED_FORMAT2(same_files, take_snapshot(other), take_snapshot(dos));
    EXPECT_PRED_FORMAT2(same_bytes, read_bytes(image), bare);

    fs::remove_all(other);
    fs::copy(dos, other, fs::copy_options::recursive);
    expect_same_run("dal", "games/zeza");
    const named_files written = files_of(amiga);
    const file_bytes after = read_bytes(image);
    expect_only_job_blocks_changed(bare, after, names_of(written));
    expect_sound_volume(after, written);
}

struct measured_run {
    int status = -1;
    std::string err;
    std::uint64_t bytes_read = 0, most_held = 0;
};

// Runs korvix and reads, before the process is reaped, what the kernel
// counted of its reads (through read, pread and copy_file_range) and its
// largest resident size.
measured_run run_measured(const std::vector<std::string>& args, const fs::path& scratch) {
    measured_run run;
    const pid_t child = start_program(korvix_command(args), scratch);
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) return run;
    std::istringstream io(read_text("/proc/" + std::to_string(child) + "/io"));
    for (std::string field; io >> field;) {
        if (field == "rchar:") io >> run.bytes_read;
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = read_text(scratch / "stderr");
    run.most_held = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    return run;
}

// The sanitizers keep freed memory back and shadow what is used.
void expect_held_little(std::uint64_t held, std::uint64_t at_most) {
#ifdef __SANITIZE_ADDRESS__
    (void)held;
    (void)at_most;
#else
    EXPECT_LT(held, at_most);
#endif
}

// A job on a 256 MB image full of data reads the blocks it walks and holds
// little: the check reads no other file's data, and a commit writes the
// changed blocks into the image itself, never copying it.
TEST_F(hdf, a_job_on_a_256_mb_image_reads_and_holds_little_of_it) {
    KORVIX_SKIP_ON_WINDOWS("the kernel's counts are for Linux processes");
    constexpr std::uint64_t IMAGE = 256 << 20, LITTLE = 16 << 20;
    make_amiga_folder(amiga, LEVEL_COUNT);
    {
        ib::image volume(ib::OFS, IMAGE / BLOCK - 64, "Work");
        volume.add_file(volume.root(), "Filler", file_bytes(200 << 20, 0x5A));
        const std::uint32_t zeza = volume.add_folder(volume.add_folder(volume.root(), "Games"), "Zeza");
        for (const auto& [file, bytes] : files_of(amiga)) volume.add_file(zeza, file, bytes);
        write_bytes(image, build_hdf({{.drive_name = "DH0", .bytes = volume.bytes()}}));
    }
    make_dos_folder(dos, LEVEL_COUNT);

    const measured_run adl = run_measured({"adl", inside("DH0/Games/Zeza"), other.string()}, scratch);
    EXPECT_EQ(adl.status, 0) << adl.err;
    EXPECT_LT(adl.bytes_read, LITTLE);
    expect_held_little(adl.most_held, 4 * LITTLE);

    const measured_run dal = run_measured({"dal", inside("DH0/Games/Zeza"), dos.string()}, scratch);
    EXPECT_EQ(dal.status, 0) << dal.err;
    EXPECT_LT(dal.bytes_read, LITTLE);
    expect_held_little(dal.most_held, 4 * LITTLE);
    EXPECT_EQ(fs::file_size(image), IMAGE);
}

// The dry run of dal counts the level set's room after the player job's
// blocks, as the real run does, on a volume large enough for the checks
// that read only what the job touched.
TEST_F(hdf, a_dry_run_counts_the_room_as_the_run_does) {
    struct row {
        const char* shows;
        std::size_t old_player;  // bytes of the ZEZA_03 on the volume, 0 for none
        std::uint64_t spare;     // its free blocks
        int status;
    };
    // A new player file takes 5 blocks, the two new level files 10.
    const row rows[] = {{"room for either job but not for both", 0, 12, 1},
                        {"the player job frees the room the level set needs", 20'000, 3, 0}};
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 5);
    for (const row& r : rows) {
        SCOPED_TRACE(r.shows);
        ib::image volume(ib::FFS, 8'000, "Work");
        const std::uint32_t zeza = volume.add_folder(volume.root(), "Zeza");
        for (const auto& [file, bytes] : files_of(amiga))
            if (file != "ZEZA_03") volume.add_file(zeza, file, bytes);
        if (r.old_player) volume.add_file(zeza, "ZEZA_03", patterned(r.old_player, 5));
        volume.fill(volume.root(), "Filler", r.spare);
        const file_bytes bytes = volume.bytes();
        write_bytes(image, bytes);
        const run_result dry = korvix({"-n", "dal", inside("Zeza"), dos.string()});
        EXPECT_TRUE(read_bytes(image) == bytes) << "the dry run changed the image";
        const run_result real = korvix({"dal", inside("Zeza"), dos.string()});
        EXPECT_EQ(real.status, r.status) << real.err;
        EXPECT_EQ(dry.status, real.status) << dry.err;
        EXPECT_EQ(dry.err.find("no room") != std::string::npos, real.err.find("no room") != std::string::npos)
            << dry.err << real.err;
    }
}

// ---- refusals: exit 1, one line, the image as it was

struct refusal {
    const char* shows;
    std::function<file_bytes()> image;
    const char* path;  // inside the image
    std::string err;   // {I} stands for the image
};

std::vector<hdf_partition> small_pair(std::uint32_t second_type = dos_type('D', 'O', 'S', 1)) {
    return {{.drive_name = "DH0", .bytes = partition_stub(128, dos_type('D', 'O', 'S', 3), "Workbench")},
            {.drive_name = "DH1", .bytes = partition_stub(256, second_type, "Work")}};
}

TEST_F(hdf, refusals_leave_the_image_as_it_was) {
    const refusal cases[] = {
        {"an unknown partition lists those there are", [] { return build_hdf(small_pair()); }, "DH2/Games",
         "korvix: '{I}' has no partition 'DH2'; it has DH0 (Workbench), DH1 (Work)\n"},
        {"two partitions and none named", [] { return build_hdf(small_pair()); }, "",
         "korvix: '{I}' has several partitions; name one after the image, as in '{I}/DH0': it has DH0 "
         "(Workbench), DH1 (Work)\n"},
        {"a PFS partition", [] { return build_hdf(small_pair(dos_type('P', 'F', 'S', 3))); }, "DH1",
         "korvix: '{I}' partition DH1 uses PFS\\3, which korvix cannot read\n"},
        {"an SFS boot block under a DOS type in the table",
         [] {
             auto pair = small_pair(dos_type('S', 'F', 'S', 0));
             pair[1].dos_type = dos_type('D', 'O', 'S', 1);
             return build_hdf(pair);
         },
         "DH1", "korvix: '{I}' partition DH1 uses SFS\\0, which korvix cannot read\n"},
        {"a bare SFS partition", [] { return partition_stub(4096, dos_type('S', 'F', 'S', 0), "Work"); }, "",
         "korvix: '{I}' uses SFS\\0, which korvix cannot read\n"},
        {"a long-name DOS partition", [] { return build_hdf(small_pair(dos_type('D', 'O', 'S', 7))); }, "DH1",
         "korvix: '{I}' partition DH1 uses DOS\\7, which korvix cannot read\n"},
        {"1024-byte blocks",
         [] {
             auto pair = small_pair();
             pair[1].block_longs = 256;
             return build_hdf(pair);
         },
         "DH1", "korvix: '{I}' partition DH1 uses 1024-byte blocks; korvix reads only 512-byte blocks\n"},
        {"four reserved blocks",
         [] {
             auto pair = small_pair();
             pair[1].bytes = partition_stub(256, dos_type('D', 'O', 'S', 1), "Work", 4);
             pair[1].reserved = 4;
             return build_hdf(pair);
         },
         "DH1", "korvix: '{I}' partition DH1 has 4 reserved blocks; korvix reads only partitions with the usual 2\n"},
    };
    make_dos_folder(dos, 3);
    const snapshot dos_before = take_snapshot(dos);
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.shows);
        const file_bytes bytes = c.image();
        write_bytes(image, bytes);
        const run_result run = korvix({"dal", inside(c.path), dos.string()});
        EXPECT_EQ(run.status, 1);
        std::string err = c.err;
        for (std::size_t at; (at = err.find("{I}")) != std::string::npos;) err.replace(at, 3, shown_image());
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(run.out, "");
        EXPECT_PRED_FORMAT2(same_bytes, read_bytes(image), bytes);
        EXPECT_EQ(names_in(root), (std::vector<std::string>{"Work.hdf", "amiga", "dos", "other", "scratch"}));
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(dos), dos_before);
    }
}

}  // namespace
