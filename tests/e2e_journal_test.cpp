// The built korvix writing hard-disk images in place behind their journal:
// killed (through the preloaded shim) at every call that changes a file,
// interrupted, cut off
// with a journal that is torn or belongs to another file, and refused while
// another program holds the image open. After each, the next run leaves
// every job of the image wholly old or wholly new, the volume passes
// korvix's check and unadf, and no journal or temporary file is left.

// The kernel's header names its own block size as a macro.
#include <sys/mount.h>
#undef BLOCK_SIZE
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <set>

#include "amiga_disk/volume.h"
#include "hard_disk/journal.h"
#include "disk_readers.h"
#include "folders.h"
#include "hdf_builder.h"
#include "image_builder.h"

using namespace korvix;
using namespace korvix::test;
using namespace korvix::disk_image;
namespace ib = korvix::image_builder;

namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::size_t LEVELS = 3;
constexpr std::uint64_t WORK_BLOCKS = 8192;
const char* const JOURNAL = ".Work.hdf.korvix-journal";

using named_files = std::map<std::string, file_bytes>;

named_files files_of(const fs::path& dir) {
    named_files files;
    for (const auto& entry : fs::directory_iterator(dir)) files[entry.path().filename().string()] = read_bytes(entry.path());
    return files;
}

// A small Workbench partition, then Work with the game in Games/Zeza.
std::vector<hdf_partition> partitions_with(const named_files& game) {
    ib::image work(ib::FFS, WORK_BLOCKS, "Work");
    work.add_file(work.root(), "ReadMe", patterned(700, 3));
    const std::uint32_t zeza = work.add_folder(work.add_folder(work.root(), "Games"), "Zeza");
    for (const auto& [name, bytes] : game) work.add_file(zeza, name, bytes);
    return {{.drive_name = "DH0", .bytes = partition_stub(128, dos_type('D', 'O', 'S', 3), "Workbench")},
            {.drive_name = "DH1", .bytes = work.bytes()}};
}

enum class job_state { old_files, new_files, mixed };

constexpr int KILLED = 128 + SIGKILL;

class journaled : public e2e {
protected:
    // In memory where there is a folder for it: these tests run korvix some
    // hundred times, and each run flushes what it writes, which a loaded
    // disk makes slow. A kill is no power cut, so nothing is lost by it.
    std::string root_pattern() const override {
        return fs::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0 ? "/dev/shm/korvix-e2e-XXXXXX"
                                                                              : e2e::root_pattern();
    }

    void SetUp() override {
        e2e::SetUp();
        KORVIX_SKIP_ON_WINDOWS("these runs are cut off by the preloaded shim, which works on Linux processes");
        image = root / "Work.hdf";
        other = root / "other";
        make_amiga_folder(amiga, LEVELS);
        make_dos_folder(dos, LEVELS);
        old_files = files_of(amiga);
        // What the jobs write, from the same run on a folder.
        const run_result on_folder = korvix("dal");
        ASSERT_EQ(on_folder.status, 0) << on_folder.err;
        new_files = files_of(amiga);
        fs::remove_all(amiga);
        const auto partitions = partitions_with(old_files);
        work_start = partition_start(partitions, 1);
        old_image = build_hdf(partitions);
        write_bytes(image, old_image);
        fs::create_directory(other);
        root_names = names_in(root);
    }

    std::string inside() const { return (image / "DH1" / "Games" / "Zeza").string(); }
    run_result dal(run_limits limits = {}) { return korvix({"dal", inside(), dos.string()}, limits); }
    // A job that only reads the image: it recovers what an earlier run left.
    run_result adl() { return korvix({"adl", inside(), other.string()}); }

    file_bytes work_of(const file_bytes& bytes) const {
        const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(work_start * BLOCK);
        return file_bytes(at, at + static_cast<std::ptrdiff_t>(WORK_BLOCKS * BLOCK));
    }

    // Whether the job's files, read by korvix's reader, are all old or all new.
    job_state state_of(const amiga_disk::volume& volume, amiga_disk::folder_id zeza,
                       const std::vector<std::string>& names) const {
        bool all_old = true, all_new = true;
        for (const std::string& name : names) {
            auto got = volume.read_file(zeza, name, 1 << 20);
            EXPECT_TRUE(got) << got.error().message;
            if (!got) return job_state::mixed;
            all_old = all_old && got.value() == old_files.at(name);
            all_new = all_new && got.value() == new_files.at(name);
        }
        return all_old ? job_state::old_files : all_new ? job_state::new_files : job_state::mixed;
    }

