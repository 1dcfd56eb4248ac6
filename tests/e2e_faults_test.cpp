// Faults on the real binary: a disk that fills part way, files that can't be
// created, and inputs of every wrong shape. The old files must survive whole.
#include "folders.h"

using namespace korvix;
using namespace korvix::test;

namespace {

// Inputs and old outputs of both directions, in both folders.
void full_folders(const fs::path& amiga, const fs::path& dos) {
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
}

constexpr long long PLAYER_FILES = 2560 + 36;
constexpr long long OLD_LEVEL_LIST_FILE = LEVEL_LIST_FILE_MIN_SIZE + 777;  // as make_amiga_folder writes it

struct disk_full_case {
    const char* word;
    long long space;  // bytes left on the disk when the run starts
    char folder;      // 'A' or 'D': where the file that fails is
    const char* target;
    std::string err;  // {A} and {D} stand for the folders
};

TEST_F(e2e, a_disk_that_fills_up_keeps_the_old_file_of_every_output) {
    KORVIX_SKIP_ON_WINDOWS("the full disk is preloaded into Linux programs only");
    const disk_full_case cases[] = {
        {"ad", 1000, 'D', "PLAYER.LST", "korvix: cannot write '{D}/PLAYER.LST': No space left on device\n"},
        {"ad", 2560 + 10, 'D', "HALLFAME.LST",
         "korvix: cannot write '{D}/HALLFAME.LST': No space left on device (already written: '{D}/PLAYER.LST')\n"},
        {"adl", PLAYER_FILES + 1000, 'D', "LEVEL.LST",
         "korvix: cannot write '{D}/LEVEL.LST': No space left on device\n"},
        {"adl", PLAYER_FILES + 3108 + 1000, 'D', "LEVELS.DAT",
         "korvix: cannot write '{D}/LEVELS.DAT': No space left on device (already written: '{D}/LEVEL.LST')\n"},
        {"da", 1000, 'A', "ZEZA_03", "korvix: cannot write '{A}/ZEZA_03': No space left on device\n"},
        {"dal", 2048 + 100000, 'A', "ZEZA_02", "korvix: cannot write '{A}/ZEZA_02': No space left on device\n"},
        {"dal", 2048 + OLD_LEVEL_LIST_FILE + 1000, 'A', "ZEZA_10",
         "korvix: cannot write '{A}/ZEZA_10': No space left on device (already written: '{A}/ZEZA_02')\n"},
        {"dal", 2048 + OLD_LEVEL_LIST_FILE + 2 * 2048 + 1000, 'A', "ZEZA_12",
         "korvix: cannot write '{A}/ZEZA_12': No space left on device (already written: '{A}/ZEZA_02' and 2 more)\n"},
    };
    for (const disk_full_case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " failing on " + c.target);
        fresh_folders();
        full_folders(amiga, dos);
        const fs::path target = (c.folder == 'A' ? amiga : dos) / c.target;
        const file_bytes old_target = read_bytes(target);

        const run_result run = korvix(c.word, {.disk_space = c.space});

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, with_dirs(c.err, amiga, dos));
        if (std::string(c.word).size() == 2) {
            EXPECT_EQ(run.out, "") << "no report after a failed player conversion";
        }
        EXPECT_EQ(read_bytes(target), old_target);
        EXPECT_TRUE(no_temporary_files(amiga));
        EXPECT_TRUE(no_temporary_files(dos));
    }
}

struct input_file {
    const char* word;
    char folder;
    const char* name;
    std::size_t needed;
};

// Each input of each direction as a directory, empty, and one byte short.
TEST_F(e2e, inputs_of_the_wrong_shape_are_refused) {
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
            const failure_case c{input.name, input.word,
                                 [&](const fs::path& a, const fs::path& d) {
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

        fresh_folders();
        full_folders(amiga, dos);
        const fs::path file = (input.folder == 'A' ? amiga : dos) / input.name;
        file_bytes longer = read_bytes(file);
        longer.resize(longer.size() + (1 << 20), 0xEE);
        write_bytes(file, longer);
        const run_result run = korvix(input.word);

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, exact.out);
        EXPECT_EQ(run.err, "");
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
         "korvix: cannot replace '{A}/ZEZA_12': Is a directory (already written: '{A}/ZEZA_02' and 2 more)\n"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.shows);
        fresh_folders();
        c.arrange(amiga, dos);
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
