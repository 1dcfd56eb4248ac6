#include "folders.h"

using namespace korvix;
using namespace korvix::test;

namespace {

void expect_dos_levels(const fs::path& amiga, const fs::path& dos, std::size_t levels,
                       const std::string& list_name = "LEVEL.LST", const std::string& data_name = "LEVELS.DAT") {
    EXPECT_EQ(read_bytes(dos / list_name), list_of(read_bytes(amiga / "ZEZA_02")));
    const file_bytes data = read_bytes(dos / data_name);
    ASSERT_EQ(data.size(), levels * LEVEL_DATA_SIZE);
    for (std::size_t n = 1; n <= levels; ++n) {
        const auto at = static_cast<std::ptrdiff_t>((n - 1) * LEVEL_DATA_SIZE);
        EXPECT_EQ(file_bytes(data.begin() + at, data.begin() + at + LEVEL_DATA_SIZE),
                  level_of(read_bytes(amiga / level_file(n))))
            << "level " << n;
    }
}

void expect_amiga_levels(const fs::path& amiga, std::size_t levels) {
    for (std::size_t n = 1; n <= levels; ++n) {
        file_bytes expected = level_of(patterned(AMIGA_LEVEL_FILE_SIZE, static_cast<unsigned>(n)));
        expected.resize(AMIGA_LEVEL_FILE_SIZE, 0);
        EXPECT_EQ(read_bytes(amiga / level_file(n)), expected) << "level " << n;
    }
    EXPECT_FALSE(fs::exists(amiga / level_file(levels + 1)));
}

TEST_F(e2e, sixteen_levels_to_dos_and_back) {
    make_amiga_folder(amiga, 16);

    const run_result to_dos = korvix("adl");
    EXPECT_EQ(to_dos.status, 0);
    EXPECT_EQ(to_dos.err, "");
    expect_dos_levels(amiga, dos, 16);
    EXPECT_EQ(names_in(dos), (std::vector<std::string>{"HALLFAME.LST", "LEVEL.LST", "LEVELS.DAT", "PLAYER.LST"}));

    // Back into another Amiga folder, whose level-list file is patched.
    const fs::path back = root / "back";
    fs::create_directory(back);
    const file_bytes old_list_file = patterned(LEVEL_LIST_FILE_MIN_SIZE + 5, 70);
    write_bytes(back / "ZEZA_02", old_list_file);

    const run_result to_amiga = korvix({"dal", back.string(), dos.string()});
    EXPECT_EQ(to_amiga.status, 0);
    EXPECT_EQ(to_amiga.err, "");
    const file_bytes patched = read_bytes(back / "ZEZA_02");
    ASSERT_EQ(patched.size(), old_list_file.size());
    for (std::size_t i = 0; i < patched.size(); ++i) {
        const bool in_list = i >= LEVEL_LIST_OFFSET && i < LEVEL_LIST_FILE_MIN_SIZE;
        if (!in_list) {
            ASSERT_EQ(patched[i], old_list_file[i]) << "byte " << i << " outside the list";
        }
    }
    EXPECT_EQ(list_of(patched), read_bytes(dos / "LEVEL.LST"));
    expect_amiga_levels(back, 16);
    EXPECT_EQ(names_in(back).size(), 1 + 1 + 16u) << "ZEZA_02, ZEZA_03 and the levels";
}

TEST_F(e2e, all_111_levels_both_ways) {
    make_amiga_folder(amiga, 111);
    ASSERT_EQ(korvix("adl").status, 0);
    expect_dos_levels(amiga, dos, 111);
    EXPECT_EQ(fs::file_size(dos / "LEVELS.DAT"), 170496u);

    fs::remove_all(amiga);
    fs::create_directory(amiga);
    write_bytes(amiga / "ZEZA_02", patterned(LEVEL_LIST_FILE_MIN_SIZE, 80));
    make_dos_folder(dos, 111);
    ASSERT_EQ(korvix("dal").status, 0);
    expect_amiga_levels(amiga, 111);
    EXPECT_TRUE(fs::exists(amiga / "ZEZA_7E")) << "upper-case hex digits";
}

TEST_F(e2e, the_numbered_forms_touch_only_the_numbered_dos_files) {
    make_amiga_folder(amiga, 3);
    ASSERT_EQ(korvix("adl07").status, 0);
    EXPECT_EQ(names_in(dos), (std::vector<std::string>{"HALLFAME.L07", "LEVEL.L07", "LEVELS.D07", "PLAYER.L07"}));
    expect_dos_levels(amiga, dos, 3, "LEVEL.L07", "LEVELS.D07");

    const fs::path back = root / "back";
    fs::create_directory(back);
    write_bytes(back / "ZEZA_02", patterned(LEVEL_LIST_FILE_MIN_SIZE, 90));
    ASSERT_EQ(korvix({"dal07", back.string(), dos.string()}).status, 0);
    expect_amiga_levels(back, 3);
    EXPECT_EQ(list_of(read_bytes(back / "ZEZA_02")), read_bytes(dos / "LEVEL.L07"));
}

TEST_F(e2e, the_levels_move_even_when_the_player_conversion_failed) {
    make_amiga_folder(amiga, 2);
    fs::remove(amiga / "ZEZA_03");

    const run_result run = korvix("adl");

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "korvix: cannot open '" + shown(amiga, "ZEZA_03") + "': No such file or directory\n");
    expect_dos_levels(amiga, dos, 2);
}