    // The image as a finished run or a recovery must leave it: outside the
    // Work partition byte for byte as it was; the volume sound for korvix
    // and unadf; each job old or new; no journal, no temporary file. The
    // two jobs' states, players first.
    std::pair<job_state, job_state> expect_each_job_old_or_new() {
        const file_bytes now = read_bytes(image);
        EXPECT_EQ(now.size(), old_image.size());
        if (now.size() != old_image.size()) return {job_state::mixed, job_state::mixed};
        EXPECT_TRUE(std::equal(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(work_start * BLOCK),
                               old_image.begin()))
            << "the partition table or DH0 changed";
        EXPECT_EQ(names_in(root), root_names) << "a journal or temporary file is left";
        const file_bytes work = work_of(now);
        amiga_disk::memory_source source(work);
        auto volume = amiga_disk::volume::open(source, "DH1");
        EXPECT_TRUE(volume) << volume.error().message;
        if (!volume) return {job_state::mixed, job_state::mixed};
        auto checked = volume.value().check();
        EXPECT_TRUE(checked) << checked.error().message;
        auto zeza = volume.value().find_folder(std::vector<std::string>{"Games", "Zeza"});
        EXPECT_TRUE(zeza);
        if (!zeza) return {job_state::mixed, job_state::mixed};
        std::vector<std::string> levels{"ZEZA_02"};
        for (std::size_t n = 1; n <= LEVELS; ++n) levels.push_back(level_file(n));
        const auto players = state_of(volume.value(), zeza.value(), {"ZEZA_03"});
        const auto level_set = state_of(volume.value(), zeza.value(), levels);
        EXPECT_NE(players, job_state::mixed);
        EXPECT_NE(level_set, job_state::mixed);
        const file_bytes& player_file = players == job_state::new_files ? new_files.at("ZEZA_03") : old_files.at("ZEZA_03");
        expect_readers_accept(work, {{"Games/Zeza/ZEZA_03", player_file}, {"ReadMe", patterned(700, 3)}});
        return {players, level_set};
    }

    // dal cut off by SIGKILL on entry to the n-th call of a kind (see
    // full_disk.cpp).
    run_result dal_killed_at(const std::string& call, int n) {
        return dal({.shim = {{"KORVIX_TEST_SIGNAL", call + ":" + std::to_string(n) + ":" + std::to_string(SIGKILL)}}});
    }

    // The image written anew at the path, its zero stretches left as holes.
    void write_sparse(const fs::path& path) { ASSERT_TRUE(test::write_sparse(path, old_image)); }

    // korvix cut off in the players job of a dal, after its first write
    // into the image: the image part new, its journal whole.
    void cut_off_in_mid_write() {
        ASSERT_EQ(dal_killed_at("pwrite", 2).status, KILLED);
        ASSERT_FALSE(read_bytes(image) == old_image);
    }

