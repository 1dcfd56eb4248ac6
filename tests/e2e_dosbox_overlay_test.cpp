// DOSBox Staging's overlay folders as the DOS side, through the built
// korvix: the game's folder as installed, its overlay folder laid out as
// DOSBox leaves it. Each job is compared with the same job on a plain
// folder holding what the game sees: the base's files, the overlay's over
// them, less those DOSBox marks as deleted.
#include "folders.h"

using namespace korvix;
using namespace korvix::test;

namespace {

constexpr std::size_t LEVELS = 3;

void write_text_file(const fs::path& file, const std::string& text) {
    write_bytes(file, file_bytes(text.begin(), text.end()));
}

class dosbox_overlay : public e2e {
protected:
    void SetUp() override {
        e2e::SetUp();
        arrange();
    }

    // Fresh folders for each case of a table.
    void arrange() {
        fresh_folders();
        for (const char* folder : {"c", "ovl", "seen", "expected_amiga"}) fs::remove_all(root / folder);
        base = root / "c" / "GAME";
        overlay = root / "ovl" / "GAME";
        seen = root / "seen";
        fs::create_directories(base);
        fs::create_directories(overlay);
        fs::create_directories(seen);
        make_amiga_folder(amiga, LEVELS);
        // The base as installed; the overlay holds what the game wrote
        // since: a played PLAYER.LST and a level set of its own.
        make_dos_folder(base, LEVELS);
        ASSERT_EQ(korvix({"ad", amiga.string(), seen.string()}).status, 0);
        fs::copy_file(seen / "PLAYER.LST", overlay / "PLAYER.LST");
        write_bytes(overlay / "LEVELS.DAT", patterned(LEVEL_DATA_SIZE * 2, 77));
        fs::remove_all(seen);
        fs::create_directories(seen);
    }

    // The folder the game sees, made from the base and the overlay as they
    // are now.
    void lay_out_seen() {
        fs::remove_all(seen);
        fs::copy(base, seen);
        const std::string marker = "DBOVERLAY_DEL_";
        for (const auto& entry : fs::directory_iterator(overlay)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(marker)) continue;
            fs::copy_file(entry.path(), seen / name, fs::copy_options::overwrite_existing);
        }
        for (const auto& entry : fs::directory_iterator(overlay)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(marker) && !fs::exists(overlay / name.substr(marker.size()))) {
                fs::remove(seen / name.substr(marker.size()));
            }
        }
    }

    run_result through_overlay(const std::string& word, const fs::path& amiga_side) {
        return korvix({word, amiga_side.string(), base.string(), "--dos-overlay", overlay.string()});
    }

    std::string reading_line() const {
        return "korvix: reading '" + base.string() + "' through its DOSBox overlay folder '" + overlay.string() + "'\n";
    }

    fs::path base, overlay, seen;
};

// Amiga to DOS writes into the overlay only, what a plain folder gets;
// DOS to Amiga reads what the game sees. The base is never written.
TEST_F(dosbox_overlay, every_job_reads_what_dosbox_shows_and_writes_only_the_overlay) {
    KORVIX_SKIP_ON_WINDOWS("paths in the expected lines use '/'");
    for (const char* word : {"ad", "adl", "da", "dal"}) {
        SCOPED_TRACE(word);
        arrange();
        write_bytes(overlay / "DBOVERLAY_DEL_LEVEL.LST", {});
        write_bytes(overlay / "DBOVERLAY_DEL_LEVELS.DAT", {});  // the overlay's own file wins over its marker
        const bool to_dos = word[0] == 'a';
        if (!to_dos) write_bytes(overlay / "LEVEL.LST", patterned(LEVEL_LIST_SIZE, 61));
        lay_out_seen();
        const snapshot base_before = take_snapshot(base);
        const fs::path expected_amiga = root / "expected_amiga";
        fs::copy(amiga, expected_amiga);
        const run_result expected = korvix({word, expected_amiga.string(), seen.string()});

        const run_result run = through_overlay(word, amiga);

        EXPECT_EQ(run.status, expected.status);
        EXPECT_EQ(run.out, expected.out);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(base), base_before);
        if (to_dos) {
            EXPECT_EQ(run.err, reading_line());
            snapshot shown = take_snapshot(overlay);
            EXPECT_EQ(shown.count("DBOVERLAY_DEL_LEVEL.LST"), word == std::string("ad") ? 1u : 0u)
                << "a written file's marker goes";
            shown.erase("DBOVERLAY_DEL_LEVEL.LST");
            shown.erase("DBOVERLAY_DEL_LEVELS.DAT");
            snapshot wanted = take_snapshot(seen);
            EXPECT_PRED_FORMAT2(same_files, shown, wanted);
        } else {
            EXPECT_EQ(run.err, reading_line() + expected.err);
            EXPECT_PRED_FORMAT2(same_files, take_snapshot(amiga), take_snapshot(expected_amiga));
        }
    }
}

