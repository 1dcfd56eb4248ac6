// Faults on the real binary: a disk that fills part way, files that can't be
// created, and inputs of every wrong shape. The old files must survive whole.
#include "folders.h"

#include <cctype>

#include <sys/stat.h>

using namespace korvix;
using namespace korvix::test;

namespace {

// Inputs and old outputs of both directions, in both folders.
void full_folders(const fs::path& amiga, const fs::path& dos) {
    // Three levels give the Amiga side ZEZA_10 to ZEZA_12 and make LEVELS.DAT 3 * 1536 = 4608
    // bytes long. The tests below name these files and work out their disk limits from these
    // sizes, so a change of the count here must be carried into them.
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
}

// What the player job writes to the DOS side: PLAYER.LST, then HALLFAME.LST. An adl run spends
// this much of the disk before its level files. With PLAYER_FILES + 3108 + 1000, LEVEL.LST still
// fits and 1000 bytes are left for the 4608 of LEVELS.DAT.
constexpr long long PLAYER_FILES = 2560 + 36;
// DOS to Amiga rewrites the whole level-list file, so a disk limit for dal has to count its real
// length, extra bytes included, and not the minimum.
constexpr long long OLD_LEVEL_LIST_FILE = LEVEL_LIST_FILE_MIN_SIZE + 777;  // as make_amiga_folder writes it

// An obstacle that meets a job at one of its outputs. Every row must leave
// the job's files as they were, with no temporary file, and the dry run must
// fail as the real run does wherever the obstacle can be seen beforehand.
struct obstacle_case {
    const char* shows;
    std::vector<std::string> options;
    const char* word;
    // Runs once the folders are filled and before the snapshots, so the obstacle itself is part of
    // what has to survive the run.
    std::function<void(const fs::path& amiga, const fs::path& dos)> arrange;  // on full folders
    // Holds for the real run alone. The dry run gets no limits, which is why the rows that set one
    // expect it to succeed.
    run_limits limits;
    // The whole of the real run's error output, with {A} and {D} standing for the two folders.
    std::string err;
    bool seen_beforehand;  // the dry run fails too
    // Set for rows that need file names differing in case alone, or a limit on disk space or file
    // size. They are passed over when the Windows build is tested.
    bool linux_only = false;
};

// The file has to go first, because create_directory does not turn an existing file into a folder.
void make_folder(const fs::path& file) {
    fs::remove(file);
    fs::create_directory(file);
}

// Replaces the whole mode, so no write bit is left for anyone. The folder stays writable, and on
// POSIX a rename over the file would still succeed there, so the refusal has to come from looking
// at the file's own mode.
void make_read_only(const fs::path& file) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// The file as "name" and "Name", in lower case.
void add_case_variants(const fs::path& file) {
    // HALLFAME.LST becomes hallfame.lst and Hallfame.lst. The rename takes the upper-case spelling
    // away, so neither file left is an exact match that could settle the choice. The file system
    // must tell case apart, or the copy would land on its own source.
    std::string lower = file.filename().string();
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and a plain char may be negative.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string capital = lower;
    capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    fs::rename(file, file.parent_path() / lower);
    fs::copy_file(file.parent_path() / lower, file.parent_path() / capital);
}

TEST_F(e2e, an_obstacle_at_any_output_leaves_the_whole_job_unwritten) {
    // The disk limits are set to run out inside a chosen file. For the second player file, 2560 +
    // 10 bytes let PLAYER.LST through and leave 10 for the 36 of HALLFAME.LST. For the second
    // level file, the limit covers 2048 bytes, the level list and another 2048, and the last 1000
    // are too few for ZEZA_11.
    const obstacle_case cases[] = {
        {"a folder in place of the second player file", {}, "ad", [](auto&, auto& d) { make_folder(d / "HALLFAME.LST"); },
         {}, "korvix: cannot replace '{D}/HALLFAME.LST': Is a directory\n", true},
        {"two case variants of the second player file", {}, "ad", [](auto&, auto& d) { add_case_variants(d / "HALLFAME.LST"); },
         {}, "korvix: several files match '{D}/HALLFAME.LST' ignoring case: 'Hallfame.lst', 'hallfame.lst'\n", true, true},
        {"a read-only second player file", {}, "ad", [](auto&, auto& d) { make_read_only(d / "HALLFAME.LST"); },
         {}, "korvix: cannot replace '{D}/HALLFAME.LST': the file is read-only\n", true},
        {"a folder in place of the backup", {"-b"}, "ad", [](auto&, auto& d) { fs::create_directory(d / "HALLFAME.LST~"); },
         {}, "korvix: cannot keep the old file as '{D}/HALLFAME.LST~': Is a directory\n", true},
        {"a disk that fills at the second player file", {}, "ad", [](auto&, auto&) {}, {.disk_space = 2560 + 10},
         "korvix: cannot write '{D}/HALLFAME.LST': No space left on device\n", false, true},
        {"a disk that fills in the backup", {"-b"}, "ad", [](auto&, auto&) {}, {.disk_space = 2560 + 2560 + 10},
         "korvix: cannot keep the old file as '{D}/HALLFAME.LST~': No space left on device\n", false, true},
        {"a file-size limit", {}, "ad", [](auto&, auto&) {}, {.file_size = 1000},
         "korvix: cannot write '{D}/PLAYER.LST': File too large\n", false, true},
        {"a folder in place of the level data", {}, "adl", [](auto&, auto& d) { make_folder(d / "LEVELS.DAT"); },
         {}, "korvix: cannot replace '{D}/LEVELS.DAT': Is a directory\n", true},
        // The shim's disk gets no room back from the temporaries removed, so
        // the player job's record finds it full too.
        {"a disk that fills at the level data", {}, "adl", [](auto&, auto&) {}, {.disk_space = PLAYER_FILES + 3108 + 1000},
         "korvix: cannot write '{D}/.korvix-intent': No space left on device\n"
         "korvix: cannot write '{D}/LEVELS.DAT': No space left on device\n", false, true},
        {"a read-only level-name list", {}, "adl", [](auto&, auto& d) { make_read_only(d / "LEVEL.LST"); },
         {}, "korvix: cannot replace '{D}/LEVEL.LST': the file is read-only\n", true},
        {"a folder in place of the last level file", {}, "dal", [](auto& a, auto&) { make_folder(a / "ZEZA_12"); },
         {}, "korvix: cannot replace '{A}/ZEZA_12': Is a directory\n", true},
        {"two case variants of a level file", {}, "dal", [](auto& a, auto&) { add_case_variants(a / "ZEZA_11"); },
         {}, "korvix: several files match '{A}/ZEZA_11' ignoring case: 'Zeza_11', 'zeza_11'\n", true, true},
        {"a read-only first level file", {}, "dal", [](auto& a, auto&) { make_read_only(a / "ZEZA_10"); },
         {}, "korvix: cannot replace '{A}/ZEZA_10': the file is read-only\n", true},
        {"a disk that fills at the second level file", {}, "dal", [](auto&, auto&) {},
         {.disk_space = 2048 + OLD_LEVEL_LIST_FILE + 2048 + 1000},
         "korvix: cannot write '{A}/ZEZA_11': No space left on device\n", false, true},
    };
    for (const obstacle_case& c : cases) {
        SCOPED_TRACE(c.shows);
        if (c.linux_only && testing_windows_build()) continue;
        // Starting afresh keeps one row's folders, read-only files and case variants out of the
        // next.
        fresh_folders();
        full_folders(amiga, dos);
        c.arrange(amiga, dos);
        const bool levels = std::string(c.word).size() == 3;
        // A three-letter job converts the player files before the level files, and that first part
        // may already be written when the level part fails. For those jobs the comparison is
        // therefore limited to the level files; for the others it takes in the whole folder.
        const auto look = levels ? level_files_of : take_snapshot;
        const snapshot amiga_before = look(amiga), dos_before = look(dos);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {c.word, amiga.string(), dos.string()});
        std::vector<std::string> dry_args = args;
        // The option goes to the very front, before the row's own options, so both runs are
        // otherwise given the same arguments.
        dry_args.insert(dry_args.begin(), "-n");

        // The dry run comes first, on the same folders. As the snapshots were taken before it, the
        // comparisons below would also show anything it wrote.
        const run_result dry = korvix(dry_args);
        const run_result run = korvix(args, c.limits);

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, with_dirs(c.err, amiga, dos));
        if (!levels) {
            EXPECT_EQ(run.out, "") << "no report after a failed player conversion";
        }
        EXPECT_EQ(look(amiga), amiga_before);
        EXPECT_EQ(look(dos), dos_before);
        EXPECT_TRUE(no_temporary_files(amiga));
        EXPECT_TRUE(no_temporary_files(dos));
        EXPECT_EQ(dry.status, c.seen_beforehand ? 1 : 0);
        if (c.seen_beforehand) {
            // Only the end is compared, since a dry run may print what it would write before it
            // meets the obstacle.
            EXPECT_TRUE(dry.err.ends_with(with_dirs(c.err, amiga, dos))) << dry.err;
        }
    }
}