    // The message of a journal put back, as a run tells it.
    std::string put_back_told(const fs::path& named, const std::string& run = "a korvix run that was cut off") const {
        std::size_t written = 0;
        const file_bytes now = read_bytes(named);
        if (now.size() != old_image.size()) return "the image is gone";
        for (std::size_t at = 0; at + BLOCK <= old_image.size(); at += BLOCK) {
            written += !std::equal(old_image.begin() + static_cast<std::ptrdiff_t>(at),
                                   old_image.begin() + static_cast<std::ptrdiff_t>(at + BLOCK),
                                   now.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return "korvix: '" + named.string() + "' held the journal of " + run + "; its " + std::to_string(written) +
               (written == 1 ? " changed block is back as it was" : " changed blocks are back as they were") +
               " before that run\n";
    }

    // korvix run by the user nobody, who may not look into root's processes
    // nor write where only root may; the root folder and the image become
    // nobody's. Skipped where the tests do not run as root.
    run_result korvix_as_nobody(const std::vector<std::string>& args) {
        std::vector<std::string> command{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const std::string& part : korvix_command(args)) command.push_back(part);
        return run_program(command, scratch);
    }
    bool give_to_nobody() {
        if (::geteuid() != 0 || !have_program("setpriv")) return false;
        for (const fs::path& path : {root, image, dos, other, scratch}) {
            if (::chown(path.c_str(), 65534, 65534) != 0) return false;
        }
        for (const auto& entry : fs::directory_iterator(dos)) (void)!::chown(entry.path().c_str(), 65534, 65534);
        for (const char* name : {"stdout", "stderr"}) close(::open((scratch / name).c_str(), O_CREAT | O_WRONLY, 0666));
        for (const char* name : {"stdout", "stderr"}) (void)!::chown((scratch / name).c_str(), 65534, 65534);
        return true;
    }

    fs::path image, other;
    named_files old_files, new_files;
    file_bytes old_image;
    std::uint64_t work_start = 0;
    std::vector<std::string> root_names;
};

TEST_F(journaled, a_run_killed_at_any_call_that_changes_a_file_leaves_each_job_old_or_new) {
    std::set<std::pair<job_state, job_state>> seen;
    int kills = 0;
    // Every call that changes a file or makes it durable; the state between
    // two of them is the state at the next one's entry. Each kind is cut at
    // its first call, its second and so on, until a run gets through.
    for (const char* call : {"write", "pwrite", "fsync", "remove", "rename"}) {
        for (int n = 1; n < 100; ++n) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
            write_bytes(image, old_image);
            const run_result killed = dal_killed_at(call, n);
            if (killed.status != KILLED) {
                EXPECT_EQ(killed.status, 0) << killed.err;
                break;
            }
            ++kills;
            const run_result next = adl();
            EXPECT_EQ(next.status, 0) << next.err;
            seen.insert(expect_each_job_old_or_new());
            fs::remove_all(other);
            fs::create_directory(other);
        }
    }
    EXPECT_GT(kills, 10);
    // The kills fell before and after the run's one commit, whose journal
    // holds both jobs' blocks: never one job new and the other old.
    EXPECT_TRUE(seen.count({job_state::old_files, job_state::old_files}));
    EXPECT_FALSE(seen.count({job_state::new_files, job_state::old_files}));
    EXPECT_TRUE(seen.count({job_state::new_files, job_state::new_files}));
}

TEST_F(journaled, a_job_cut_off_after_its_first_write_is_rolled_back_by_the_next_run) {
    // Killed at the second in-place write: part of the players job is in.
    ASSERT_EQ(dal_killed_at("pwrite", 2).status, KILLED);
    const file_bytes cut_off = read_bytes(image);
    ASSERT_FALSE(cut_off == old_image);
    const file_bytes journal = read_bytes(root / JOURNAL);
    // The blocks that hold new bytes are the ones put back.
    std::size_t written = 0;
    for (std::size_t at = 0; at < old_image.size(); at += BLOCK) {
        written += !std::equal(old_image.begin() + static_cast<std::ptrdiff_t>(at),
                               old_image.begin() + static_cast<std::ptrdiff_t>(at + BLOCK),
                               cut_off.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_GT(written, 0u);
    const std::string blocks = std::to_string(written) + (written == 1 ? " changed block" : " changed blocks");
    const std::string as_before = written == 1 ? " is back as it was" : " are back as they were";

    // A dry run says so, and changes nothing.
    const run_result dry = korvix({"-n", "dal", inside(), dos.string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err.substr(0, dry.err.find('\n') + 1),
              "korvix: '" + image.string() + "' holds the journal of a korvix run that was cut off; a real run "
              "first puts its " + blocks + " back as " + (written == 1 ? "it was" : "they were") +
              " before that run\n");
    EXPECT_TRUE(read_bytes(image) == cut_off);
    EXPECT_TRUE(read_bytes(root / JOURNAL) == journal);

    // A copy of the image with the journal beside it is another file: both
    // are left alone.
    const fs::path copy = root / "Copy.hdf", copy_journal = root / ".Copy.hdf.korvix-journal";
    fs::copy_file(image, copy);
    fs::copy_file(root / JOURNAL, copy_journal);
    struct stat original {}, copied {};
    ASSERT_EQ(::stat(image.c_str(), &original), 0);
    ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
    const run_result refused = korvix({"adl", (copy / "DH1/Games/Zeza").string(), other.string()});
    EXPECT_EQ(refused.status, 1);
    const std::string size = std::to_string(old_image.size()) + " bytes";
    EXPECT_EQ(refused.err, "korvix: '" + copy.string() + "' is refused: its journal '" + copy_journal.string() +
                               "', of a korvix run that was cut off, was written for another file ('Work.hdf', file "
                               "number " + std::to_string(original.st_ino) + ", " + size + "; this is file number " +
                               std::to_string(copied.st_ino) + ", " + size + "), so korvix cannot tell what to put "
                               "back; nothing was changed. If this is that image, give it its name again beside the "
                               "journal; if not, remove the journal\n");
    EXPECT_TRUE(read_bytes(copy) == cut_off);
    EXPECT_TRUE(read_bytes(copy_journal) == journal);
    fs::remove(copy);
    fs::remove(copy_journal);

    // The next real run puts every block back, and says so once.
    const run_result next = adl();
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, "korvix: '" + image.string() + "' held the journal of a korvix run that was cut off; its " +
                            blocks + as_before + " before that run\n");
    EXPECT_TRUE(read_bytes(image) == old_image);
    EXPECT_EQ(names_in(root), root_names);
}

TEST_F(journaled, a_torn_journal_is_removed_and_the_image_left_as_it_was) {
    // Killed at the first in-place write: the journal is whole, the image
    // untouched.
    ASSERT_EQ(dal_killed_at("pwrite", 1).status, KILLED);
    const file_bytes journal = read_bytes(root / JOURNAL);
    ASSERT_GT(journal.size(), 2 * BLOCK);
    ASSERT_TRUE(read_bytes(image) == old_image);
    for (std::size_t cut = 0; cut < journal.size(); cut += BLOCK) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        write_bytes(root / JOURNAL, file_bytes(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(cut)));
        const run_result next = adl();
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.err, "");
        EXPECT_TRUE(read_bytes(image) == old_image);
        EXPECT_EQ(names_in(root), root_names);
    }
}

// Signals through the preloaded shim: before the first write into the image
// nothing changes; after it the run's commit, both jobs, is finished first.
TEST_F(journaled, an_interrupt_before_the_first_write_changes_nothing_and_after_it_finishes_the_job) {
    const run_result before = dal({.shim = {{"KORVIX_TEST_SIGNAL", "write:1:" + std::to_string(SIGINT)}}});
    EXPECT_EQ(before.status, 130);
    EXPECT_EQ(before.err, "korvix: interrupted, nothing was changed\n");
    EXPECT_EQ(before.out, "");
    EXPECT_TRUE(read_bytes(image) == old_image);
    EXPECT_EQ(names_in(root), root_names);

    const run_result after = dal({.shim = {{"KORVIX_TEST_SIGNAL", "pwrite:1:" + std::to_string(SIGTERM)}}});
    EXPECT_EQ(after.status, 143);
    EXPECT_EQ(after.err, "korvix: interrupted; the files written before are whole, nothing else was changed\n");
    const auto [players, level_set] = expect_each_job_old_or_new();
    EXPECT_EQ(players, job_state::new_files);
    EXPECT_EQ(level_set, job_state::new_files);
}

TEST_F(journaled, a_change_by_another_program_during_the_commit_refuses_the_job) {
    const fs::path pause = scratch / "paused";
    // The journal's write is the run's first.
    const pid_t run = start_program(korvix_command({"da", inside(), dos.string()}), scratch,
                                    {.shim = {{"KORVIX_TEST_PAUSE", "1:" + pause.string()}}});
    for (int i = 0; i < 5000 && !fs::exists(pause); ++i) usleep(1000);
    ASSERT_TRUE(fs::exists(pause));
    file_bytes changed = old_image;
    changed[100] ^= 0xFF;  // inside the partition table's unused bytes
    write_bytes(image, changed);
    fs::remove(pause);
    const run_result refused = finish_program(run, scratch);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "korvix: '" + image.string() +
                               "' changed while korvix was reading it; nothing was written, run korvix again\n");
    EXPECT_TRUE(read_bytes(image) == changed);
    EXPECT_EQ(names_in(root), root_names);
}

