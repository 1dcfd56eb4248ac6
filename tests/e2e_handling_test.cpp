// How korvix fits the folders players keep: names in any case, backups of
// replaced files, and a dry run that writes nothing.
#include "folders.h"

using namespace korvix;
using namespace korvix::test;

namespace {

// Changes only ASCII a to z, whatever the locale, so "zEzA_11" becomes "ZEZA_11" while digits,
// dots and the bytes of multi-byte characters stay as they are.
std::string upper(std::string name) {
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return name;
}

// Each file of a folder under its upper-case name, as the game names it.
snapshot by_upper_name(const fs::path& dir) {
    // Names that differ only in case fall on one key, and the one read last wins. The result is
    // then smaller than the folder, which expect_same_as_upper_case uses to detect twins.
    snapshot entries;
    for (const auto& [name, content] : take_snapshot(dir)) entries[upper(name)] = content;
    return entries;
}

// Gives the files of a folder the names the map says.
void rename_all(const fs::path& dir, const std::map<std::string, std::string>& names) {
    // Every key must name a file already in the folder, because fs::rename throws on a missing
    // source. It also silently replaces an existing target on POSIX systems, so no two files may
    // be given the same new name.
    for (const auto& [from, to] : names) fs::rename(dir / from, dir / to);
}

// Compares two runs of one job on folders with equal contents, where only the case of the file
// names differs. The upper-case run supplies the expected report and bytes, so no test here has to
// spell them out.
class names_in_any_case : public e2e {
protected:
    void SetUp() override {
        e2e::SetUp();
        KORVIX_SKIP_ON_WINDOWS("names are case-insensitive on Windows");
    }

    // Runs the word on upper-case reference folders and on the test's own
    // folders, whose files got the given names before the run.
    void expect_same_as_upper_case(const std::string& word, const std::map<std::string, std::string>& amiga_names,
                                   const std::map<std::string, std::string>& dos_names) {
        const fs::path ref_amiga = root / "ref_amiga", ref_dos = root / "ref_dos";
        fs::create_directory(ref_amiga);
        fs::create_directory(ref_dos);
        full(ref_amiga, ref_dos);
        const run_result reference = korvix({word, ref_amiga.string(), ref_dos.string()});
        // A failed ASSERT leaves only this helper, not the test that called it, so a test with two
        // calls still goes on to the second.
        ASSERT_EQ(reference.status, 0) << reference.err;

        full(amiga, dos);
        rename_all(amiga, amiga_names);
        rename_all(dos, dos_names);
        // Taken after the renames and before the run, so that the loop below can tell names that
        // were given from names korvix added.
        const std::vector<std::string> amiga_before = names_in(amiga), dos_before = names_in(dos);
        const run_result run = korvix(word);

        EXPECT_EQ(run.status, 0) << run.err;
        // The two runs work on different folders, so this also requires a report on standard
        // output that names no folder.
        EXPECT_EQ(run.out, reference.out);
        EXPECT_EQ(by_upper_name(amiga), take_snapshot(ref_amiga)) << "every file found and replaced in place";
        EXPECT_EQ(by_upper_name(dos), take_snapshot(ref_dos));
        // No upper-case twin appeared beside a file with another case.
        for (const auto& [dir, before] : {std::pair{amiga, amiga_before}, std::pair{dos, dos_before}}) {
            for (const std::string& name : names_in(dir)) {
                const bool was_there = std::find(before.begin(), before.end(), name) != before.end();
                // A name that was not there before is a file korvix created, and those must be all
                // upper case.
                EXPECT_TRUE(was_there || name == upper(name)) << name;
            }
            // Catches what the check above lets through: if the run left player.lst alone and
            // added PLAYER.LST, the new name is upper case, but the folder lists two names where
            // by_upper_name keeps one entry.
            EXPECT_EQ(by_upper_name(dir).size(), names_in(dir).size()) << "no two names for one file";
        }
    }