struct input_file {
    const char* word;
    char folder;
    const char* name;
    // The smallest length accepted. The test expects one byte less to be refused with this number
    // in the message.
    std::size_t needed;
};

// Each input of each direction as a directory, empty, and one byte short.
TEST_F(e2e, inputs_of_the_wrong_shape_are_refused) {
    // ZEZA_02 is listed for both level directions because DOS to Amiga reads the old file too
    // before rewriting it. LEVELS.DAT is absent as it has no single minimum: its length must be a
    // multiple of 1536, which the next test covers.
    const input_file inputs[] = {
        {"ad", 'A', "ZEZA_03", 2048},       {"da", 'D', "PLAYER.LST", 2560},  {"da", 'D', "HALLFAME.LST", 36},
        {"adl", 'A', "ZEZA_02", 208348},    {"adl", 'A', "ZEZA_10", 1536},    {"dal", 'D', "LEVEL.LST", 3108},
        {"dal", 'A', "ZEZA_02", 208348},
    };
    for (const input_file& input : inputs) {
        const std::string shown = std::string(1, input.folder) == "A" ? "{A}/" : "{D}/";
        const std::string quoted = "'" + shown + input.name + "'";
        const auto place = [input](const fs::path& a, const fs::path& d) {
            return (input.folder == 'A' ? a : d) / input.name;
        };
        // Each shape pairs the expected message with the change that causes it. For PLAYER.LST,
        // which needs 2560 bytes, the last one writes 2559 and expects "2559 bytes, at least 2560
        // needed".
        const std::pair<std::string, std::function<void(const fs::path&)>> shapes[] = {
            {"korvix: cannot read " + quoted + ": Is a directory\n",
             [](const fs::path& file) { fs::remove(file); fs::create_directory(file); }},
            {"korvix: " + quoted + " is too short: 0 bytes, at least " + std::to_string(input.needed) + " needed\n",
             [](const fs::path& file) { write_bytes(file, {}); }},
            {"korvix: " + quoted + " is too short: " + std::to_string(input.needed - 1) + " bytes, at least " +
                 std::to_string(input.needed) + " needed\n",
             [input](const fs::path& file) { write_bytes(file, patterned(input.needed - 1, 5)); }},
        };
        for (const auto& [err, shape] : shapes) {
            // The inner function holds references to shape and place, so the case must be used
            // within this turn of the loop, as it is just below.
            const failure_case c{input.name, input.word,
                                 [&](const fs::path& a, const fs::path& d) {
                                     // Both folders are filled first, so the spoiled input is the
                                     // one thing wrong and the message can be about nothing else.
                                     full_folders(a, d);
                                     shape(place(a, d));
                                 },
                                 err};
            const bool levels = std::string(input.word).size() == 3;
            expect_failure(c, levels ? level_files_of : take_snapshot);
        }
    }
}