TEST_F(journaled, no_room_for_the_journal_leaves_the_image_and_no_journal) {
    // A dry run asks the file system for the room, and says it is missing.
    const run_result dry = korvix({"-n", "da", inside(), dos.string()}, {.disk_space = 1000});
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.err.rfind("korvix: no room beside '" + image.string() + "' for its journal: ", 0), 0u) << dry.err;
    EXPECT_NE(dry.err.find(" needed, 0 bytes free\n"), std::string::npos) << dry.err;

    const run_result full = dal({.disk_space = 1000});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "korvix: cannot write the journal '" + (root / JOURNAL).string() +
                            "': No space left on device\n");
    EXPECT_TRUE(read_bytes(image) == old_image);
    EXPECT_EQ(names_in(root), root_names);
}

// A sparse image stays sparse, and its backup too: a job allocates about
// what it writes.
TEST_F(journaled, a_sparse_image_stays_sparse_and_its_backup_holds_the_old_image) {
    // The same image, its zero stretches left as holes.
    fs::remove(image);
    write_sparse(image);
    const auto allocated = [](const fs::path& file) {
        struct stat status {};
        ::stat(file.c_str(), &status);
        return static_cast<std::uint64_t>(status.st_blocks) * 512;
    };
    const std::uint64_t before = allocated(image);
    if (before >= old_image.size() / 2) GTEST_SKIP() << "this file system keeps no holes";

    const run_result backed_up = korvix({"-b", "da", inside(), dos.string()});
    EXPECT_EQ(backed_up.status, 0) << backed_up.err;
    const fs::path backup = root / "Work.hdf~";
    const std::string kept = "korvix: kept the old image as '" + backup.string() + "', ";
    EXPECT_TRUE(backed_up.err == kept + "a clone that shares its blocks until either is written\n" ||
                backed_up.err == kept + "a copy (the file system makes no clones)\n")
        << backed_up.err;
    EXPECT_TRUE(read_bytes(backup) == old_image);
    EXPECT_LE(allocated(backup), before + 64 * 1024);
    EXPECT_LE(allocated(image), before + 256 * 1024);
    fs::remove(backup);
    EXPECT_EQ(names_in(root), root_names);
    const auto [players, level_set] = expect_each_job_old_or_new();
    EXPECT_EQ(players, job_state::new_files);
}

