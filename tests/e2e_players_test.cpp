#include "folders.h"

#include "convert/amiga_to_dos.h"
#include "convert/dos_to_amiga.h"

using namespace korvix;
using namespace korvix::test;

namespace {

const fs::path GOLDEN = KORVIX_GOLDEN_DIR;

template <typename Block>
file_bytes bytes_of(const Block& block) {
    return file_bytes(block.begin(), block.end());
}

dos_player_files expected_dos_files() {
    const file_bytes example = read_bytes(EXAMPLE);
    amiga_player_file block;
    std::copy_n(example.begin(), block.size(), block.begin());
    return convert_amiga_to_dos(block);
}

// DOS files as a player of the DOS edition leaves them.
dos_block dos_sample() {
    dos_block dos;
    dos.name(0, "ABCDEFGH").time(0, 41, 7, 33).all_states(0, LEVEL_SOLVED).finished(0, 1);
    dos.name(1, "BOB").time(1, 2, 3, 4).states(1, {1, 2, 1, 1, 0});
    dos.name(2, "CAROLINE").time(2, 255, 59, 59).all_states(2, LEVEL_SOLVED).states(2, {2, 1, 2});
    dos.name(3, "DEREKSON").time(3, 2, 3, 4).states(3, {1, 1, 1, 1, 0});
    dos.fame_entry(0, "ABCDEFGH", 41, 7, 33).fame_entry(1, "BOB", 2, 3, 4).fame_entry(2, "CAROLINE", 99, 0, 1);
    return dos;
}

TEST_F(e2e, the_sample_save_is_the_one_its_generator_makes) {
    ASSERT_EQ(run_program({KORVIX_MAKE_EXAMPLE, amiga.string()}, scratch).status, 0);
    EXPECT_EQ(read_bytes(amiga / "ZEZA_03"), read_bytes(EXAMPLE));
}

TEST_F(e2e, amiga_to_dos_writes_both_files_and_prints_the_report) {
    fs::copy_file(EXAMPLE, amiga / "ZEZA_03");
    const snapshot amiga_before = take_snapshot(amiga);

    const run_result run = korvix("ad");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, read_text(GOLDEN / "example_report.txt"));
    const dos_player_files expected = expected_dos_files();
    EXPECT_EQ(names_in(dos), (std::vector<std::string>{"HALLFAME.LST", "PLAYER.LST"}));
    EXPECT_EQ(read_bytes(dos / "PLAYER.LST"), bytes_of(expected.player_list));
    EXPECT_EQ(read_bytes(dos / "HALLFAME.LST"), bytes_of(expected.hall_of_fame));
    EXPECT_EQ(take_snapshot(amiga), amiga_before);
}

TEST_F(e2e, amiga_to_dos_with_a_level_set_number_and_a_longer_player_file) {
    file_bytes longer = read_bytes(EXAMPLE);
    longer.resize(longer.size() + 5000, 0xEE);  // bytes past the block are ignored
    write_bytes(amiga / "ZEZA_03", longer);

    const run_result run = korvix("ad07");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, read_text(GOLDEN / "example_report.txt"));
    EXPECT_EQ(names_in(dos), (std::vector<std::string>{"HALLFAME.L07", "PLAYER.L07"}));
    EXPECT_EQ(read_bytes(dos / "PLAYER.L07"), bytes_of(expected_dos_files().player_list));
}

TEST_F(e2e, dos_to_amiga_writes_the_player_file_and_prints_its_report) {
    const dos_block dos_files = dos_sample();
    write_block(dos / "PLAYER.LST", dos_files.players);
    write_block(dos / "HALLFAME.LST", dos_files.fame);
    const snapshot dos_before = take_snapshot(dos);

    const run_result run = korvix("da");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, read_text(GOLDEN / "dos_sample_report.txt"));
    EXPECT_EQ(names_in(amiga), std::vector<std::string>{"ZEZA_03"});
    EXPECT_EQ(read_bytes(amiga / "ZEZA_03"), read_bytes(GOLDEN / "dos_sample_ZEZA_03"));
    EXPECT_EQ(take_snapshot(dos), dos_before);
}

