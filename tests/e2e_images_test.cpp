// Amiga saves inside floppy images, through the built korvix: every variant
// against a folder holding the same files, the refusals, dry runs, backups,
// two runs at once and emulator overlays. Every image korvix writes is read
// back by unadf and by lsar and unar.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "amiga_disk/names.h"
#include "amiga_disk/volume.h"
#include "floppy/gzip.h"
#include "disk_readers.h"
#include "folders.h"
#include "image_builder.h"

using namespace korvix;
using namespace korvix::test;
namespace ib = korvix::image_builder;

namespace {

constexpr std::size_t IMAGE_LEVELS = 6, DOS_LEVELS = 8;  // a dal creates two level files
constexpr std::size_t LEVEL_LIST_FILE = LEVEL_LIST_FILE_MIN_SIZE + 777;  // about 210 KB: extension blocks

// The Amiga files of a save as a disk holds them, in mixed case.
std::vector<std::pair<std::string, file_bytes>> save_files() {
    std::vector<std::pair<std::string, file_bytes>> files{{"Zeza_03", read_bytes(EXAMPLE)},
                                                          {"zeza_02", patterned(LEVEL_LIST_FILE, 50)}};
    for (std::size_t n = 1; n <= IMAGE_LEVELS; ++n) {
        std::string name = level_file(n);
        if (n % 2 == 0) name = "zeza_" + name.substr(5);
        files.emplace_back(name, patterned(AMIGA_LEVEL_FILE_SIZE, static_cast<unsigned>(n)));
    }
    return files;
}

// The upper-case names of the files a job writes on the Amiga side.
std::set<std::string> written_by(const std::string& word) {
    if (word[0] != 'd') return {};
    std::set<std::string> names{"ZEZA_03"};
    if (word.size() > 2 && word[2] == 'l') {
        names.insert("ZEZA_02");
        for (std::size_t n = 1; n <= DOS_LEVELS; ++n) names.insert(level_file(n));
    }
    return names;
}

std::string upper_case(std::string name) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// A name of the form NOTE_nn that falls into the same hash bucket as `name`.
std::string colliding_name(const std::string& name, unsigned skip = 0) {
    for (unsigned n = 0; n < 10000; ++n) {
        const std::string candidate = "NOTE_" + std::to_string(n);
        if (amiga_disk::name_bucket(candidate, false) == amiga_disk::name_bucket(name, false) && skip-- == 0) {
            return candidate;
        }
    }
    throw std::logic_error("no colliding name");
}

struct variant {
    const char* what;
    std::uint8_t dos_type;
    std::uint64_t blocks;
    const char* folder;  // the folder of the save on the disk, "" for the root
    const char* asked;   // how the command line names it
    bool packed = false;
};

void PrintTo(const variant& v, std::ostream* out) { *out << v.what; }

// A built floppy and where its blocks are.
struct built_disk {
    file_bytes bytes;
    std::uint32_t folder = 0;
    std::map<std::string, std::uint32_t> headers;  // the save's files by stored name
};

void fill(ib::image& disk, std::uint64_t spare) {
    disk.fill(disk.root(), "FILLER", spare);
    ASSERT_EQ(disk.free_blocks(), spare);
}

// The save lies scattered over the disk in its folder, beside a file
// outside it and beside files that share the hash buckets of ZEZA_03 and
// ZEZA_11: one before each in its chain, one after.
built_disk build_disk(const variant& v, const std::vector<std::pair<std::string, file_bytes>>& files,
                      std::map<std::string, file_bytes>& folder_files, std::optional<std::uint64_t> spare = {}) {
    ib::image disk(v.dos_type, v.blocks, "Zeza");
    disk.scatter(v.blocks == ib::HD_BLOCKS ? 13 : 5);
    built_disk built;
    disk.add_file(disk.root(), "README", patterned(3000, 70));
    built.folder = *v.folder ? disk.add_folder(disk.root(), v.folder) : disk.root();
    auto add = [&](const std::string& name, const file_bytes& data, const ib::file_options& options = {}) {
        folder_files[name] = data;
        return disk.add_file(built.folder, name, data, options);
    };
    add(colliding_name("ZEZA_03"), patterned(600, 71));
    add(colliding_name("ZEZA_11"), patterned(1200, 72));
    for (const auto& [name, data] : files) built.headers[name] = add(name, data, {"from the game", 0x11});
    add(colliding_name("ZEZA_03", 1), patterned(100, 73));
    add(colliding_name("ZEZA_11", 1), patterned(5000, 74));
    if (spare) fill(disk, *spare);
    built.bytes = disk.bytes();
    return built;
}

// Local time as seconds since 1970, the clock the Amiga dates count in.
std::int64_t local_seconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<std::int64_t>(now) + local.tm_gmtoff;
}

