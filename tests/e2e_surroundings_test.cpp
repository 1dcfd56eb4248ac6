// What the files around a run do to it: backups across the jobs of one run,
// an image that another program rewrites while korvix reads it, outputs and
// images that are symbolic links, and folders where a rename would be
// refused.
#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "amiga_disk/volume.h"
#include "floppy/gzip.h"
#include "folders.h"
#include "image_builder.h"

using namespace korvix;
using namespace korvix::test;
namespace ib = korvix::image_builder;

namespace {

constexpr std::size_t AMIGA_LEVELS = 6, DOS_LEVELS = 8;  // a dal creates two level files

// A volume holding the Amiga files of the folder in its root.
file_bytes volume_of(const fs::path& amiga, std::uint64_t blocks) {
    ib::image disk(ib::FFS, blocks);
    for (const auto& [name, data] : take_snapshot(amiga)) disk.add_file(disk.root(), name, file_bytes(data.begin(), data.end()));
    return disk.bytes();
}

// One file of a volume's root, as korvix's own reader finds it.
file_bytes file_in(const file_bytes& volume, const std::string& name) {
    const amiga_disk::memory_source blocks(volume);
    auto opened = amiga_disk::volume::open(blocks, "volume");
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return {};
    auto root = opened.value().find_folder({});
    auto data = opened.value().read_file(root.value(), name, 1u << 20);
    EXPECT_TRUE(data) << data.error().message;
    return data ? data.value() : file_bytes{};
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class surroundings : public e2e {
protected:
    // An Amiga save of a few levels, and the DOS files of a larger set.
    void arrange_save() {
        make_amiga_folder(amiga, AMIGA_LEVELS);
        make_dos_folder(dos, DOS_LEVELS);
    }
};

// ---------------------------------------------------------------- backups

struct backup_case {
    const char* where;
    const char* image;       // "" for the folder itself
    std::uint64_t blocks;    // of the volume the image holds
    bool packed;
};

// The player job and the level set both replace an image: the backup keeps
// it as it was before the run, not as the first job left it, and the dry
// run says it once. In a folder each replaced file is kept as it was.
TEST_F(surroundings, a_backup_keeps_every_file_and_image_as_it_was_before_the_run) {
    const backup_case cases[] = {
        {"a folder", "", 0, false},
        {"a floppy", "Game.adf", ib::DD_BLOCKS, false},
        {"a packed floppy", "Game.adz", ib::DD_BLOCKS, true},
        {"a hard-disk partition", "Work.hdf", 20'000, false},
    };
    for (const backup_case& c : cases) {
        SCOPED_TRACE(c.where);
        if (c.packed && !disk_image::have_gzip()) continue;
        // Windows refuses to rename the backup of a hard-disk image while
        // the image is open ("Sharing violation"): a fault of its own.
        if (c.blocks > ib::HD_BLOCKS && testing_windows_build()) continue;
        fresh_folders();
        arrange_save();
        fs::path place = amiga;
        if (*c.image) {
            place = root / c.image;
            file_bytes volume = volume_of(amiga, c.blocks);
            if (c.packed) volume = disk_image::gzip_pack(volume, c.image).value();
            write_bytes(place, volume);
        }
        const file_bytes image_before = *c.image ? read_bytes(place) : file_bytes{};
        const snapshot amiga_before = take_snapshot(amiga);

        const run_result dry = korvix({"-bn", "dal", place.string(), dos.string()});
        const run_result run = korvix({"-b", "dal", place.string(), dos.string()});

        EXPECT_EQ(dry.status, 0) << dry.err;
        ASSERT_EQ(run.status, 0) << run.err;
        if (*c.image) {
            EXPECT_EQ(count_of(dry.err, "would keep the old image as"), 1u) << dry.err;
            EXPECT_TRUE(read_bytes(root / (std::string(c.image) + "~")) == image_before);
            EXPECT_FALSE(read_bytes(place) == image_before);
            fs::remove(place);
            fs::remove(root / (std::string(c.image) + "~"));
        } else {
            const snapshot after = take_snapshot(amiga);
            for (const auto& [name, data] : amiga_before) {
                ASSERT_TRUE(after.count(name + "~")) << name;
                EXPECT_EQ(after.at(name + "~"), data) << name;
            }
        }
    }
}

// ---------------------------------------------------------------- a changing image

// Another program truncates and rewrites the image over and over while runs
// read it: each run either converts it or refuses with one line, never dies
// of a signal, and each DOS file is either as it was or whole.
TEST_F(surroundings, an_image_rewritten_while_korvix_reads_it_is_refused_never_a_crash) {
    arrange_save();
    const fs::path image = root / "Game.adf";
    const file_bytes volume = volume_of(amiga, ib::DD_BLOCKS);
    write_bytes(image, volume);
    const snapshot dos_before = take_snapshot(dos);
    ASSERT_EQ(korvix({"adl", image.string(), dos.string()}).status, 0);
    const snapshot converted = take_snapshot(dos);

    const pid_t writer = fork();
    if (writer == 0) {
        // Truncated, then written back in two halves, without end; whole
        // for a few milliseconds each time, so that some runs read it whole.
        for (;;) {
            const int fd = open(image.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0) _exit(1);
            const std::size_t half = volume.size() / 2;
            if (write(fd, volume.data(), half) < 0) _exit(1);
            usleep(500);
            if (write(fd, volume.data() + half, volume.size() - half) < 0) _exit(1);
            close(fd);
            usleep(3000);
        }
    }
    ASSERT_GT(writer, 0);
    int runs = 0, refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& [name, data] : dos_before) write_bytes(dos / name, file_bytes(data.begin(), data.end()));
        const run_result run = korvix({"adl", image.string(), dos.string()});
        ++runs;
        ASSERT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status << ": " << run.err;
        if (run.status == 1) {
            ++refused;
            EXPECT_EQ(run.err.rfind("korvix: ", 0), 0u) << run.err;
            EXPECT_EQ(count_of(run.err, "\n"), count_of(run.err, "korvix: ")) << run.err;
        }
        for (const auto& [name, data] : take_snapshot(dos)) {
            ASSERT_TRUE(dos_before.count(name) && converted.count(name)) << name << " appeared";
            EXPECT_TRUE(data == dos_before.at(name) || data == converted.at(name)) << name << " is neither old nor whole";
        }
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    std::printf("%d runs, %d refused\n", runs, refused);
}

// ---------------------------------------------------------------- links

// A linked save is written through: the files the links lead to are
// replaced, the links stay links, and no temporary file is left in either
// folder.
TEST_F(surroundings, outputs_that_are_links_replace_the_files_they_lead_to) {
    KORVIX_SKIP_ON_WINDOWS("Windows links are not followed");
    arrange_save();
    const fs::path plain = root / "plain", real = root / "real";
    fs::copy(dos, plain);
    fs::create_directory(real);
    for (const char* name : {"PLAYER.LST", "HALLFAME.LST"}) {
        fs::rename(dos / name, real / name);
        fs::create_symlink(fs::path("..") / "real" / name, dos / name);
    }
    // A chain of two links, the second absolute.
    fs::rename(dos / "LEVELS.DAT", real / "LEVELS.DAT");
    fs::create_symlink(real / "LEVELS.DAT", real / "levels-link");
    fs::create_symlink("../real/levels-link", dos / "LEVELS.DAT");
    ASSERT_EQ(korvix({"adl", amiga.string(), plain.string()}).status, 0);

    const run_result run = korvix("adl");

    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : {"PLAYER.LST", "HALLFAME.LST", "LEVELS.DAT"}) {
        EXPECT_TRUE(fs::is_symlink(dos / name)) << name;
        EXPECT_EQ(read_bytes(real / name), read_bytes(plain / name)) << name;
    }
    EXPECT_EQ(read_bytes(dos / "LEVEL.LST"), read_bytes(plain / "LEVEL.LST"));
    EXPECT_EQ(names_in(real), (std::vector<std::string>{"HALLFAME.LST", "LEVELS.DAT", "PLAYER.LST", "levels-link"}));
    EXPECT_TRUE(no_temporary_files(dos));
}

// A folder named through a link, and an image that is a link, are written
// where they lead; the image's backup lies beside the image itself.
TEST_F(surroundings, a_linked_folder_and_a_linked_image_are_written_through) {
    KORVIX_SKIP_ON_WINDOWS("Windows links are not followed");
    arrange_save();
    const fs::path other_dos = root / "other-dos", linked_folder = root / "dos-link", expected = root / "expected";
    fs::copy(dos, other_dos);
    fs::create_symlink("other-dos", linked_folder);
    ASSERT_EQ(korvix({"ad", amiga.string(), linked_folder.string()}).status, 0);
    EXPECT_TRUE(fs::is_symlink(linked_folder));
    EXPECT_NE(read_bytes(other_dos / "PLAYER.LST"), read_bytes(dos / "PLAYER.LST"));

    fs::create_directory(expected);
    fs::copy_file(EXAMPLE, expected / "ZEZA_03");
    ASSERT_EQ(korvix({"da", expected.string(), dos.string()}).status, 0);
    const file_bytes new_player = read_bytes(expected / "ZEZA_03");
    ASSERT_NE(new_player, read_bytes(EXAMPLE));
    fs::create_directories(root / "images");
    for (const auto& [name, blocks] : {std::pair{"Game.adf", ib::DD_BLOCKS}, std::pair{"Work.hdf", std::uint64_t{20'000}}}) {
        SCOPED_TRACE(name);
        const file_bytes before = volume_of(amiga, blocks);
        const fs::path image = root / "images" / name, link = root / (std::string("Link-") + name);
        write_bytes(image, before);
        fs::create_symlink(fs::path("images") / name, link);

        const run_result run = korvix({"-b", "da", link.string(), dos.string()});

        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(file_in(read_bytes(image), "ZEZA_03"), new_player);
        EXPECT_TRUE(read_bytes(root / "images" / (std::string(name) + "~")) == before);
        EXPECT_TRUE(no_temporary_files(root));
        EXPECT_TRUE(no_temporary_files(root / "images"));
    }
}

// A link to nothing, or links that lead round, are refused before anything
// of the job is written.
TEST_F(surroundings, a_dangling_link_or_a_loop_of_links_is_refused) {
    KORVIX_SKIP_ON_WINDOWS("Windows links are not followed");
    // The save with its hall of fame replaced by links: name, what it holds.
    const auto linked = [](std::vector<std::pair<const char*, const char*>> links) {
        return [links](const fs::path& a, const fs::path& d) {
            make_amiga_folder(a, AMIGA_LEVELS);
            make_dos_folder(d, DOS_LEVELS);
            fs::remove(d / "HALLFAME.LST");
            for (const auto& [name, to] : links) fs::create_symlink(to, d / name);
        };
    };
    const failure_case cases[] = {
        {"a link to a missing file", "ad", linked({{"HALLFAME.LST", "gone/HALLFAME.LST"}}),
         "korvix: cannot replace '{D}/HALLFAME.LST': it is a symbolic link to '{D}/gone/HALLFAME.LST', which does "
         "not exist\n"},
        {"two links that lead to each other", "ad", linked({{"HALLFAME.LST", "OTHER"}, {"OTHER", "HALLFAME.LST"}}),
         "korvix: cannot replace '{D}/HALLFAME.LST': its symbolic links lead round in a loop\n"},
    };
    for (const failure_case& c : cases) expect_failure(c);
}

// ---------------------------------------------------------------- refused renames

// Refusals that only an unprivileged user meets, since root may rename
// anything: the tests make files of two users as root and run korvix as
// nobody.
class as_nobody : public surroundings {
protected:
    static constexpr uid_t NOBODY = 65534;

    void SetUp() override {
        surroundings::SetUp();
        KORVIX_SKIP_ON_WINDOWS("no owners and sticky bits under wine");
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
        arrange_save();
        fs::permissions(root, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        ASSERT_EQ(chown(scratch.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chown(dos.c_str(), NOBODY, NOBODY), 0);
        for (const auto& entry : fs::directory_iterator(dos)) ASSERT_EQ(chown(entry.path().c_str(), NOBODY, NOBODY), 0);
    }

    // The run as nobody: its status, or nullopt when korvix cannot be run so.
    std::optional<run_result> run(const std::vector<std::string>& args) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(126);
            _exit(run_korvix(args, scratch).status);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code == 126 || code == 127) return std::nullopt;
        return run_result{code, read_text(scratch / "stdout"), read_text(scratch / "stderr")};
    }

    // Refused the same way by the dry run and the run, with nothing written.
    void expect_refused(const std::string& err) {
        const snapshot before = take_snapshot(dos);
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(dry ? "dry run" : "run");
            std::vector<std::string> args{"ad", amiga.string(), dos.string()};
            if (dry) args.insert(args.begin(), "-n");
            const auto refused = run(args);
            if (!refused) GTEST_SKIP() << "korvix cannot be run as an unprivileged user here";
            EXPECT_EQ(refused->status, 1);
            EXPECT_EQ(refused->err, err);
            EXPECT_EQ(take_snapshot(dos), before);
        }
    }

    static constexpr fs::perms ANYONE_WRITES = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::group_write | fs::perms::others_read |
                                               fs::perms::others_write;
};

// In a folder with the sticky bit (as /tmp has), a file of another user
// cannot be renamed over, even one that anyone may write.
TEST_F(as_nobody, a_file_of_another_user_in_a_sticky_folder_is_refused_before_anything_is_written) {
    ASSERT_EQ(chown(dos.c_str(), 0, 0), 0);
    fs::permissions(dos, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(chown((dos / "HALLFAME.LST").c_str(), 0, 0), 0);
    fs::permissions(dos / "HALLFAME.LST", ANYONE_WRITES);
    expect_refused("korvix: cannot replace '" + (dos / "HALLFAME.LST").string() +
                   "': it belongs to another user, in a folder with the sticky bit\n");
}

// A linked output whose file lies in a folder nobody may write to.
TEST_F(as_nobody, a_link_into_a_folder_without_write_permission_is_refused_before_anything_is_written) {
    const fs::path locked = root / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::rename(dos / "HALLFAME.LST", locked / "HALLFAME.LST");
    fs::permissions(locked / "HALLFAME.LST", ANYONE_WRITES);
    fs::create_symlink("../locked/HALLFAME.LST", dos / "HALLFAME.LST");
    const file_bytes kept = read_bytes(locked / "HALLFAME.LST");
    expect_refused("korvix: cannot replace '" + (dos / "HALLFAME.LST").string() + "': Permission denied\n");
    EXPECT_EQ(read_bytes(locked / "HALLFAME.LST"), kept);
}

}  // namespace