TEST_F(dosbox_overlay, a_file_dosbox_marks_as_deleted_is_missing) {
    KORVIX_SKIP_ON_WINDOWS("paths in the expected lines use '/'");
    fs::copy_file(base / "HALLFAME.LST", overlay / "DBOVERLAY_DEL_HALLFAME.LST");
    const snapshot amiga_before = take_snapshot(amiga), overlay_before = take_snapshot(overlay);

    const run_result run = through_overlay("da", amiga);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, reading_line() + "korvix: cannot open '" + (overlay / "HALLFAME.LST").string() +
                           "': the emulator marks the file as deleted\n");
    EXPECT_PRED_FORMAT2(same_files, take_snapshot(amiga), amiga_before);
    EXPECT_PRED_FORMAT2(same_files, take_snapshot(overlay), overlay_before);
}

// A folder the game removed is marked in the overlay folder of the folder
// above it, and hides all it holds: the DOS folder, or one above it, so
// marked is refused by its marker, whichever way the job runs, and nothing
// changes. DOSBox writes "empty" into its markers.
TEST_F(dosbox_overlay, a_folder_dosbox_marks_as_removed_is_refused) {
    KORVIX_SKIP_ON_WINDOWS("paths in the expected lines use '/'");
    const struct {
        const char* shows;
        fs::path base, overlay, marker;
    } cases[] = {
        {"the game's folder", root / "c" / "GAME", root / "ovl" / "GAME", root / "ovl" / "DBOVERLAY_RMD_GAME"},
        {"a folder above it", root / "c" / "DOS" / "game", root / "ovl" / "DOS" / "GAME",
         root / "ovl" / "DBOVERLAY_RMD_DOS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        arrange();
        fs::create_directories(c.base.parent_path());
        fs::create_directories(c.overlay.parent_path());
        if (c.base != base) fs::rename(base, c.base);
        if (c.overlay != overlay) fs::rename(overlay, c.overlay);
        write_text_file(c.marker, "empty");
        const snapshot amiga_before = take_snapshot(amiga), base_before = take_snapshot(c.base),
                       overlay_before = take_snapshot(c.overlay);
        for (const char* word : {"ad", "da"}) {
            const run_result run =
                korvix({word, amiga.string(), c.base.string(), "--dos-overlay", c.overlay.string()});
            EXPECT_EQ(run.status, 1) << word;
            EXPECT_EQ(run.err, "korvix: '" + c.base.string() + "' is a folder DOSBox marks as removed, by '" +
                                   c.marker.string() +
                                   "': the game sees no such folder; remove the marker if the folder is to come "
                                   "back\n");
        }
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(amiga), amiga_before);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(c.base), base_before);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(c.overlay), overlay_before);
    }
}