TEST_F(e2e, fewer_dos_levels_write_only_their_files) {
    write_bytes(amiga / "ZEZA_02", patterned(LEVEL_LIST_FILE_MIN_SIZE, 80));
    write_bytes(amiga / "ZEZA_13", patterned(AMIGA_LEVEL_FILE_SIZE, 99));  // an earlier set's fourth level
    make_dos_folder(dos, 3);

    ASSERT_EQ(korvix("dal").status, 0);
    for (std::size_t n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(amiga / level_file(n)));
    EXPECT_EQ(read_bytes(amiga / "ZEZA_13"), patterned(AMIGA_LEVEL_FILE_SIZE, 99));
    EXPECT_FALSE(fs::exists(amiga / "ZEZA_14"));
}

TEST_F(e2e, a_refused_level_transfer_writes_nothing) {
    const failure_case cases[] = {
        {"Amiga to DOS without a level-list file", "adl",
         [](auto& a, auto& d) { make_amiga_folder(a, 2); fs::remove(a / "ZEZA_02"); make_dos_folder(d, 1); },
         "korvix: cannot open '{A}/ZEZA_02': No such file or directory\n"},
        {"Amiga to DOS with a short level-list file", "adl",
         [](auto& a, auto& d) {
             make_amiga_folder(a, 2);
             write_bytes(a / "ZEZA_02", patterned(LEVEL_LIST_FILE_MIN_SIZE - 1, 1));
             make_dos_folder(d, 1);
         },
         "korvix: '{A}/ZEZA_02' is too short: 208347 bytes, at least 208348 needed\n"},
        {"Amiga to DOS with a short level file", "adl",
         [](auto& a, auto& d) {
             make_amiga_folder(a, 3);
             write_bytes(a / "ZEZA_11", patterned(LEVEL_DATA_SIZE - 1, 1));
             make_dos_folder(d, 1);
         },
         "korvix: '{A}/ZEZA_11' is too short: 1535 bytes, at least 1536 needed\n"},
        {"Amiga to DOS with a level file that is a directory", "adl",
         [](auto& a, auto&) { make_amiga_folder(a, 0); fs::create_directory(a / "ZEZA_10"); },
         "korvix: cannot read '{A}/ZEZA_10': Is a directory\n"},
        {"Amiga to DOS from a folder without level files", "adl",
         [](auto& a, auto& d) { make_amiga_folder(a, 0); make_dos_folder(d, 111); },
         "korvix: no level files in '{A}' ('{A}/ZEZA_10' does not exist); the level set is not written\n"},
        {"DOS to Amiga without a level-list file", "dal",
         [](auto& a, auto& d) { make_dos_folder(d, 2); make_amiga_levels(a, 1); },
         "korvix: cannot open '{A}/ZEZA_02': No such file or directory\n"},
        {"DOS to Amiga with a short level-list file", "dal",
         [](auto& a, auto& d) { make_dos_folder(d, 2); write_bytes(a / "ZEZA_02", patterned(205240, 1)); },
         "korvix: '{A}/ZEZA_02' is too short: 205240 bytes, at least 208348 needed\n"},
        {"DOS to Amiga with a short level-name list", "dal",
         [](auto& a, auto& d) {
             make_dos_folder(d, 2);
             write_bytes(d / "LEVEL.LST", patterned(LEVEL_LIST_SIZE - 1, 1));
             make_amiga_folder(a, 2);
         },
         "korvix: '{D}/LEVEL.LST' is too short: 3107 bytes, at least 3108 needed\n"},
        {"DOS to Amiga with part of a level", "dal",
         [](auto& a, auto& d) {
             make_dos_folder(d, 0);
             write_bytes(d / "LEVELS.DAT", patterned(2 * LEVEL_DATA_SIZE + 1, 1));
             make_amiga_folder(a, 2);
         },
         "korvix: '{D}/LEVELS.DAT' does not hold whole levels: 3073 bytes, a multiple of 1536 needed\n"},
        {"DOS to Amiga with one byte of level data", "dal",
         [](auto& a, auto& d) { make_dos_folder(d, 0); write_bytes(d / "LEVELS.DAT", {7}); make_amiga_folder(a, 2); },
         "korvix: '{D}/LEVELS.DAT' does not hold whole levels: 1 byte, a multiple of 1536 needed\n"},
        {"DOS to Amiga without level data", "dal",
         [](auto& a, auto& d) { make_dos_folder(d, 0); fs::remove(d / "LEVELS.DAT"); make_amiga_folder(a, 2); },
         "korvix: cannot open '{D}/LEVELS.DAT': No such file or directory\n"},
    };
    for (const failure_case& c : cases) expect_failure(c, level_files_of);
}