TEST_F(e2e, dos_to_amiga_reads_the_numbered_files) {
    const dos_block dos_files = dos_sample();
    write_block(dos / "PLAYER.L07", dos_files.players);
    write_block(dos / "HALLFAME.L07", dos_files.fame);

    const run_result run = korvix("da07");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_bytes(amiga / "ZEZA_03"), read_bytes(GOLDEN / "dos_sample_ZEZA_03"));
}

TEST_F(e2e, a_round_trip_through_both_editions_keeps_the_dos_files) {
    const dos_block dos_files = dos_sample();
    write_block(dos / "PLAYER.LST", dos_files.players);
    write_block(dos / "HALLFAME.LST", dos_files.fame);
    ASSERT_EQ(korvix("da").status, 0);
    const fs::path again = root / "again";
    fs::create_directory(again);
    ASSERT_EQ(korvix({"ad", amiga.string(), again.string()}).status, 0);

    EXPECT_EQ(read_bytes(again / "HALLFAME.LST"), bytes_of(dos_files.fame));
    const file_bytes players = read_bytes(again / "PLAYER.LST");
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        const auto at = static_cast<std::ptrdiff_t>(record_at(p));
        EXPECT_TRUE(std::equal(players.begin() + at, players.begin() + at + dos_player_record::reserved,
                               dos_files.players.begin() + at))
            << "name, time and level states of player " << p;
        EXPECT_EQ(players[record_at(p) + dos_player_record::finished],
                  dos_files.players[record_at(p) + dos_player_record::finished]);
    }
}

TEST_F(e2e, a_replaced_file_keeps_its_permission_bits) {
    KORVIX_SKIP_ON_WINDOWS("Windows keeps no POSIX permission bits");
    fs::copy_file(EXAMPLE, amiga / "ZEZA_03");
    write_bytes(dos / "PLAYER.LST", file_bytes(2560, 1));
    fs::permissions(dos / "PLAYER.LST", fs::perms(0640));

    ASSERT_EQ(korvix("ad").status, 0);
    EXPECT_EQ(fs::status(dos / "PLAYER.LST").permissions(), fs::perms(0640));
    EXPECT_EQ(read_bytes(dos / "PLAYER.LST"), bytes_of(expected_dos_files().player_list));
}

void old_dos_files(const fs::path& dos) {
    write_bytes(dos / "PLAYER.LST", patterned(2560, 1));
    write_bytes(dos / "HALLFAME.LST", patterned(36, 2));
}

void amiga_file(const fs::path& amiga, std::size_t size) { write_bytes(amiga / "ZEZA_03", patterned(size, 3)); }