    // Fills both sides, so the job finds its outputs already there and has to match their names
    // too, not only those of its inputs.
    static void full(const fs::path& a, const fs::path& d) {
        make_amiga_folder(a, 3);
        make_dos_folder(d, 3);
    }
};

TEST_F(names_in_any_case, amiga_to_dos_with_levels) {
    expect_same_as_upper_case("adl",
                              {{"ZEZA_03", "zeza_03"}, {"ZEZA_02", "Zeza_02"}, {"ZEZA_10", "zeza_10"}, {"ZEZA_11", "zEzA_11"}},
                              {{"PLAYER.LST", "player.lst"}, {"HALLFAME.LST", "HallFame.Lst"}, {"LEVEL.LST", "level.lst"},
                               {"LEVELS.DAT", "levels.dat"}});
}

TEST_F(names_in_any_case, dos_to_amiga_with_levels) {
    // ZEZA_10 is not in the map and keeps its upper-case name, so one run meets exact and
    // differing names side by side.
    expect_same_as_upper_case("dal", {{"ZEZA_03", "zeza_03"}, {"ZEZA_02", "zeza_02"}, {"ZEZA_11", "Zeza_11"}},
                              {{"PLAYER.LST", "player.lst"}, {"HALLFAME.LST", "hallfame.lst"}, {"LEVEL.LST", "Level.Lst"},
                               {"LEVELS.DAT", "levels.dat"}});
}

TEST_F(names_in_any_case, players_only_in_both_directions) {
    expect_same_as_upper_case("ad", {{"ZEZA_03", "zeza_03"}}, {{"PLAYER.LST", "player.lst"}});
    // The first call leaves zeza_03 behind. Filling the same folder again would put ZEZA_03 beside
    // it, and the rename to Zeza_03 would then make two variants of one name, which is an error.
    // Both pairs of folders therefore start anew.
    fresh_folders();
    fs::remove_all(root / "ref_amiga");
    fs::remove_all(root / "ref_dos");
    expect_same_as_upper_case("da", {{"ZEZA_03", "Zeza_03"}}, {{"HALLFAME.LST", "hallfame.lst"}});
}

TEST_F(e2e, two_case_variants_of_a_name_are_an_error) {
    KORVIX_SKIP_ON_WINDOWS("names are case-insensitive on Windows");
    // In each case no file may keep the exact upper-case name, since that one would be taken
    // without an error. The messages list the variants in byte order, 'Z' before 'z', whichever
    // was created first.
    const failure_case cases[] = {
        {"two variants of an input", "ad",
         [](auto& a, auto& d) {
             make_amiga_folder(a, 0);
             // Renaming before copying leaves only zeza_03 and Zeza_03, with no ZEZA_03 to settle
             // the choice.
             fs::rename(a / "ZEZA_03", a / "zeza_03");
             fs::copy_file(a / "zeza_03", a / "Zeza_03");
             make_dos_folder(d, 0);
         },
         "korvix: several files match '{A}/ZEZA_03' ignoring case: 'Zeza_03', 'zeza_03'\n"},
        {"two variants of an output", "ad",
         [](auto& a, auto& d) {
             make_amiga_folder(a, 0);
             write_bytes(d / "player.lst", patterned(2560, 1));
             write_bytes(d / "Player.LST", patterned(2560, 2));
         },
         "korvix: several files match '{D}/PLAYER.LST' ignoring case: 'Player.LST', 'player.lst'\n"},
        {"two variants of a level file", "adl",
         [](auto& a, auto& d) {
             make_amiga_folder(a, 2);
             // Here the copy comes first and the rename then takes the exact name away, leaving
             // zeza_11 and Zeza_11.
             fs::copy_file(a / "ZEZA_11", a / "zeza_11");
             fs::rename(a / "ZEZA_11", a / "Zeza_11");
             make_dos_folder(d, 0);
         },
         "korvix: several files match '{A}/ZEZA_11' ignoring case: 'Zeza_11', 'zeza_11'\n"},
    };
    expect_failure(cases[0]);
    expect_failure(cases[1]);
    expect_failure(cases[2], level_files_of);
}

TEST_F(e2e, the_exact_name_wins_over_a_case_variant) {
    KORVIX_SKIP_ON_WINDOWS("names are case-insensitive on Windows");
    make_amiga_folder(amiga, 0);
    write_bytes(dos / "PLAYER.LST", patterned(2560, 1));
    write_bytes(dos / "player.lst", patterned(2560, 2));

    ASSERT_EQ(korvix("ad").status, 0);
    // Shows only that the exact file was rewritten, as it no longer holds its first pattern. The
    // variant beside it must keep its own bytes.
    EXPECT_NE(read_bytes(dos / "PLAYER.LST"), patterned(2560, 1));
    EXPECT_EQ(read_bytes(dos / "player.lst"), patterned(2560, 2));
}

TEST_F(e2e, folders_with_spaces_and_characters_beyond_ascii) {
    const fs::path saves = root / "my saves", amiga_folder = saves / "Amiga Spielstände ä", dos_folder = saves / "DOS 日本 ß";
    fs::create_directories(amiga_folder);
    fs::create_directories(dos_folder);
    // Only the Amiga side is filled, so the four DOS files listed below are all created by the
    // run, in the folder with the unusual name.
    make_amiga_folder(amiga_folder, 2);

    const run_result to_dos = korvix({"adl", amiga_folder.string(), dos_folder.string()});
    EXPECT_EQ(to_dos.status, 0) << to_dos.err;
    EXPECT_EQ(names_in(dos_folder), (std::vector<std::string>{"HALLFAME.LST", "LEVEL.LST", "LEVELS.DAT", "PLAYER.LST"}));
    EXPECT_EQ(fs::file_size(dos_folder / "LEVELS.DAT"), 2 * LEVEL_DATA_SIZE);

    // Removed so that finding it again after the way back proves the run wrote into this folder.
    fs::remove(amiga_folder / "ZEZA_03");
    const run_result back = korvix({"dal", amiga_folder.string(), dos_folder.string()});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(fs::exists(amiga_folder / "ZEZA_03"));

    fs::remove(dos_folder / "PLAYER.LST");
    const run_result missing = korvix({"da", amiga_folder.string(), dos_folder.string()});
    EXPECT_EQ(missing.err, "korvix: cannot open '" + shown(dos_folder, "PLAYER.LST") + "': No such file or directory\n")
        << "the folder is named as it was given";
}

// One job with the files it writes. The outputs must be complete, because a written file not
// listed here is expected unchanged. The missing file must be one of them but not the first, which
// is given an older backup.
struct backup_case {
    const char* word;
    std::vector<std::pair<char, std::string>> outputs;  // ('A' or 'D', name) of each file written
    std::pair<char, std::string> missing;               // an output removed before the run
};

TEST_F(e2e, a_backup_keeps_each_replaced_file) {
    const backup_case cases[] = {
        {"adl", {{'D', "PLAYER.LST"}, {'D', "HALLFAME.LST"}, {'D', "LEVEL.LST"}, {'D', "LEVELS.DAT"}}, {'D', "HALLFAME.LST"}},
        {"dal", {{'A', "ZEZA_03"}, {'A', "ZEZA_02"}, {'A', "ZEZA_10"}, {'A', "ZEZA_11"}, {'A', "ZEZA_12"}}, {'A', "ZEZA_12"}},
    };
    for (const backup_case& c : cases) {
        SCOPED_TRACE(c.word);
        fresh_folders();
        make_amiga_folder(amiga, 3);
        make_dos_folder(dos, 3);
        auto folder = [&](char which) { return which == 'A' ? amiga : dos; };
        fs::remove(folder(c.missing.first) / c.missing.second);
        // The backup made by the run must take the place of this one: PLAYER.LST~ holds 10 bytes
        // before the run and the replaced PLAYER.LST after it.
        write_bytes(folder(c.outputs[0].first) / (c.outputs[0].second + "~"), patterned(10, 9));  // an older backup
        const snapshot amiga_before = take_snapshot(amiga), dos_before = take_snapshot(dos);

        const run_result run = korvix({"--backup", c.word, amiga.string(), dos.string()});
        ASSERT_EQ(run.status, 0) << run.err;

        // The expectation starts as the folders were, and only the listed outputs and their
        // backups are changed in it, so any other file added, lost or altered fails the
        // comparison.
        snapshot amiga_expected = amiga_before, dos_expected = dos_before;
        for (const auto& [which, name] : c.outputs) {
            snapshot& expected = which == 'A' ? amiga_expected : dos_expected;
            const snapshot& before = which == 'A' ? amiga_before : dos_before;
            // An output that was absent before gets no "~" entry: HALLFAME.LST in the first case
            // is expected as a new file without a backup.
            if (before.count(name)) expected[name + "~"] = before.at(name);
            // The new content is taken from the disk, so this test does not judge it; it checks
            // the backups and the untouched files.
            expected[name] = read_text(folder(which) / name);
        }
        EXPECT_EQ(take_snapshot(amiga), amiga_expected);
        EXPECT_EQ(take_snapshot(dos), dos_expected);
        EXPECT_FALSE(fs::exists(folder(c.missing.first) / (c.missing.second + "~")));
    }
}

TEST_F(e2e, a_backup_keeps_the_name_of_a_lower_case_file) {
    KORVIX_SKIP_ON_WINDOWS("names are case-insensitive on Windows");
    make_amiga_folder(amiga, 0);
    write_bytes(dos / "player.lst", patterned(2560, 1));
    ASSERT_EQ(korvix({"-b", "ad", amiga.string(), dos.string()}).status, 0);
    // The backup's name comes from the file found on disk, not from the upper-case name the job
    // looks for. HALLFAME.LST had no old file, so it appears in upper case and without a backup.
    EXPECT_EQ(read_bytes(dos / "player.lst~"), patterned(2560, 1));
    EXPECT_EQ(names_in(dos), (std::vector<std::string>{"HALLFAME.LST", "player.lst", "player.lst~"}));
}

TEST_F(e2e, without_backup_no_old_file_is_kept) {
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
    ASSERT_EQ(korvix("adl").status, 0);
    for (const std::string& name : names_in(dos)) EXPECT_EQ(name.find('~'), std::string::npos) << name;
}

TEST_F(e2e, a_dry_run_checks_and_reports_but_writes_nothing) {
    for (const char* word : {"ad", "da", "adl", "dal"}) {
        SCOPED_TRACE(word);
        fresh_folders();
        make_amiga_folder(amiga, 3);
        make_dos_folder(dos, 3);
        // so that one file would be created
        fs::remove(word[0] == 'a' ? dos / "HALLFAME.LST" : amiga / "ZEZA_03");
        const snapshot amiga_before = take_snapshot(amiga), dos_before = take_snapshot(dos);

        const run_result dry = korvix({"--dry-run", "--backup", word, amiga.string(), dos.string()});
        EXPECT_EQ(take_snapshot(amiga), amiga_before);
        EXPECT_EQ(take_snapshot(dos), dos_before);
        // Must come after the dry run, which leaves the folders untouched, so both runs start from
        // the same files and their reports can be compared.
        const run_result real = korvix(word);

        EXPECT_EQ(dry.status, real.status);
        EXPECT_EQ(dry.out, real.out);
        // The error streams are not compared with each other, because the dry run lists there the
        // files it would write, while a real run that succeeds prints nothing.
        EXPECT_EQ(real.err, "");
    }
}

TEST_F(e2e, a_dry_run_names_each_file_it_would_write) {
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
    fs::remove(dos / "HALLFAME.LST");

    const run_result run = korvix({"-n", "adl", amiga.string(), dos.string()});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, with_dirs("korvix: would replace '{D}/PLAYER.LST', 2560 bytes\n"
                                 "korvix: would create '{D}/HALLFAME.LST', 36 bytes\n"
                                 "korvix: would replace '{D}/LEVEL.LST', 3108 bytes\n"
                                 "korvix: would replace '{D}/LEVELS.DAT', 4608 bytes\n",
                                 amiga, dos));