// A program that holds the image open (an emulator) keeps korvix from
// writing it: a hard-disk image and a floppy alike.
TEST_F(journaled, an_image_open_in_another_program_is_refused_naming_it) {
    const fs::path floppy = root / "Game.adf";
    {
        ib::image disk(ib::OFS, ib::DD_BLOCKS, "Game");
        for (const auto& [name, bytes] : old_files) disk.add_file(disk.root(), name, bytes);
        write_bytes(floppy, disk.bytes());
    }
    for (const auto& [held, argument] : {std::pair{image, inside()}, std::pair{floppy, floppy.string()}}) {
        SCOPED_TRACE(held.string());
        const file_bytes before = read_bytes(held);
        const pid_t holder = fork();
        if (holder == 0) {
            const int fd = ::open(held.c_str(), O_RDWR);
            if (fd < 0) _exit(1);
            execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until the holder runs sleep with the image open.
        const std::string comm = "/proc/" + std::to_string(holder) + "/comm";
        for (int i = 0; i < 5000 && read_text(comm) != "sleep\n"; ++i) usleep(1000);
        const run_result refused = korvix({"da", argument, dos.string()});
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "korvix: '" + held.string() + "' is open in sleep (process " + std::to_string(holder) +
                                   "); close it there first, nothing was written\n");
        EXPECT_TRUE(read_bytes(held) == before);
    }
}

// A journal left by a cut-off run that meets an image in another state than
// the one the run left, as a new user met it: every case is either put back
// (the image is the same file in a state the commit left) or refused naming
// the journal and the first block that differs, changing nothing.
TEST_F(journaled, a_stale_journal_is_put_back_only_onto_the_image_it_was_written_for_as_it_left_it) {
    const fs::path renamed = root / "New.hdf", linked = root / "Link.hdf";
    struct stale_case {
        const char* shows;
        std::function<fs::path()> arrange;  // what was done after the cut: the image as named now
        bool put_back;
    } cases[] = {
        {"the image renamed after the cut, then a good dal under the new name: the dal puts it back first",
         [&] {
             fs::rename(image, renamed);
             return renamed;
         },
         true},
        {"a hard link to the image made after the cut, and the image reached by it",
         [&] {
             fs::create_hard_link(image, linked);
             return linked;
         },
         true},
        {"the image restored with cp from a copy before the run",
         [&] {
             write_bytes(image, old_image);  // the same file, rewritten
             return image;
         },
         true},
        {"another program wrote a journaled block since (a file added in place)",
         [&] {
             const auto journal = decode_journal(read_bytes(root / JOURNAL));
             file_bytes now = read_bytes(image);
             now[journal.contents.changes.back().offset + 40] ^= 0x21;
             write_bytes(image, now);
             return image;
         },
         false},
    };
    for (const stale_case& c : cases) {
        SCOPED_TRACE(c.shows);
        for (const fs::path& made : {renamed, linked}) fs::remove(made);
        write_bytes(image, old_image);
        cut_off_in_mid_write();
        const fs::path named = c.arrange();
        const file_bytes image_before = read_bytes(named), journal_before = read_bytes(root / JOURNAL);
        const std::string inside_named = (named / "DH1" / "Games" / "Zeza").string();
        const auto journal = decode_journal(journal_before);
        ASSERT_EQ(journal.what, decoded_journal::state::whole);

        if (!c.put_back) {
            const std::string refusal =
                "korvix: '" + named.string() + "' is refused: its journal '" + (root / JOURNAL).string() +
                "', of a korvix run that was cut off, no longer fits it: block " +
                std::to_string(journal.contents.changes.back().offset / BLOCK) +
                " of the file holds neither what it held before that run nor what the run wrote, so another program "
                "wrote the image since; nothing was changed. Remove the journal if the image is as it should be "
                "now, or else restore the image from a backup\n";
            for (const char* dry : {"-n", "--"}) {
                const run_result refused = korvix({dry, "adl", inside_named, other.string()});
                EXPECT_EQ(refused.status, 1);
                EXPECT_EQ(refused.err, refusal);
                EXPECT_TRUE(read_bytes(named) == image_before);
                EXPECT_TRUE(read_bytes(root / JOURNAL) == journal_before);
            }
            continue;
        }
        const bool was_old = image_before == old_image;
        const std::string told = was_old ? "" : put_back_told(named);
        const run_result good = korvix({"dal", inside_named, dos.string()});
        EXPECT_EQ(good.status, 0) << good.err;
        EXPECT_EQ(good.err, told);
        EXPECT_FALSE(fs::exists(root / JOURNAL));
        if (named == renamed) fs::rename(renamed, image);
        if (named == linked) fs::remove(linked);
        // Nothing is left to undo the good dal.
        const run_result next = adl();
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.err, "");
        const auto [players, level_set] = expect_each_job_old_or_new();
        EXPECT_EQ(players, job_state::new_files);
        EXPECT_EQ(level_set, job_state::new_files);
        fs::remove_all(other);
        fs::create_directory(other);
    }
}

