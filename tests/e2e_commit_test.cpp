// A job's files change together or not at all: interrupted runs, killed
// runs, two runs at once, a rename that fails, what a killed run left behind,
// and the owner of a replaced file.
#include "folders.h"

#include <chrono>
#include <thread>

#include <sys/stat.h>

using namespace korvix;
using namespace korvix::test;

namespace {

constexpr std::size_t FULL_SET = 111;

class commits : public e2e {
protected:
    void SetUp() override {
        e2e::SetUp();
        KORVIX_SKIP_ON_WINDOWS("the preloaded shim and POSIX signals reach Linux programs only");
    }

    // A full level set on the DOS side; old levels and an old player file on
    // the Amiga side, all different from what a run writes there.
    void arrange() {
        fresh_folders();
        make_amiga_folder(amiga, FULL_SET);
        for (std::size_t n = 1; n <= FULL_SET; ++n) {
            write_bytes(amiga / level_file(n), patterned(AMIGA_LEVEL_FILE_SIZE, static_cast<unsigned>(n + 500)));
        }
        make_dos_folder(dos, FULL_SET);
    }

    // The Amiga folder after a whole dal, made once in a folder of its own.
    const snapshot& amiga_after_dal() {
        if (after_.empty()) {
            arrange();
            EXPECT_EQ(korvix("dal").status, 0);
            after_ = take_snapshot(amiga);
        }
        return after_;
    }