// A game that never wrote has no overlay folder: the first job that writes
// makes it beside the others; a dry run says so and makes nothing.
TEST_F(dosbox_overlay, the_overlay_folder_is_made_when_a_job_writes) {
    KORVIX_SKIP_ON_WINDOWS("paths in the expected lines use '/'");
    fs::remove_all(overlay);
    const snapshot base_before = take_snapshot(base);
    const run_result dry = korvix({"-n", "ad", amiga.string(), base.string(), "--dos-overlay", overlay.string()});
    EXPECT_EQ(dry.status, 0);
    EXPECT_FALSE(fs::exists(overlay));
    EXPECT_NE(dry.err.find("korvix: would make the overlay folder '" + overlay.string() + "'\n"), std::string::npos)
        << dry.err;

    const run_result run = korvix({"ad", amiga.string(), base.string(), "--dos-overlay", overlay.string()});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "korvix: made the overlay folder '" + overlay.string() + "'\n");
    EXPECT_EQ(names_in(overlay), (std::vector<std::string>{"HALLFAME.LST", "PLAYER.LST"}));
    EXPECT_PRED_FORMAT2(same_files, take_snapshot(base), base_before);
}

// A DOS folder that is not there, mistyped say, is told: a folder only the
// overlay holds is read from it alone; with neither, nothing is made.
TEST_F(dosbox_overlay, a_dos_folder_that_is_not_there) {
    KORVIX_SKIP_ON_WINDOWS("paths in the expected lines use '/'");
    const fs::path typo = root / "c" / "GAEM";
    const run_result alone = korvix({"da", amiga.string(), typo.string(), "--dos-overlay", overlay.string()});
    EXPECT_EQ(alone.err.rfind("korvix: the DOS folder '" + typo.string() + "' does not exist: reading its DOSBox "
                              "overlay folder '" + overlay.string() + "' alone\n", 0), 0u) << alone.err;

    const fs::path nowhere = root / "ovl" / "GAEM";
    const snapshot before = take_snapshot(root / "ovl");
    const run_result neither = korvix({"ad", amiga.string(), typo.string(), "--dos-overlay", nowhere.string()});
    EXPECT_EQ(neither.status, 1);
    EXPECT_EQ(neither.err, "korvix: neither the DOS folder '" + typo.string() + "' nor its DOSBox overlay folder '" +
                               nowhere.string() + "' exists\n");
    EXPECT_TRUE(take_snapshot(root / "ovl") == before);
}

// A refused job leaves the overlay, its markers and the base as they were.
TEST_F(dosbox_overlay, a_refused_write_changes_nothing) {
    KORVIX_SKIP_ON_WINDOWS("permission bits");
    write_bytes(overlay / "DBOVERLAY_DEL_HALLFAME.LST", {});
    fs::permissions(overlay / "PLAYER.LST", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const snapshot base_before = take_snapshot(base), overlay_before = take_snapshot(overlay);

    const run_result run = through_overlay("ad", amiga);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, reading_line() + "korvix: cannot replace '" + (overlay / "PLAYER.LST").string() +
                           "': the file is read-only\n");
    EXPECT_PRED_FORMAT2(same_files, take_snapshot(base), base_before);
    EXPECT_PRED_FORMAT2(same_files, take_snapshot(overlay), overlay_before);
    EXPECT_TRUE(no_temporary_files(overlay));
}

// DOSBox writes upper-case names into its overlay and opens only those; a
// file of the overlay under another case is refused, whichever way.
TEST_F(dosbox_overlay, a_file_of_the_overlay_in_another_case_is_refused) {
    KORVIX_SKIP_ON_WINDOWS("wine makes every name case-insensitive");
    fs::rename(overlay / "PLAYER.LST", overlay / "player.lst");
    const snapshot amiga_before = take_snapshot(amiga), base_before = take_snapshot(base),
                   overlay_before = take_snapshot(overlay);
    const std::string refusal = "korvix: '" + (overlay / "player.lst").string() +
                                "' is in DOSBox's overlay folder under a name DOSBox does not write there (it writes "
                                "'PLAYER.LST'); rename it to that name, or remove it\n";
    for (const char* word : {"ad", "da"}) {
        SCOPED_TRACE(word);
        const run_result run = through_overlay(word, amiga);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, reading_line() + refusal);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(amiga), amiga_before);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(base), base_before);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(overlay), overlay_before);
    }
}

}  // namespace