    // Relies on the run above having written nothing: PLAYER.LST is still there to be replaced and
    // HALLFAME.LST still absent. Only the replaced file is said to get a backup, and without
    // levels in the word no level file is listed.
    const run_result with_backup = korvix({"-nb", "ad", amiga.string(), dos.string()});
    EXPECT_EQ(with_backup.err, with_dirs("korvix: would replace '{D}/PLAYER.LST', 2560 bytes, keeping the old file as"
                                         " '{D}/PLAYER.LST~'\n"
                                         "korvix: would create '{D}/HALLFAME.LST', 36 bytes\n",
                                         amiga, dos));
}

// A dry run fails where the real run would, with the same line.
TEST_F(e2e, a_dry_run_fails_as_the_real_run_would) {
    const failure_case cases[] = {
        {"an input too short", "ad", [](auto& a, auto&) { write_bytes(a / "ZEZA_03", patterned(100, 1)); },
         "korvix: '{A}/ZEZA_03' is too short: 100 bytes, at least 2048 needed\n"},
        {"an output that is a directory", "ad",
         [](auto& a, auto& d) { make_amiga_folder(a, 0); fs::create_directory(d / "PLAYER.LST"); },
         "korvix: cannot replace '{D}/PLAYER.LST': Is a directory\n"},
        {"a folder that is missing", "da", [](auto& a, auto& d) { make_dos_folder(d, 0); fs::remove_all(a); },
         "korvix: cannot create '{A}/ZEZA_03': No such file or directory\n"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.shows);
        fresh_folders();
        c.arrange(amiga, dos);
        const snapshot amiga_before = take_snapshot(amiga), dos_before = take_snapshot(dos);
        const run_result dry = korvix({"-n", c.word, amiga.string(), dos.string()});
        EXPECT_EQ(dry.status, 1);
        EXPECT_EQ(dry.out, "");
        // The whole text is compared, so no "would replace" or "would create" line may come before
        // the failure.
        EXPECT_EQ(dry.err, with_dirs(c.err, amiga, dos));
        EXPECT_EQ(take_snapshot(amiga), amiga_before);
        EXPECT_EQ(take_snapshot(dos), dos_before);

        // Runs last, after the snapshots are compared, since only its status and message matter
        // here and not what it leaves in the folders.
        const run_result real = korvix(c.word);
        EXPECT_EQ(real.status, dry.status);
        EXPECT_EQ(real.err, dry.err);
    }
}

}  // namespace