// A date of a block in seconds since 1978.
std::int64_t date_at(const file_bytes& image, std::uint64_t block, std::size_t at) {
    return std::int64_t{ib::get_long(image, block, at)} * 86400 +
           std::int64_t{ib::get_long(image, block, at + 4)} * 60 +
           ib::get_long(image, block, at + 8) / 50;
}

std::int64_t since_1978(std::int64_t local) {
    const amiga_disk::amiga_date d = amiga_disk::amiga_date_from_seconds(local);
    return std::int64_t{d.days} * 86400 + std::int64_t{d.minutes} * 60 + d.ticks / 50;
}

// A file's header, data and extension blocks, as the builder laid them.
std::set<std::uint64_t> blocks_of(const file_bytes& image, std::uint32_t header) {
    std::set<std::uint64_t> blocks;
    for (std::uint32_t table = header, hops = 0; table != 0 && hops < 100;
         table = ib::get_long(image, table, 0x1F8), ++hops) {
        blocks.insert(table);
        for (std::uint32_t k = 0; k < ib::get_long(image, table, 8) && k < 72; ++k) {
            blocks.insert(ib::get_long(image, table, 0x134 - 4 * k));
        }
    }
    return blocks;
}

bool free_in(const file_bytes& image, std::uint64_t root, std::uint64_t block) {
    const std::uint32_t map = ib::get_long(image, root, 0x13C);
    return (ib::get_long(image, map, 4 + 4 * ((block - 2) / 32)) >> ((block - 2) % 32) & 1) != 0;
}

// Flips a floppy's bitmap bit for the block: a used block marked free, or a
// free one marked used.
void flip_in_map(file_bytes& image, std::uint64_t root, std::uint64_t block) {
    const std::uint32_t map = ib::get_long(image, root, 0x13C);
    const std::size_t at = 4 + 4 * ((block - 2) / 32);
    ib::set_long(image, map, at, ib::get_long(image, map, at) ^ 1u << ((block - 2) % 32), 0);
}

// The blocks a job may change: the root, the bitmap, the folder, and the
// blocks of each file it writes or that were free. Everything else stays
// byte for byte; the job's files, their folder and the volume are dated
// within the run, and the volume keeps its creation date.
void expect_only_the_job_changed(const file_bytes& before, const file_bytes& after, const built_disk& disk,
                                 const std::set<std::string>& job, std::int64_t started, std::int64_t ended) {
    ASSERT_EQ(before.size(), after.size());
    const std::uint64_t root = before.size() / 512 / 2;
    std::set<std::uint64_t> owned{root, ib::get_long(before, root, 0x13C), disk.folder};
    for (const auto& [name, header] : disk.headers) {
        if (!job.count(upper_case(name))) continue;
        const std::set<std::uint64_t> blocks = blocks_of(before, header);
        owned.insert(blocks.begin(), blocks.end());
        EXPECT_EQ(after[header * 512 + 0x1B0], name.size()) << name << " keeps its header block";
        EXPECT_EQ(ib::get_long(after, header, 0x1F0), ib::get_long(before, header, 0x1F0)) << name << "'s hash chain";
        EXPECT_EQ(ib::get_long(after, header, 0x140), 0x01u) << name << ": the archived bit is cleared";
        EXPECT_GE(date_at(after, header, 0x1A4), since_1978(started)) << name;
        EXPECT_LE(date_at(after, header, 0x1A4), since_1978(ended)) << name;
    }
    for (std::uint64_t b = 0; b < before.size() / 512; ++b) {
        if (owned.count(b) || (b >= 2 && free_in(before, root, b))) continue;
        EXPECT_TRUE(std::equal(before.begin() + b * 512, before.begin() + b * 512 + 512, after.begin() + b * 512))
            << "block " << b << " is not the job's but changed";
    }
    const std::pair<std::uint64_t, std::size_t> dates[] = {{disk.folder, 0x1A4}, {root, 0x1D8}};
    for (const auto& date : dates) {
        EXPECT_GE(date_at(after, date.first, date.second), since_1978(started));
        EXPECT_LE(date_at(after, date.first, date.second), since_1978(ended));
    }
    EXPECT_EQ(date_at(after, root, 0x1E4), date_at(before, root, 0x1E4)) << "the volume's creation date";
}