// A run that failed in mid-write and could not put the image back noted why
// in its journal: the next run says it was that run, not a cut-off one; and
// a run that puts an image back before failing on it still says so.
TEST_F(journaled, the_next_run_says_which_run_left_the_journal_and_that_it_put_the_image_back) {
    cut_off_in_mid_write();
    file_bytes journal = read_bytes(root / JOURNAL);
    const std::string why = "cannot write '" + image.string() + "': No space left on device";
    const file_bytes note = encode_note(why);
    std::copy(note.begin(), note.end(), journal.end() - static_cast<std::ptrdiff_t>(note.size()));
    write_bytes(root / JOURNAL, journal);
    const std::string told = put_back_told(image, "a korvix run that failed while writing it (" + why + ")");
    // A partition the image does not have: the job fails, after the roll-back.
    const run_result missing = korvix({"adl", (image / "DH7").string(), other.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, told + "korvix: '" + image.string() + "' has no partition 'DH7'; it has DH0 (Workbench), "
                                  "DH1 (Work)\n");
    EXPECT_TRUE(read_bytes(image) == old_image);
    EXPECT_EQ(names_in(root), root_names);
}

// One lock per image whatever it is called: a run through a link and one
// by the real name, real or dry, never both write, nor does a dry run take
// the live journal for a cut-off one.
TEST_F(journaled, a_run_by_another_name_of_the_image_meets_the_live_commit) {
    const fs::path links = root / "links", link = links / "Game.hdf";
    fs::create_directory(links);
    fs::create_symlink(image, link);
    const fs::path pause = scratch / "paused";
    // The journal's write is the run's first.
    const pid_t run = start_program(korvix_command({"da", (link / "DH1/Games/Zeza").string(), dos.string()}), scratch,
                                    {.shim = {{"KORVIX_TEST_PAUSE", "1:" + pause.string()}}});
    for (int i = 0; i < 5000 && !fs::exists(pause); ++i) usleep(1000);
    ASSERT_TRUE(fs::exists(pause));
    const fs::path other_scratch = root / "other_scratch";
    fs::create_directory(other_scratch);
    for (const std::string& path : {inside(), (link / "DH1/Games/Zeza").string()}) {
        for (const char* dry : {"-n", "--"}) {
            SCOPED_TRACE(path + " " + dry);
            const run_result second = run_korvix({dry, "da", path, dos.string()}, other_scratch);
            EXPECT_EQ(second.status, 1);
            // Told by the file the link leads to, whose journal it is.
            EXPECT_EQ(second.err, "korvix: '" + image.string() + "' is being written by another korvix run\n");
        }
    }
    fs::remove(pause);
    const run_result first = finish_program(run, scratch);
    EXPECT_EQ(first.status, 0) << first.err;
    fs::remove_all(links);
    fs::remove_all(other_scratch);
    const auto [players, level_set] = expect_each_job_old_or_new();
    EXPECT_EQ(players, job_state::new_files);
}

// Another user's program holds the image open: the kernel says so by the
// lease it refuses, though korvix may not look at the program; and a folder
// where the journal cannot be made is told as that.
TEST_F(journaled, an_image_held_by_a_program_korvix_cannot_name_or_in_a_folder_it_cannot_write_is_refused) {
    if (!give_to_nobody()) GTEST_SKIP() << "needs root, to run korvix as another user";
    const fs::path floppy = root / "Game.adf";
    {
        ib::image disk(ib::OFS, ib::DD_BLOCKS, "Game");
        for (const auto& [name, bytes] : old_files) disk.add_file(disk.root(), name, bytes);
        write_bytes(floppy, disk.bytes());
        ASSERT_EQ(::chown(floppy.c_str(), 65534, 65534), 0);
    }
    for (const auto& [held, argument] : {std::pair{image, inside()}, std::pair{floppy, floppy.string()}}) {
        for (const char* dry : {"-n", "--"}) {
            SCOPED_TRACE(held.string() + " " + dry);
            const file_bytes before = read_bytes(held);
            const int holder = ::open(held.c_str(), O_RDONLY);  // this process is root's
            ASSERT_GE(holder, 0);
            const run_result refused = korvix_as_nobody({dry, "da", argument, dos.string()});
            ::close(holder);
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.err, "korvix: '" + held.string() + "' is open in another program that korvix cannot "
                                   "name; close it there first, nothing was written\n");
            EXPECT_TRUE(read_bytes(held) == before);
        }
    }
    fs::remove(floppy);
    // The image is nobody's, its folder root's again.
    ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
    ::chmod(root.c_str(), 0755);
    for (const char* dry : {"-n", "--"}) {
        const run_result refused = korvix_as_nobody({dry, "da", inside(), dos.string()});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "korvix: cannot create the journal '" + (root / JOURNAL).string() +
                                   "': Permission denied\n");
    }
    EXPECT_TRUE(read_bytes(image) == old_image);
    EXPECT_EQ(names_in(root), root_names);
}