TEST_F(e2e, failures_leave_every_file_as_it_was) {
    const failure_case cases[] = {
        {"missing Amiga player file", "ad", [](auto&, auto& d) { old_dos_files(d); },
         "korvix: cannot open '{A}/ZEZA_03': No such file or directory\n"},
        {"short Amiga player file", "ad", [](auto& a, auto& d) { amiga_file(a, 2047); old_dos_files(d); },
         "korvix: '{A}/ZEZA_03' is too short: 2047 bytes, at least 2048 needed\n"},
        {"empty Amiga player file", "ad", [](auto& a, auto&) { amiga_file(a, 0); },
         "korvix: '{A}/ZEZA_03' is too short: 0 bytes, at least 2048 needed\n"},
        {"Amiga player file is a directory", "ad", [](auto& a, auto&) { fs::create_directory(a / "ZEZA_03"); },
         "korvix: cannot read '{A}/ZEZA_03': Is a directory\n"},
        {"DOS player list is a directory", "ad",
         [](auto& a, auto& d) {
             amiga_file(a, 2048);
             fs::create_directory(d / "PLAYER.LST");
             write_bytes(d / "HALLFAME.LST", patterned(36, 2));
         },
         "korvix: cannot replace '{D}/PLAYER.LST': Is a directory\n"},
        {"missing DOS player list", "da", [](auto& a, auto& d) {
             amiga_file(a, 2048);
             write_bytes(d / "HALLFAME.LST", patterned(36, 2));
         },
         "korvix: cannot open '{D}/PLAYER.LST': No such file or directory\n"},
        {"short DOS hall of fame", "da", [](auto& a, auto& d) {
             amiga_file(a, 2048);
             write_bytes(d / "PLAYER.LST", patterned(2560, 1));
             write_bytes(d / "HALLFAME.LST", patterned(35, 2));
         },
         "korvix: '{D}/HALLFAME.LST' is too short: 35 bytes, at least 36 needed\n"},
        {"short DOS player list", "da07", [](auto&, auto& d) {
             write_bytes(d / "PLAYER.L07", patterned(2559, 1));
             write_bytes(d / "HALLFAME.L07", patterned(36, 2));
         },
         "korvix: '{D}/PLAYER.L07' is too short: 2559 bytes, at least 2560 needed\n"},
        {"Amiga player file to write is a directory", "da", [](auto& a, auto& d) {
             old_dos_files(d);
             fs::create_directory(a / "ZEZA_03");
         },
         "korvix: cannot replace '{A}/ZEZA_03': Is a directory\n"},
    };
    for (const failure_case& c : cases) expect_failure(c);
}

TEST_F(e2e, a_missing_dos_directory_is_not_created) {
    fs::copy_file(EXAMPLE, amiga / "ZEZA_03");
    const fs::path missing = root / "missing";

    const run_result run = korvix({"ad", amiga.string(), missing.string()});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "korvix: cannot create '" + shown(missing, "PLAYER.LST") + "': No such file or directory\n");
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(e2e, a_hall_of_fame_that_cannot_be_replaced_keeps_the_player_list_from_being_written) {
    fs::copy_file(EXAMPLE, amiga / "ZEZA_03");
    fs::create_directory(dos / "HALLFAME.LST");

    const run_result run = korvix("ad");

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "") << "no report after a failed conversion";
    EXPECT_EQ(run.err, with_dirs("korvix: cannot replace '{D}/HALLFAME.LST': Is a directory\n", amiga, dos));
    EXPECT_EQ(names_in(dos), (std::vector<std::string>{"HALLFAME.LST"}));
}

TEST_F(e2e, a_write_that_fails_midway_keeps_the_old_file) {
    KORVIX_SKIP_ON_WINDOWS("the file-size limit reaches Linux programs only");
    fs::copy_file(EXAMPLE, amiga / "ZEZA_03");
    old_dos_files(dos);
    const snapshot dos_before = take_snapshot(dos);

    const run_result run = korvix("ad", {.file_size = 1000});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, with_dirs("korvix: cannot write '{D}/PLAYER.LST': File too large\n", amiga, dos));
    EXPECT_EQ(take_snapshot(dos), dos_before);
}

// The report comes after the commit: its failure says the files are
// written, and the level set still follows.
TEST_F(e2e, a_report_that_cannot_be_printed_fails_the_run) {
    KORVIX_SKIP_ON_WINDOWS("wine has no /dev/full and no POSIX pipes");
    const std::pair<run_limits, std::string> outputs[] = {
        {{.standard_output = "/dev/full"}, "No space left on device"},
        {{.dead_output = run_limits::dead_end::pipe_without_reader}, "Broken pipe"},
    };
    for (const auto& [limits, reason] : outputs) {
        SCOPED_TRACE(reason);
        fresh_folders();
        make_amiga_folder(amiga, 2);

        const run_result run = korvix("adl", limits);

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "korvix: cannot print the report (the files are written): " + reason + "\n");
        EXPECT_EQ(names_in(dos), (std::vector<std::string>{"HALLFAME.LST", "LEVEL.LST", "LEVELS.DAT", "PLAYER.LST"}));
        EXPECT_EQ(fs::file_size(dos / "LEVELS.DAT"), 2 * LEVEL_DATA_SIZE);
    }
}

}  // namespace