TEST_F(e2e, level_data_of_the_wrong_shape_is_refused) {
    // The short file has 3 * 1536 - 1 = 4607 bytes: two whole levels and a third lacking its last
    // byte. It must be refused, not read as two levels.
    const failure_case cases[] = {
        {"level data that is a directory", "dal",
         [](auto& a, auto& d) { full_folders(a, d); fs::remove(d / "LEVELS.DAT"); fs::create_directory(d / "LEVELS.DAT"); },
         "korvix: cannot read '{D}/LEVELS.DAT': Is a directory\n"},
        {"level data one byte short of its last level", "dal",
         [](auto& a, auto& d) { full_folders(a, d); write_bytes(d / "LEVELS.DAT", patterned(3 * 1536 - 1, 5)); },
         "korvix: '{D}/LEVELS.DAT' does not hold whole levels: 4607 bytes, a multiple of 1536 needed\n"},
    };
    for (const failure_case& c : cases) expect_failure(c, level_files_of);
}

struct longer_input {
    const char* word;
    char folder;
    const char* name;
};

// Bytes past an input's block are never read: the run writes what it writes
// for the exact file.
TEST_F(e2e, inputs_far_longer_than_their_block) {
    // Two inputs are left out because their extra bytes count: the length of LEVELS.DAT tells how
    // many levels it holds, and dal rewrites the whole of ZEZA_02.
    const longer_input inputs[] = {
        {"ad", 'A', "ZEZA_03"}, {"da", 'D', "PLAYER.LST"}, {"da", 'D', "HALLFAME.LST"},
        {"adl", 'A', "ZEZA_02"}, {"adl", 'A', "ZEZA_10"},  {"dal", 'D', "LEVEL.LST"},
    };
    for (const longer_input& input : inputs) {
        SCOPED_TRACE(std::string(input.word) + " with a long " + input.name);
        fresh_folders();
        full_folders(amiga, dos);
        const run_result exact = korvix(input.word);
        ASSERT_EQ(exact.status, 0);
        snapshot amiga_exact = take_snapshot(amiga), dos_exact = take_snapshot(dos);

        // The first run has changed its output folder, so the second needs the same starting files
        // again for the results to be comparable.
        fresh_folders();
        full_folders(amiga, dos);
        const fs::path file = (input.folder == 'A' ? amiga : dos) / input.name;
        file_bytes longer = read_bytes(file);
        // Keeps the original bytes and adds 1 MiB of 0xEE after them. The filler is not zero, so
        // that any of it reaching an output would show as a difference.
        longer.resize(longer.size() + (1 << 20), 0xEE);
        write_bytes(file, longer);
        const run_result run = korvix(input.word);

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, exact.out);
        EXPECT_EQ(run.err, "");
        // The lengthened input differs from the exact one by design, so it is taken out of both
        // snapshots of its folder before they are compared.
        snapshot amiga_now = take_snapshot(amiga), dos_now = take_snapshot(dos);
        (input.folder == 'A' ? amiga_now : dos_now).erase(input.name);
        (input.folder == 'A' ? amiga_exact : dos_exact).erase(input.name);
        EXPECT_EQ(amiga_now, amiga_exact);
        EXPECT_EQ(dos_now, dos_exact);
    }
}