// A signal while the backup is made keeps the older backup and leaves no
// part of the new one.
TEST_F(journaled, a_signal_while_the_backup_is_made_keeps_the_older_backup) {
    const fs::path backup = root / "Work.hdf~";
    write_bytes(backup, patterned(5000, 9));
    root_names = names_in(root);
    // The backup copy's flush is the run's first.
    const run_result stopped = korvix({"-b", "da", inside(), dos.string()},
                                      {.shim = {{"KORVIX_TEST_SIGNAL", "fsync:1:" + std::to_string(SIGTERM)}}});
    EXPECT_EQ(stopped.status, 143);
    EXPECT_EQ(stopped.err, "korvix: interrupted, nothing was changed\n");
    EXPECT_TRUE(read_bytes(backup) == patterned(5000, 9));
    EXPECT_TRUE(read_bytes(image) == old_image);
    EXPECT_EQ(names_in(root), root_names);
}

// A sparse image on a nearly full file system (a small tmpfs of its own):
// the room for the holes a job fills, and for a backup copy, is made or
// found missing before anything changes, and the dry run counts it.
TEST_F(journaled, a_full_disk_fails_a_job_before_it_changes_the_image) {
    const fs::path small = root / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct unmount {
        fs::path at;
        ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmounted{small};
    const fs::path sparse = small / "Work.hdf";
    write_sparse(sparse);
    // Thirty new level files fall into the image's holes.
    fs::remove_all(dos);
    fs::create_directory(dos);
    make_dos_folder(dos, 40);
    // Leave 64 KB: room for the players job's journal alone, not for the
    // run's, which holds the level set's blocks too.
    {
        struct statvfs room {};
        ASSERT_EQ(::statvfs(small.c_str(), &room), 0);
        const std::uint64_t free = std::uint64_t{room.f_bavail} * room.f_frsize;
        const int fd = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(free - 64 * 1024)), 0);
        ::close(fd);
    }
    const std::string in_sparse = (sparse / "DH1/Games/Zeza").string();
    const std::vector<std::string> small_names = names_in(small);

    const run_result dry = korvix({"-n", "dal", in_sparse, dos.string()});
    EXPECT_EQ(dry.status, 1);
    EXPECT_NE(dry.err.find("korvix: no room beside '" + sparse.string() +
                           "' for its journal and the holes of the image the job fills: "),
              std::string::npos)
        << dry.err;
    const run_result backed = korvix({"-n", "-b", "da", in_sparse, dos.string()});
    EXPECT_EQ(backed.status, 1);
    EXPECT_NE(backed.err.find("korvix: no room beside '" + sparse.string() + "' for its journal and its backup copy: "),
              std::string::npos)
        << backed.err;

    const file_bytes before = read_bytes(sparse);
    const run_result copy = korvix({"-b", "da", in_sparse, dos.string()});
    EXPECT_EQ(copy.status, 1);
    EXPECT_EQ(copy.err, "korvix: cannot copy '" + sparse.string() + "' into its backup '" + sparse.string() +
                            "~': No space left on device\n");
    EXPECT_TRUE(read_bytes(sparse) == before);
    EXPECT_EQ(names_in(small), small_names);

    const run_result full = korvix({"dal", in_sparse, dos.string()});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "korvix: cannot make room for the changed blocks in '" + sparse.string() +
                            "': No space left on device\n");
    EXPECT_EQ(names_in(small), small_names) << "a journal or temporary file is left";
    // Both jobs go into the image in one commit, so neither is written, and
    // the image reads well, the disk still full.
    const run_result read = korvix({"ad", in_sparse, other.string()});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.err, "");
    // A run that failed in mid-write on this full disk left its journal:
    // the next read puts back what it wrote, with no room to spare, and a
    // block still old (a hole, say) is not written at all.
    const file_bytes now = read_bytes(sparse);
    for (const bool wrote_one : {false, true}) {
        SCOPED_TRACE(wrote_one ? "one block written" : "nothing written");
        journal failed{{now.size(), 0, "Work.hdf"}, {}, "cannot write '" + sparse.string() + "': Input/output error"};
        for (std::uint64_t n : {work_start + 1, work_start + 2}) {
            block_change change{n * BLOCK, {}, {}};
            std::copy_n(now.begin() + static_cast<std::ptrdiff_t>(n * BLOCK), BLOCK, change.old_bytes.begin());
            change.new_bytes = change.old_bytes;
            change.new_bytes[7] ^= 0x40;
            failed.changes.push_back(change);
        }
        if (wrote_one) {
            // In place: a rewrite of the whole image would fill its holes.
            const int fd = ::open(sparse.c_str(), O_WRONLY);
            ASSERT_EQ(::pwrite(fd, &failed.changes[1].new_bytes[7], 1,
                               static_cast<off_t>(failed.changes[1].offset + 7)), 1);
            ::close(fd);
        }
        write_bytes(small / ".Work.hdf.korvix-journal", encode_journal(failed));
        const run_result after = korvix({"ad", in_sparse, other.string()});
        EXPECT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(after.err, wrote_one ? "korvix: '" + sparse.string() + "' held the journal of a korvix run that "
                                         "failed while writing it (cannot write '" + sparse.string() +
                                         "': Input/output error); its 1 changed block is back as it was before "
                                         "that run\n"
                                       : "");
        EXPECT_TRUE(read_bytes(sparse) == now);
        EXPECT_EQ(names_in(small), small_names);
    }
    fs::copy_file(sparse, image, fs::copy_options::overwrite_existing);
    ::umount2(small.c_str(), MNT_DETACH);
    fs::remove(small);
    const auto [players, level_set] = expect_each_job_old_or_new();
    EXPECT_EQ(players, job_state::old_files);
    EXPECT_EQ(level_set, job_state::old_files);
}