    snapshot after_;
};

snapshot levels_only(snapshot files) {
    files.erase("ZEZA_03");
    return files;
}

struct interruption_case {
    const char* shows;
    std::string signal;  // as the shim reads it: what:K:signal
    int status;
    bool players_new, levels_new;
    std::string err;
};

const std::string NOTHING_CHANGED = "korvix: interrupted, nothing was changed\n";
const std::string NOTHING_MORE = "korvix: interrupted; the files written before are whole, nothing else was changed\n";

// Writes are counted from the player file (1), the level-list file (2) and
// the level files (3 to 113); renames the same way. Both jobs go in one
// round: a signal before the renames changes nothing, and one during them
// lets every rename of the run land.
TEST_F(commits, an_interrupted_run_leaves_each_job_all_old_or_all_new) {
    const interruption_case cases[] = {
        {"SIGINT at the player file's write", "write:1:2", 130, false, false, NOTHING_CHANGED},
        {"SIGTERM at the level-list file's write", "write:2:15", 143, false, false, NOTHING_CHANGED},
        {"SIGHUP at the 60th level's write", "write:62:1", 129, false, false, NOTHING_CHANGED},
        {"SIGINT at the last level's write", "write:113:2", 130, false, false, NOTHING_CHANGED},
        {"SIGTERM at the record's write", "write:114:15", 143, false, false, NOTHING_CHANGED},
        {"SIGINT as the player file is renamed: the level set follows", "rename:1:2", 130, true, true, NOTHING_MORE},
        {"SIGTERM at the first rename of the level set", "rename:2:15", 143, true, true, NOTHING_MORE},
        {"SIGINT at the 60th level's rename", "rename:62:2", 130, true, true, NOTHING_MORE},
    };
    const snapshot after = amiga_after_dal();
    for (const interruption_case& c : cases) {
        SCOPED_TRACE(c.shows);
        arrange();
        const snapshot before = take_snapshot(amiga);

        const run_result run = korvix("dal", {.shim = {{"KORVIX_TEST_SIGNAL", c.signal}}});

        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        const snapshot now = take_snapshot(amiga);
        EXPECT_EQ(now.at("ZEZA_03"), (c.players_new ? after : before).at("ZEZA_03"));
        EXPECT_EQ(levels_only(now), levels_only(c.levels_new ? after : before));
        EXPECT_TRUE(no_temporary_files(amiga));
    }
}

TEST_F(commits, a_killed_run_leaves_temporary_files_that_the_next_run_removes) {
    const snapshot after = amiga_after_dal();
    arrange();
    const snapshot before = take_snapshot(amiga);

    const run_result killed = korvix("dal", {.shim = {{"KORVIX_TEST_SIGNAL", "write:62:9"}}});
    ASSERT_EQ(killed.status, 128 + 9);
    EXPECT_FALSE(no_temporary_files(amiga)) << "a killed run can't clean up";
    snapshot without_temporaries;
    for (const auto& [name, bytes] : take_snapshot(amiga)) {
        if (name.find(".korvix-") == std::string::npos) without_temporaries[name] = bytes;
    }
    EXPECT_EQ(levels_only(without_temporaries), levels_only(before));

    const run_result again = korvix("dal");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(take_snapshot(amiga), after);
}

// A run killed in its commit leaves the record of its renames; the next run
// that opens the folder, whatever it does there, completes them (every
// temporary is whole) or discards them (the record is torn), says so in one
// line, and leaves nothing behind. The DOS folder, and a target linked into
// another folder, the same. (A kill keeps what the page cache holds; the
// power cuts between are replayed in folder_commit_test.cpp.)
TEST_F(commits, a_run_cut_off_is_completed_or_discarded_by_the_next_run_that_opens_the_folder) {
    struct cut_case {
        const char* shows;
        const char* word;
        std::string cut;  // as the shim reads it
        enum { discarded, completed, all_done } found;
        bool linked = false;
    };
    const cut_case cases[] = {
        {"dal cut at the record's write", "dal", "write:114:9", cut_case::discarded},
        {"dal cut at the flush before the renames", "dal", "fsync:1:9", cut_case::completed},
        {"dal cut at the first rename", "dal", "rename:1:9", cut_case::completed},
        {"dal cut at the 60th rename", "dal", "rename:60:9", cut_case::completed},
        {"dal cut at the flush after the renames: the record is removed unseen", "dal", "fsync:2:9", cut_case::all_done},
        {"adl cut at its third rename", "adl", "rename:3:9", cut_case::completed},
        {"adl into a linked level list, cut at its second rename", "adl", "rename:2:9", cut_case::completed, true},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.shows);
        const bool to_dos = std::string(c.word) == "adl";
        const fs::path written = to_dos ? dos : amiga, far = root / "far";
        const auto prepare = [&] {
            arrange();
            fs::remove_all(far);
            if (!c.linked) return;
            fs::create_directory(far);
            fs::rename(dos / "LEVEL.LST", far / "LEVEL.LST");
            fs::create_symlink(far / "LEVEL.LST", dos / "LEVEL.LST");
        };
        prepare();
        const run_result whole = korvix(c.word);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const snapshot after = take_snapshot(written);
        const snapshot far_after = c.linked ? take_snapshot(far) : snapshot{};
        prepare();
        const snapshot before = take_snapshot(written);

        const run_result killed = korvix(c.word, {.shim = {{"KORVIX_TEST_SIGNAL", c.cut}}});
        ASSERT_EQ(killed.status, 128 + 9);
        EXPECT_EQ(killed.out, "") << "no job was told done";

        // A player job the other way round reads the folder it wrote.
        const run_result next = to_dos ? korvix({"da", amiga.string(), dos.string()}) : korvix("ad");
        EXPECT_EQ(next.status, 0) << next.err;
        const bool completed = c.found != cut_case::discarded;
        const std::string expected =
            c.found == cut_case::all_done ? ""
            : "korvix: '" + written.string() + "' held the record of a korvix run that was cut off " +
                  (completed ? "once its files were on the disk; its " : "before its files were on the disk; what it left is removed");
        EXPECT_TRUE(next.err.starts_with(expected)) << next.err;
        if (c.found == cut_case::all_done) {
            EXPECT_EQ(next.err.find("record"), std::string::npos) << next.err;
        }
        snapshot now = take_snapshot(written);
        if (to_dos) {
            // The player job of the next run rewrote nothing of the DOS folder.
            EXPECT_EQ(now, completed ? after : before);
        } else {
            now.erase("ZEZA_03");
            snapshot expected_files = completed ? after : before;
            expected_files.erase("ZEZA_03");
            EXPECT_EQ(now, expected_files);
        }
        if (c.linked) {
            EXPECT_EQ(take_snapshot(far), far_after);
        }
        EXPECT_TRUE(no_temporary_files(written));
    }
}