TEST_F(e2e, files_that_cannot_be_created) {
    const failure_case cases[] = {
        {"Amiga folder missing", "da", [](auto& a, auto& d) { make_dos_folder(d, 1); fs::remove_all(a); },
         "korvix: cannot create '{A}/ZEZA_03': No such file or directory\n"},
        {"level-name list is a directory", "adl",
         [](auto& a, auto& d) { full_folders(a, d); fs::remove(d / "LEVEL.LST"); fs::create_directory(d / "LEVEL.LST"); },
         "korvix: cannot replace '{D}/LEVEL.LST': Is a directory\n"},
        {"a level file is a directory", "dal",
         [](auto& a, auto& d) { full_folders(a, d); fs::remove(a / "ZEZA_12"); fs::create_directory(a / "ZEZA_12"); },
         "korvix: cannot replace '{A}/ZEZA_12': Is a directory\n"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.shows);
        fresh_folders();
        // The folders are still unfilled here; each row's arrange fills them itself before it
        // spoils something.
        c.arrange(amiga, dos);
        // Taken after arrange, so it is false just for the row that removes the Amiga folder. That
        // folder must still be missing after the run, and there is then nothing in it to search
        // for temporary files.
        const bool had_amiga = fs::exists(amiga);
        const run_result run = korvix(c.word);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, with_dirs(c.err, amiga, dos));
        EXPECT_TRUE(no_temporary_files(dos));
        EXPECT_EQ(fs::exists(amiga), had_amiga) << "a missing folder is not created";
        if (had_amiga) {
            EXPECT_TRUE(no_temporary_files(amiga));
        }
    }
}

}  // namespace