TEST_F(e2e, level_data_that_cannot_be_replaced_keeps_the_level_list_from_being_written) {
    make_amiga_folder(amiga, 2);
    make_dos_folder(dos, 1);
    fs::remove(dos / "LEVELS.DAT");
    fs::create_directory(dos / "LEVELS.DAT");
    const snapshot before = level_files_of(dos);

    const run_result run = korvix("adl");

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, with_dirs("korvix: cannot replace '{D}/LEVELS.DAT': Is a directory\n", amiga, dos));
    EXPECT_EQ(level_files_of(dos), before);
}

}  // namespace

namespace {

TEST_F(e2e, level_data_of_more_than_111_levels_gives_111_level_files) {
    write_bytes(amiga / "ZEZA_02", patterned(LEVEL_LIST_FILE_MIN_SIZE, 80));
    make_dos_folder(dos, 111);
    file_bytes data = read_bytes(dos / "LEVELS.DAT");
    data.resize(data.size() + 89 * LEVEL_DATA_SIZE, 0xEE);
    write_bytes(dos / "LEVELS.DAT", data);

    ASSERT_EQ(korvix("dal").status, 0);
    expect_amiga_levels(amiga, 111);
}

TEST_F(e2e, one_folder_for_both_editions) {
    make_amiga_folder(amiga, 3);
    const file_bytes player_file = read_bytes(amiga / "ZEZA_03"), list_file = read_bytes(amiga / "ZEZA_02");

    ASSERT_EQ(korvix({"adl", amiga.string(), amiga.string()}).status, 0);
    expect_dos_levels(amiga, amiga, 3);

    // And back into the same folder: the same list, the same players, the
    // levels with their last 512 bytes cleared.
    ASSERT_EQ(korvix({"dal", amiga.string(), amiga.string()}).status, 0);
    EXPECT_EQ(read_bytes(amiga / "ZEZA_02"), list_file);
    EXPECT_EQ(read_bytes(amiga / "ZEZA_03"), player_file);
    expect_amiga_levels(amiga, 3);
    EXPECT_TRUE(no_temporary_files(amiga));
}

}  // namespace