// Only names korvix makes for the files it writes are taken as leftovers.
TEST_F(commits, leftovers_are_removed_only_when_korvix_made_the_name) {
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
    const std::vector<std::string> leftovers = {".LEVELS.DAT.korvix-41-0-0", ".LEVEL.LST.korvix-7-12-3",
                                                ".LEVELS.DAT~.korvix-41-1-0"};
    const std::vector<std::string> kept = {".LEVELS.DAT.korvix-notes", ".LEVELS.DAT.korvix-1-2", "LEVELS.DAT.korvix-1-2-3",
                                           ".LEVELS.DAT.korvix-1-2-3-4", ".LEVELS.D07.korvix-1-2-3", ".LEVELS.DAT.korvix-1-2-x"};
    for (const std::string& name : leftovers) write_bytes(dos / name, patterned(10, 1));
    for (const std::string& name : kept) write_bytes(dos / name, patterned(10, 2));

    ASSERT_EQ(korvix("adl").status, 0);

    for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(dos / name)) << name;
    for (const std::string& name : kept) EXPECT_EQ(read_bytes(dos / name), patterned(10, 2)) << name;
}

TEST_F(commits, a_second_run_into_a_folder_being_written_is_refused_at_once) {
    const snapshot expected = amiga_after_dal();
    arrange();
    const fs::path other_dos = root / "other_dos", second_scratch = root / "second";
    fs::create_directory(other_dos);
    fs::create_directory(second_scratch);
    write_bytes(other_dos / "LEVEL.LST", patterned(LEVEL_LIST_SIZE, 3));
    write_bytes(other_dos / "LEVELS.DAT", patterned(5 * LEVEL_DATA_SIZE, 3));
    write_bytes(other_dos / "PLAYER.LST", file_bytes(2560, 0));
    write_bytes(other_dos / "HALLFAME.LST", file_bytes(36, 0));
    const fs::path paused = root / "paused";

    // The first run holds the Amiga folder while it waits at its first write.
    const pid_t first = start_program(korvix_command({"dal", amiga.string(), dos.string()}), scratch,
                                      {.shim = {{"KORVIX_TEST_PAUSE", "1:" + paused.string()}}});
    for (int i = 0; i < 10000 && !fs::exists(paused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(paused));

    const run_result second = run_korvix({"dal", amiga.string(), other_dos.string()}, second_scratch);
    fs::remove(paused);
    const run_result first_run = finish_program(first, scratch);

    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "korvix: '" + amiga.string() + "' is being written by another korvix run\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(first_run.status, 0) << first_run.err;
    EXPECT_EQ(take_snapshot(amiga), expected) << "only the first run wrote";
}

// The lock belongs to the real folder, whatever name reaches it, and a dry
// run that meets a live run says so rather than what it would write.
TEST_F(commits, a_run_that_meets_a_live_run_by_any_name_of_its_folder_is_refused_dry_runs_too) {
    struct second_case {
        const char* shows;
        bool dry;
        bool through_link;
    };
    const second_case cases[] = {
        {"a real run by the same name", false, false},
        {"a real run through a link to the folder", false, true},
        {"a dry run by the same name", true, false},
        {"a dry run through a link to the folder", true, true},
    };
    const snapshot expected = amiga_after_dal();
    for (const second_case& c : cases) {
        SCOPED_TRACE(c.shows);
        arrange();
        const fs::path link = root / "amiga_link", paused = root / "paused", second_scratch = root / "second";
        fs::remove(link);
        fs::create_directory_symlink(amiga, link);
        fs::create_directories(second_scratch);
        const fs::path named = c.through_link ? link : amiga;

        const pid_t first = start_program(korvix_command({"dal", amiga.string(), dos.string()}), scratch,
                                          {.shim = {{"KORVIX_TEST_PAUSE", "1:" + paused.string()}}});
        for (int i = 0; i < 10000 && !fs::exists(paused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(fs::exists(paused));
        std::vector<std::string> args = {"dal", named.string(), dos.string()};
        if (c.dry) args.insert(args.begin(), "-n");
        const run_result second = run_korvix(args, second_scratch);
        fs::remove(paused);
        const run_result first_run = finish_program(first, scratch);

        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, "korvix: '" + named.string() + "' is being written by another korvix run\n");
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(first_run.status, 0) << first_run.err;
        EXPECT_EQ(take_snapshot(amiga), expected);
    }
}

// The dry run counts the room the temporaries of both jobs take, as the
// real run needs it before its renames.
TEST_F(commits, a_dry_run_fails_where_the_folder_has_no_room_for_the_new_files) {
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
    const run_result roomy = korvix({"-n", "adl", amiga.string(), dos.string()}, {.disk_space = 1 << 20});
    EXPECT_EQ(roomy.status, 0) << roomy.err;
    const run_result tight = korvix({"-n", "adl", amiga.string(), dos.string()}, {.disk_space = 8192});
    EXPECT_EQ(tight.status, 1);
    // In 4 KB blocks: the two player files take 8 KB, all there is, and the
    // level set 12 KB more (4608 bytes of levels take two blocks).
    EXPECT_TRUE(tight.err.ends_with(with_dirs("korvix: no room in '{D}' for the new files: they need 20480 bytes, "
                                              "and it has 8192 bytes free\n",
                                              amiga, dos)))
        << tight.err;
    EXPECT_EQ(tight.out, roomy.out.substr(0, tight.out.size())) << "the player job, which fits, is reported";
}

// The disk was fine a moment ago, and then a rename fails: the line says
// which files are new and which old, and the next run that opens the folder
// puts the rest in place from the run's record.
TEST_F(commits, a_rename_that_fails_names_the_new_and_the_old_files_and_the_next_run_completes_them) {
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
    const run_result whole = korvix("dal");
    ASSERT_EQ(whole.status, 0) << whole.err;
    const snapshot after = take_snapshot(amiga);
    make_amiga_folder(amiga, 3);
    const snapshot before = take_snapshot(amiga);

    // Renames: ZEZA_03, then ZEZA_02, ZEZA_10, ZEZA_11, ZEZA_12.
    const run_result run = korvix("dal", {.shim = {{"KORVIX_TEST_FAIL_RENAME", "4"}}});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, with_dirs("korvix: cannot replace '{A}/ZEZA_11': Input/output error (new: '{A}/ZEZA_02', "
                                 "'{A}/ZEZA_10'; still old: '{A}/ZEZA_11', '{A}/ZEZA_12'); the next korvix run that "
                                 "opens the folder puts the rest in place\n",
                                 amiga, dos));
    EXPECT_EQ(run.out, whole.out) << "the player job is whole, and told";
    const snapshot now = take_snapshot(amiga);
    EXPECT_NE(now.at("ZEZA_10"), before.at("ZEZA_10"));
    EXPECT_EQ(now.at("ZEZA_11"), before.at("ZEZA_11"));
    EXPECT_EQ(now.at("ZEZA_12"), before.at("ZEZA_12"));

    const run_result next = korvix({"-n", "ad", amiga.string(), dos.string()});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(next.err.starts_with(with_dirs("korvix: '{A}' holds the record of a korvix run that was cut off once "
                                               "its files were on the disk; a real run puts its 2 files in place first\n",
                                               amiga, dos)))
        << next.err << "a dry run only looks";
    const run_result again = korvix({"ad", amiga.string(), (root / "elsewhere").string()});
    EXPECT_EQ(again.err, with_dirs("korvix: '{A}' held the record of a korvix run that was cut off once its files were "
                                   "on the disk; its 2 files are now in place, as that run meant\n"
                                   "korvix: cannot create '" + (root / "elsewhere").string() +
                                   "/PLAYER.LST': No such file or directory\n",
                                   amiga, dos));
    EXPECT_EQ(take_snapshot(amiga), after);
    EXPECT_TRUE(no_temporary_files(amiga));
}

// A dry run in a folder whose record waits reads the files as the real run
// will find them, once it has put them in place, and changes nothing.
TEST_F(commits, a_dry_run_reads_what_a_waiting_record_would_put_in_place) {
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
    const run_result whole = korvix("dal");
    ASSERT_EQ(whole.status, 0) << whole.err;
    make_amiga_folder(amiga, 3);
    // The first rename, of ZEZA_03, fails: every file is old, the record waits.
    ASSERT_EQ(korvix("dal", {.shim = {{"KORVIX_TEST_FAIL_RENAME", "1"}}}).status, 1);
    const snapshot waiting = take_snapshot(amiga);

    const run_result dry = korvix({"-n", "ad", amiga.string(), dos.string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, whole.out) << "the report of the new player file";
    EXPECT_EQ(take_snapshot(amiga), waiting);

    const run_result real = korvix({"ad", amiga.string(), dos.string()});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.out, dry.out);
    EXPECT_TRUE(no_temporary_files(amiga));
}

TEST_F(commits, a_replaced_file_and_its_backup_keep_owner_group_and_mode) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give files away";
    make_amiga_folder(amiga, 0);
    make_dos_folder(dos, 0);
    for (const char* name : {"PLAYER.LST", "HALLFAME.LST"}) {
        ASSERT_EQ(chown((dos / name).c_str(), 1234, 5678), 0);
        ASSERT_EQ(chmod((dos / name).c_str(), 0640), 0);
    }

    ASSERT_EQ(korvix({"-b", "ad", amiga.string(), dos.string()}).status, 0);

    for (const char* name : {"PLAYER.LST", "HALLFAME.LST", "PLAYER.LST~", "HALLFAME.LST~"}) {
        struct stat status {};
        ASSERT_EQ(stat((dos / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_uid, 1234u) << name;
        EXPECT_EQ(status.st_gid, 5678u) << name;
        EXPECT_EQ(status.st_mode & 07777, 0640u) << name;
    }
}

}  // namespace

// A run flushes the folder twice: once so that its record and temporaries
// have their names on the disk before the first rename, and once after the
// renames, before any report. A failure at either fails the run, and only a
// run whose files are durable prints its reports.
TEST_F(commits, a_folder_flush_that_fails_fails_the_run_without_a_report) {
    struct flush_case {
        const char* shows;
        const char* failing_flush;
        int status;
        std::string err;
        bool changed, reported;
    };
    const flush_case cases[] = {
        {"the flush before the renames fails: nothing is changed", "1", 1,
         "korvix: cannot make the new files of '{D}' durable: Input/output error; nothing was changed\n", false, false},
        {"the flush after the renames fails: the files are replaced, but not told done", "2", 1,
         "korvix: cannot make the new files of '{D}' durable: Input/output error (the files are replaced)\n", true,
         false},
        {"both jobs went in one round, which has no third flush", "3", 0, "", true, true},
    };
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
    const snapshot before = take_snapshot(dos);
    const run_result expected = korvix("adl");
    ASSERT_EQ(expected.status, 0) << expected.err;
    const snapshot after = take_snapshot(dos);
    for (const flush_case& c : cases) {
        SCOPED_TRACE(c.shows);
        make_dos_folder(dos, 3);

        const run_result run = korvix("adl", {.shim = {{"KORVIX_TEST_FAIL_FOLDER_SYNC", c.failing_flush}}});

        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, with_dirs(c.err, amiga, dos));
        EXPECT_EQ(run.out, c.reported ? expected.out : "");
        EXPECT_EQ(take_snapshot(dos), c.changed ? after : before);
    }
}