namespace {

// What a hostile input is made of.
void make_fifo(const fs::path& file) {
    // mkfifo fails if the name is already taken. A failed assertion leaves only this helper, not
    // the test that called it.
    fs::remove(file);
    ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
}

void link_to_zeros(const fs::path& file) {
    // Through the link the name leads to a character device that gives zeros without end, so a
    // reader waiting for the end of the file would never finish.
    fs::remove(file);
    fs::create_symlink("/dev/zero", file);
}

// Holes only: 3 GiB that take no room on the disk.
void make_sparse(const fs::path& file) {
    fs::remove(file);
    // resize_file works on an existing file, so an empty one is made first.
    write_bytes(file, {});
    // The ull suffix matters: 3 << 30 is 3221225472, too large for a 32-bit int. It is also far
    // above the 300 MiB of memory the run is allowed, so reading the file whole would fail.
    fs::resize_file(file, 3ull << 30);
}

struct hostile_case {
    const char* word;
    char folder;
    const char* name;
    void (*make)(const fs::path&);
    // 1 where the input must be refused, 0 where korvix reads just the part it needs and succeeds
    // in spite of the size.
    int status;
    std::string err;  // the job's one line, after the lines of the job before it
};

// Some file systems give a size that is not the file's: /proc gives 0 for
// all its files. korvix reads what is there, as far as it needs.
TEST_F(e2e, a_file_that_holds_more_than_its_size_says_is_read) {
    KORVIX_SKIP_ON_WINDOWS("/proc is a Linux thing");
    // The run's own environment, made longer than a player file.
    fs::create_symlink("/proc/self/environ", amiga / "ZEZA_03");
    // /proc/self is the process that opens it, so korvix reads its own environment through the
    // link. The 3000 bytes of padding take it past the 2048 that ZEZA_03 must have, although the
    // reported size is 0.
    const run_result run = korvix("ad", {.shim = {{"KORVIX_TEST_PADDING", std::string(3000, 'x')}}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fs::file_size(dos / "PLAYER.LST"), 2560u);
}

// Each run must end at once, within a small memory limit, with one line.
TEST_F(e2e, inputs_that_are_not_files_or_far_too_large) {
    KORVIX_SKIP_ON_WINDOWS("FIFOs, /dev/zero and sparse files are POSIX things");
    const hostile_case cases[] = {
        {"ad", 'A', "ZEZA_03", make_fifo, 1, "korvix: '{A}/ZEZA_03' is not a regular file\n"},
        {"da", 'D', "PLAYER.LST", make_fifo, 1, "korvix: '{D}/PLAYER.LST' is not a regular file\n"},
        {"da", 'D', "HALLFAME.LST", link_to_zeros, 1, "korvix: '{D}/HALLFAME.LST' is not a regular file\n"},
        {"adl", 'A', "ZEZA_11", make_fifo, 1, "korvix: '{A}/ZEZA_11' is not a regular file\n"},
        {"adl", 'A', "ZEZA_02", link_to_zeros, 1, "korvix: '{A}/ZEZA_02' is not a regular file\n"},
        {"dal", 'D', "LEVELS.DAT", make_fifo, 1, "korvix: '{D}/LEVELS.DAT' is not a regular file\n"},
        {"dal", 'D', "LEVELS.DAT", link_to_zeros, 1, "korvix: '{D}/LEVELS.DAT' is not a regular file\n"},
        {"dal", 'A', "ZEZA_02", make_sparse, 1,
         "korvix: '{A}/ZEZA_02' is over 16 MiB, so it is not the level-list file korvix expects\n"},
        // Read as the game reads it: its first 111 levels, here all zeros.
        {"dal", 'D', "LEVELS.DAT", make_sparse, 0, ""},
        // Amiga to DOS reads only the level list, so no size is refused
        // there; DOS to Amiga rewrites the whole file and refuses it above.
        {"adl", 'A', "ZEZA_02", make_sparse, 0, ""},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " with " + c.name);
        fresh_folders();
        full_folders(amiga, dos);
        // The rest of the job's files are in order, so the outcome depends on this one input.
        c.make((c.folder == 'A' ? amiga : dos) / c.name);
        const bool levels = std::string(c.word).size() == 3;
        const auto look = levels ? level_files_of : take_snapshot;
        const snapshot amiga_before = look(amiga), dos_before = look(dos);

        // The limits turn a hang or a huge read into a failed test. Opening a FIFO for reading
        // normally waits for a writer, and none ever comes here; /dev/zero and the 3 GiB file
        // would use up the memory if read whole.
        const run_result run = korvix(c.word, {.seconds = 20, .memory = 300u << 20});

        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, with_dirs(c.err, amiga, dos));
        // The rows that succeed do write their outputs, so unchanged files are asked for only
        // after a refusal.
        if (c.status != 0) {
            EXPECT_EQ(look(amiga), amiga_before);
            EXPECT_EQ(look(dos), dos_before);
        }
    }
}

}  // namespace