// The journal's old side is what the image holds, though the run takes it
// from the blocks it read: where both jobs change a block (the root, the
// folder, the bitmap), the journal holds the bytes from before the run, or a
// roll-back would put back blocks no run left. Cut off at each
// flush, before the image is written or after, a whole journal's entries
// are all old or all new in the image.
TEST_F(journaled, every_journal_holds_the_bytes_the_image_held_before_its_commit) {
    int journals = 0;
    for (int n = 1; n < 100; ++n) {
        SCOPED_TRACE("fsync #" + std::to_string(n));
        write_bytes(image, old_image);
        if (dal_killed_at("fsync", n).status != KILLED) break;
        if (!fs::exists(root / JOURNAL)) continue;
        const disk_image::decoded_journal found = disk_image::decode_journal(read_bytes(root / JOURNAL));
        if (found.what != disk_image::decoded_journal::state::whole) continue;
        ++journals;
        const file_bytes now = read_bytes(image);
        std::size_t old_side = 0, new_side = 0;
        for (const disk_image::block_change& change : found.contents.changes) {
            const auto at = now.begin() + static_cast<std::ptrdiff_t>(change.offset);
            old_side += std::equal(change.old_bytes.begin(), change.old_bytes.end(), at);
            new_side += std::equal(change.new_bytes.begin(), change.new_bytes.end(), at);
        }
        const std::size_t entries = found.contents.changes.size();
        EXPECT_TRUE(old_side == entries || new_side == entries)
            << old_side << " of " << entries << " blocks old, " << new_side << " new";
        fs::remove(root / JOURNAL);
    }
    EXPECT_GE(journals, 2);  // cut before the image is written, and after
}

}  // namespace