class images : public e2e {
protected:
    // korvix looks for an emulator's overlay of Game.adf under the user's
    // home too: one that an emulator run on the same machine left there
    // (another test run's, or a user's, at the same moment) would make
    // these runs read and write the overlay. Each test has a home of its
    // own, with no emulator's folders in it. (Wine finds its prefix through
    // HOME, and the Windows build looks in the prefix's user folders.)
    void SetUp() override {
        e2e::SetUp();
        image = root / "Game.adf";
        image_dos = root / "image_dos";
        if (testing_windows_build()) return;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "FS_UAE_BASE_DIR"}) {
            const char* value = getenv(name);
            kept_environment_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        fs::create_directory(scratch / "home");
        setenv("HOME", (scratch / "home").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : kept_environment_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        e2e::TearDown();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_environment_;

    void put_image(const file_bytes& bytes, bool packed = false) {
        if (!packed) return write_bytes(image, bytes);
        write_bytes(root / "plain.adf", bytes);
        ASSERT_EQ(run_program({"gzip", "-9nc", (root / "plain.adf").string()}, scratch,
                              {.standard_output = image.c_str()}).status, 0);
        fs::remove(root / "plain.adf");
    }

    // The image unpacked, by gzip itself for a packed one.
    file_bytes image_bytes(bool packed = false) {
        if (!packed) return read_bytes(image);
        const run_result unpacked = run_program({"gzip", "-dc", image.string()}, scratch);
        EXPECT_EQ(unpacked.status, 0) << unpacked.err;
        return file_bytes(unpacked.out.begin(), unpacked.out.end());
    }

    // Every file of the image's folder as unar extracts it.
    snapshot unpacked_folder(const file_bytes& bytes, const std::string& folder) {
        const fs::path into = scratch / "unar", plain = scratch / "unar.adf";
        fs::remove_all(into);
        write_bytes(plain, bytes);
        const reader_run run = run_reader({"unar", "-q", "-D", "-o", into.string(), plain.string()}, scratch);
        EXPECT_EQ(run.status, 0) << run.err;
        snapshot files = take_snapshot(folder.empty() ? into : into / folder);
        if (folder.empty()) files.erase("README");
        return files;
    }

public:  // for the arranging of refusal cases
    // An FFS floppy with the save in its root, and the DOS files of a save.
    built_disk plain_save(std::uint8_t dos_type = ib::FFS, std::optional<std::uint64_t> spare = {}) {
        std::map<std::string, file_bytes> ignored;
        built_disk disk = build_disk({"plain", dos_type, ib::DD_BLOCKS, "", ""}, save_files(), ignored, spare);
        write_bytes(image, disk.bytes);
        make_dos_folder(dos, DOS_LEVELS);
        return disk;
    }

    fs::path image, image_dos;
};

class every_variant : public images, public ::testing::WithParamInterface<variant> {};

// The same job on the image and on a folder that holds the same files gives
// the same status and report, the same DOS files, and, written into the
// image, the same files as written into the folder: nothing more on the disk.
TEST_P(every_variant, a_job_on_the_image_does_what_it_does_on_a_folder) {
    const variant v = GetParam();
    if (v.packed && !disk_image::have_gzip()) GTEST_SKIP() << "built without zlib";
    if (v.packed) image = root / "Game.adz";
    for (const std::string word : {"ad", "da", "adl", "dal"}) {
        SCOPED_TRACE(word);
        fresh_folders();
        fs::remove_all(image_dos);
        fs::create_directory(image_dos);
        std::map<std::string, file_bytes> folder_files;
        const built_disk disk = build_disk(v, save_files(), folder_files);
        put_image(disk.bytes, v.packed);
        const file_bytes packed_before = read_bytes(image);
        for (const auto& [name, data] : folder_files) write_bytes(amiga / name, data);
        make_dos_folder(dos, DOS_LEVELS);
        make_dos_folder(image_dos, DOS_LEVELS);
        const std::string path = image.string() + (*v.asked ? std::string("/") + v.asked : "");

        const run_result on_folder = korvix({word, amiga.string(), dos.string()});
        const std::int64_t started = local_seconds();
        const run_result on_image = korvix({word, path, image_dos.string()});
        const std::int64_t ended = local_seconds() + 1;

        ASSERT_EQ(on_folder.status, 0) << on_folder.err;
        EXPECT_EQ(on_image.status, 0);
        EXPECT_EQ(on_image.err, "");
        EXPECT_EQ(on_image.out, on_folder.out);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(image_dos), take_snapshot(dos));
        std::vector<std::string> expected_names{"amiga", "dos", image.filename().string(), "image_dos", "scratch"};
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(names_in(root), expected_names) << "no temporary file, no backup";
        if (written_by(word).empty()) {
            EXPECT_PRED_FORMAT2(same_bytes, read_bytes(image), packed_before)
                << "a job that only reads the image leaves it as it was";
            continue;
        }
        const file_bytes after = image_bytes(v.packed);
        if (have_program("unar")) {
            EXPECT_PRED_FORMAT2(same_files, unpacked_folder(after, v.folder), take_snapshot(amiga));
        }
        expect_only_the_job_changed(disk.bytes, after, disk, written_by(word), started, ended);
        image_files expected;
        const std::string prefix = *v.folder ? std::string(v.folder) + "/" : "";
        for (const auto& [name, data] : take_snapshot(amiga)) {
            expected[prefix + name] = file_bytes(data.begin(), data.end());
        }
        expected["README"] = patterned(3000, 70);
        expect_readers_accept(after, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(, every_variant,
                         ::testing::Values(variant{"ofs", ib::OFS, ib::DD_BLOCKS, "", ""},
                                           variant{"ffs_in_a_folder", ib::FFS, ib::DD_BLOCKS, "Saves", "saves"},
                                           variant{"ofs_intl_in_a_folder", ib::OFS_INTL, ib::DD_BLOCKS, "Zeza", "ZEZA"},
                                           variant{"ffs_intl", ib::FFS_INTL, ib::DD_BLOCKS, "", ""},
                                           variant{"hd_ffs_in_a_folder", ib::FFS, ib::HD_BLOCKS, "Saves", "SAVES"},
                                           variant{"adz", ib::FFS, ib::DD_BLOCKS, "", "", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------- refusals

file_bytes with_magic(const std::string& magic, std::size_t size) {
    file_bytes bytes = patterned(size, 9);
    std::copy(magic.begin(), magic.end(), bytes.begin());
    return bytes;
}

// A disk without the save whose free blocks are all taken but `spare`.
file_bytes nearly_full(std::uint64_t spare) {
    ib::image disk(ib::FFS, ib::DD_BLOCKS);
    fill(disk, spare);
    return disk.bytes();
}

struct refusal_case {
    const char* shows;
    const char* word;
    std::function<void(images&, built_disk&)> arrange;  // on an FFS floppy with the save and DOS files
    std::string err;                                     // {A} stands for the image, {D} for its folder
    bool linux_only = false;
};

// Each refusal is one line, exit status 1, and leaves the image and the DOS
// folder byte for byte; the dry run is refused the same way.
TEST_F(images, a_refused_job_leaves_the_image_as_it_was) {
    auto damaged = [](std::function<void(file_bytes&, const built_disk&)> damage) {
        return [damage](images& t, built_disk& disk) {
            damage(disk.bytes, disk);
            write_bytes(t.image, disk.bytes);
        };
    };
    auto replaced_by = [](std::function<file_bytes()> bytes) {
        return [bytes](images& t, built_disk&) { write_bytes(t.image, bytes()); };
    };
    // Blocks of the disk every case starts from.
    const built_disk sample = plain_save();
    std::uint64_t free_block = 2;
    while (!free_in(sample.bytes, 880, free_block)) ++free_block;
    const std::uint32_t player_data = ib::get_long(sample.bytes, sample.headers.at("Zeza_03"), 0x10);
    const std::string already = "' is already inconsistent (block ";
    const std::string then = "); nothing was written. Let the Amiga validate the disk (or run a disk-repair tool) "
                             "and try again\n";
    const refusal_case cases[] = {
        // A header and four data blocks, one more than there is.
        {"no room for a new player file", "da", replaced_by([] { return nearly_full(4); }),
         "korvix: no room on '{A}': needs 5 blocks, has 4 free\n"},
        {"a bad checksum in the root", "da",
         damaged([](file_bytes& b, const built_disk&) { ib::break_checksum(b, 880); }),
         "korvix: damaged root block 880 in '{A}': bad checksum\n"},
        {"a bad checksum in the player file's header", "da",
         damaged([](file_bytes& b, const built_disk& d) {
             ASSERT_EQ(d.headers.at("Zeza_03"), 952u);
             ib::break_checksum(b, 952);
         }),
         "korvix: damaged header block 952 in '{A}': bad checksum\n"},
        {"a hash chain that points at itself", "da",
         damaged([](file_bytes& b, const built_disk& d) {
             // The file before the player file in its bucket.
             const std::uint32_t note = ib::get_long(b, d.folder, 0x18 + 4 * amiga_disk::name_bucket("ZEZA_03", false));
             ASSERT_EQ(note, 917u);
             ib::set_long(b, note, 0x1F0, note, 20);
         }),
         "korvix: damaged header block 917 in '{A}': its hash chain loops back to block 917\n"},
        {"a truncated image", "da", damaged([](file_bytes& b, const built_disk&) { b.pop_back(); }),
         "korvix: '{A}' is not an Amiga disk image: 901119 bytes, not a whole number of 512-byte blocks\n"},
        // Too small for a floppy, it is taken for a bare partition, whose
        // root lies halfway.
        {"an image cut at a block", "da",
         damaged([](file_bytes& b, const built_disk&) { b.erase(b.end() - 512 * 700, b.end()); }),
         "korvix: damaged root block 530 in '{A}': its type is 0, not 2\n"},
        {"noise named .adf", "ad", replaced_by([] { return patterned(901120, 4); }),
         "korvix: '{A}' is not an Amiga disk image: 901120 bytes, the size of a floppy, but not a DOS disk (it starts "
         "44 C7 4A CD)\n"},
        {"a bitmap marked invalid", "da",
         damaged([](file_bytes& b, const built_disk&) { ib::set_long(b, 880, 0x138, 0, 20); }),
         "korvix: cannot write to '{A}': its bitmap is marked invalid; let the Amiga validate the disk (insert it, wait "
         "until the drive stops), then run korvix again\n"},
        {"a disk with directory caches", "da", [](images& t, built_disk&) { t.plain_save(ib::FFS_DIRCACHE); },
         "korvix: cannot write to '{A}': it keeps directory caches (DOS\\5), which korvix does not update; copy the "
         "files to a disk without them\n"},
        {"an extended ADF", "ad", replaced_by([] { return with_magic("UAE-1ADF", 901120 + 4096); }),
         "korvix: '{A}' is a damaged extended ADF: track 0's slot runs past the end of the file\n"},
        {"a DMS archive", "ad", replaced_by([] { return with_magic("DMS!", 300000); }),
         "korvix: '{A}' is a DMS archive, which korvix cannot read; unpack it to a plain .adf first\n"},
        {"an IPF image", "ad", replaced_by([] { return with_magic("CAPS", 300000); }),
         "korvix: '{A}' is an IPF image, which korvix cannot read; copy its files to a plain .adf first\n"},
        {"a free block marked used", "da",
         damaged([&](file_bytes& b, const built_disk&) { flip_in_map(b, 880, free_block); }),
         "korvix: '{A}" + already + std::to_string(free_block) + " is marked in use but belongs to no file" + then},
        {"a block of the player file marked free", "da",
         damaged([&](file_bytes& b, const built_disk&) { flip_in_map(b, 880, player_data); }),
         "korvix: '{A}" + already + std::to_string(player_data) + " is in use but marked free" + then},
        {"a read-only image", "da", [](images& t, built_disk&) { fs::permissions(t.image, fs::perms::owner_read); },
         "korvix: cannot replace '{D}/Game.adf': the file is read-only\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.shows);
        if (c.linux_only && testing_windows_build()) continue;
        fresh_folders();
        built_disk disk = plain_save();
        c.arrange(*this, disk);
        const file_bytes before = read_bytes(image);
        const snapshot dos_before = take_snapshot(dos), root_before = take_snapshot(root);

        for (const std::vector<std::string>& options : {std::vector<std::string>{"-n"}, std::vector<std::string>{}}) {
            std::vector<std::string> args = options;
            args.insert(args.end(), {c.word, image.string(), dos.string()});
            const run_result run = korvix(args);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(run.err, with_dirs(c.err, image, root));
            EXPECT_PRED_FORMAT2(same_bytes, read_bytes(image), before);
            EXPECT_PRED_FORMAT2(same_files, take_snapshot(dos), dos_before);
        }
        fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
    }
}

// The level set rewrites the level names inside ZEZA_02 and nothing else of
// it, so of its data blocks only those that hold the names are written.
TEST_F(images, the_level_list_is_patched_in_its_own_blocks) {
    const built_disk disk = plain_save();
    const std::uint32_t header = disk.headers.at("zeza_02");
    const run_result run = korvix({"dal", image.string(), dos.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const file_bytes after = read_bytes(image);
    std::vector<std::uint32_t> data;  // in file order
    for (std::uint32_t table = header; table != 0 && data.size() < 1000; table = ib::get_long(disk.bytes, table, 0x1F8))
        for (std::uint32_t k = 0; k < ib::get_long(disk.bytes, table, 8) && k < 72; ++k)
            data.push_back(ib::get_long(disk.bytes, table, 0x134 - 4 * k));
    ASSERT_EQ(data.size(), (LEVEL_LIST_FILE + 511) / 512);
    std::vector<std::size_t> changed;
    for (std::size_t k = 0; k < data.size(); ++k)
        if (!std::equal(after.begin() + data[k] * 512, after.begin() + data[k] * 512 + 512,
                        disk.bytes.begin() + data[k] * 512))
            changed.push_back(k);
    const std::size_t first = LEVEL_LIST_OFFSET / 512, last = (LEVEL_LIST_OFFSET + LEVEL_LIST_SIZE - 1) / 512;
    ASSERT_FALSE(changed.empty());
    EXPECT_GE(changed.front(), first);
    EXPECT_LE(changed.back(), last);
}

// A disk that was inconsistent before korvix came is still read from where
// the files read are intact.
TEST_F(images, an_inconsistent_disk_is_still_read) {
    built_disk disk = plain_save();
    std::uint64_t free_block = 2;
    while (!free_in(disk.bytes, 880, free_block)) ++free_block;
    flip_in_map(disk.bytes, 880, free_block);
    write_bytes(image, disk.bytes);
    fs::create_directories(image_dos);
    const run_result run = korvix({"adl", image.string(), image_dos.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, with_dirs("korvix: warning: '{A}' is inconsistent (block " + std::to_string(free_block) +
                                     " is marked in use but belongs to no file), though the files read from it are "
                                     "intact; let the Amiga validate the disk (or run a disk-repair tool) before "
                                     "korvix writes to it\n",
                                 image, root));
    EXPECT_NE(run.out.find("Hall of fame"), std::string::npos) << run.out;
}

// The dry run of a two-job run counts the second job's room after the first
// job's blocks, taken and freed, exactly as the real run does, so the two
// end alike.
TEST_F(images, a_dry_run_counts_the_room_as_the_run_does) {
    struct row {
        const char* shows;
        std::size_t old_player;  // bytes of the Zeza_03 on the disk, 0 for none
        std::uint64_t spare;     // free blocks on the disk
        int status;
        std::string err;  // the real run's refusal, which the dry run shows too
    };
    // A new player file takes 5 blocks; the level set 10 more than the blocks
    // of the files it replaces.
    const row rows[] = {
        {"room for either job but not for both", 0, 12, 1,
         "korvix: no room on '{A}': needs 448 blocks, has 445 (7 free now and 438 freed by replacing the old files)\n"},
        {"the player job frees the room the level set needs", 20'000, 3, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.shows);
        fresh_folders();
        auto files = save_files();
        files.erase(files.begin());
        if (r.old_player) files.insert(files.begin(), {"Zeza_03", patterned(r.old_player, 60)});
        std::map<std::string, file_bytes> ignored;
        const built_disk disk = build_disk({"plain", ib::FFS, ib::DD_BLOCKS, "", ""}, files, ignored, r.spare);
        write_bytes(image, disk.bytes);
        make_dos_folder(dos, DOS_LEVELS);
        const run_result dry = korvix({"-n", "dal", image.string(), dos.string()});
        EXPECT_EQ(read_bytes(image), disk.bytes);
        const run_result real = korvix({"dal", image.string(), dos.string()});
        EXPECT_EQ(real.status, r.status) << real.err;
        EXPECT_EQ(dry.status, real.status) << dry.err;
        const std::string refusal = with_dirs(r.err, image, root);
        for (const run_result* run : {&dry, &real})
            EXPECT_EQ(run->err.size() >= refusal.size() && run->err.compare(run->err.size() - refusal.size(),
                                                                            refusal.size(), refusal) == 0,
                      true)
                << run->err;
    }
}

// ---------------------------------------------------------------- options

// A dry run reports and lists what the run would write, with the stored
// names, and leaves the image as it was; the run then does it.
TEST_F(images, a_dry_run_lists_the_files_and_writes_nothing) {
    plain_save();
    const file_bytes before = read_bytes(image);
    std::string listed = "korvix: would replace '{A}/Zeza_03', 2048 bytes\n"
                         "korvix: would replace '{A}/zeza_02', " + std::to_string(LEVEL_LIST_FILE) + " bytes\n";
    const auto files = save_files();
    for (std::size_t i = 2; i < files.size(); ++i) {
        listed += "korvix: would replace '{A}/" + files[i].first + "', 2048 bytes\n";
    }
    for (std::size_t n = IMAGE_LEVELS + 1; n <= DOS_LEVELS; ++n) {
        listed += "korvix: would create '{A}/" + level_file(n) + "', 2048 bytes\n";
    }

    const run_result dry = korvix({"--dry-run", "dal", image.string(), dos.string()});
    const std::vector<std::string> after_dry = names_in(root);
    const run_result real = korvix({"dal", image.string(), dos.string()});

    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err, with_dirs(listed, image, dos));
    EXPECT_EQ(dry.out, real.out);
    EXPECT_EQ(after_dry, (std::vector<std::string>{"Game.adf", "amiga", "dos", "scratch"}));
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_FALSE(read_bytes(image) == before) << "the image was not written";
}

// The old image is kept whole beside the new one, with the image's mode.
TEST_F(images, a_backup_keeps_the_old_image) {
    plain_save();
    const file_bytes before = read_bytes(image);
    const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    if (!testing_windows_build()) fs::permissions(image, mode);

    const run_result dry = korvix({"-bn", "da", image.string(), dos.string()});
    const run_result run = korvix({"-b", "da", image.string(), dos.string()});

    EXPECT_EQ(dry.err, with_dirs("korvix: would keep the old image as '{A}~'\n"
                                 "korvix: would replace '{A}/Zeza_03', 2048 bytes\n", image, dos));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_PRED_FORMAT2(same_bytes, read_bytes(root / "Game.adf~"), before);
    const file_bytes after = read_bytes(image);
    EXPECT_FALSE(after == before) << "the image was not written";
    if (!testing_windows_build()) {
        EXPECT_EQ(fs::status(image).permissions(), mode);
    }
    fs::copy_file(EXAMPLE, amiga / "ZEZA_03");
    ASSERT_EQ(korvix({"da", amiga.string(), dos.string()}).status, 0);
    expect_readers_accept(after, {{"README", patterned(3000, 70)}, {"Zeza_03", read_bytes(amiga / "ZEZA_03")}});
}

// ---------------------------------------------------------------- around the image

// Another program empties the image between two of korvix's reads of it:
// the run says the image changed, not that it is something else.
TEST_F(images, an_image_emptied_while_it_is_read_is_told_as_changed) {
    KORVIX_SKIP_ON_WINDOWS("the preloaded shim is a Linux thing");
    struct emptied_case {
        const char* shows;
        std::uint64_t blocks;
        int open;  // the open of the image before which it is emptied
    };
    // The first open only tells an install archive from an image.
    const emptied_case cases[] = {
        {"a floppy before its first bytes are read", ib::DD_BLOCKS, 2},
        {"a floppy before it is read whole", ib::DD_BLOCKS, 3},
        {"a bare partition before its blocks are read", 20'000, 3},
    };
    for (const emptied_case& c : cases) {
        SCOPED_TRACE(c.shows);
        fresh_folders();
        ib::image disk(ib::FFS, c.blocks);
        disk.add_file(disk.root(), "ZEZA_03", read_bytes(EXAMPLE));
        write_bytes(image, disk.bytes());
        const run_result run = korvix(
            {"ad", image.string(), dos.string()},
            {.shim = {{"KORVIX_TEST_EMPTY_AT_OPEN", std::to_string(c.open) + ":" + image.string()}}});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "korvix: '" + image.string() +
                               "' changed while korvix was reading it; nothing was written, run korvix again\n");
        EXPECT_EQ(fs::file_size(image), 0u) << "the image was not emptied: the case tests nothing";
        EXPECT_EQ(names_in(dos), std::vector<std::string>{});
    }
}

// Emulators' overlays beside the image and in FS-UAE's folders under the
// home folder: with several, korvix cannot tell which one the emulator shows,
// and refuses; --no-overlay writes the image alone and names, once a run,
// each overlay that will hide part of the change.
TEST_F(images, several_overlays_are_refused_unless_no_overlay_says_the_image_alone) {
    plain_save();
    const fs::path home = root / "home", states = home / "Documents" / "FS-UAE" / "Save States" / "Amiga 500";
    fs::create_directories(states);
    std::vector<fs::path> overlays{root / "Game.sdf", root / "Game_save.adf"};
    // The Windows build looks in the user's Windows folders instead.
    if (!testing_windows_build()) overlays.push_back(states / "Game.sdf");
    for (const fs::path& overlay : {root / "Game.sdf", root / "Game_save.adf", states / "Game.sdf"}) {
        write_bytes(overlay, patterned(100, 1));
    }
    const file_bytes before = read_bytes(image);
    const char* old_home = getenv("HOME");
    const std::string kept_home = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);
    const run_result refused = korvix({"dal", image.string(), dos.string()});
    const run_result alone = korvix({"--no-overlay", "dal", image.string(), dos.string()});
    setenv("HOME", kept_home.c_str(), 1);

    std::string listed;
    for (const fs::path& overlay : overlays) listed += (listed.empty() ? "'" : ", '") + overlay.string() + "'";
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, with_dirs("korvix: '{A}' has " + std::to_string(overlays.size()) + " emulator overlays, " +
                                         listed + "; name the one the emulator uses with --overlay FILE, or give "
                                                  "--no-overlay for the image alone\n",
                                     image, dos));
    EXPECT_EQ(refused.out, "");

    std::string expected;
    for (const fs::path& overlay : overlays) {
        expected += "korvix: '" + overlay.string() +
                    "' is an emulator's overlay of '{A}': the emulator will show its tracks over part of this change\n";
    }
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.err, with_dirs(expected, image, dos));
    EXPECT_NE(read_bytes(image), before);
    for (const fs::path& overlay : {root / "Game.sdf", root / "Game_save.adf", states / "Game.sdf"}) {
        EXPECT_EQ(read_bytes(overlay), patterned(100, 1));
    }
}

TEST_F(images, a_second_run_on_an_image_being_written_is_refused_at_once) {
    KORVIX_SKIP_ON_WINDOWS("the preloaded shim reaches Linux programs only, and Windows runs take no lock");
    plain_save();
    const fs::path other_dos = root / "other_dos", second_scratch = root / "second", paused = root / "paused";
    fs::create_directory(second_scratch);
    fs::copy(dos, other_dos);
    const file_bytes before = read_bytes(image);

    // The first run holds the image while it waits at its first write.
    const pid_t first = start_program(korvix_command({"dal", image.string(), dos.string()}), scratch,
                                      {.shim = {{"KORVIX_TEST_PAUSE", "1:" + paused.string()}}});
    for (int i = 0; i < 10000 && !fs::exists(paused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(paused));
    const run_result second = run_korvix({"da", image.string(), other_dos.string()}, second_scratch);
    const file_bytes while_paused = read_bytes(image);
    fs::remove(paused);
    const run_result first_run = finish_program(first, scratch);

    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "korvix: '" + image.string() + "' is being written by another korvix run\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(while_paused, before);
    EXPECT_EQ(first_run.status, 0) << first_run.err;
    EXPECT_FALSE(read_bytes(image) == before) << "the image was not written";
}

}  // namespace
