// DOSBox Pure's game zips as the DOS side, through the built korvix: the
// game zip and its save zip made by Debian's zip, in RetroArch's saves
// folder under a temporary home, and every save zip korvix writes read back
// by unzip and lsar. Each job is compared with the same job on a plain
// folder holding what the game sees: the game zip's files with the save
// zip's over them, as FILEMODS.DBP redirects and deletes them.
#include <cstdlib>
#include <sstream>

#include "archive/install_archive.h"
#include "archive_builder.h"
#include "disk_readers.h"
#include "folders.h"

using namespace korvix;
using namespace korvix::test;

namespace {

constexpr std::size_t LEVELS = 3;

void write_text(const fs::path& file, const std::string& text) { write_bytes(file, file_bytes(text.begin(), text.end())); }

// A save zip's entries as unzip lists and unpacks them: each name with its
// time (as zipinfo prints it) and its bytes.
struct saved_entry {
    std::string time;
    std::string data;
    bool operator==(const saved_entry&) const = default;
};
std::map<std::string, saved_entry> saved_entries(const fs::path& zip, const fs::path& scratch) {
    std::map<std::string, saved_entry> entries;
    const reader_run listed = run_reader({"unzip", "-Z", "-T", zip.string()}, scratch);
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() != 8 || w[0].size() != 10) continue;  // the header and summary lines
        const reader_run unpacked = run_reader({"unzip", "-p", zip.string(), w[7]}, scratch);
        entries[w[7]] = {w[6], unpacked.out};
    }
    if (have_program("lsar")) {
        const reader_run tested = run_reader({"lsar", "-t", zip.string()}, scratch);
        EXPECT_EQ(tested.status, 0) << "lsar -t: " << tested.out << tested.err;
    }
    return entries;
}

std::string text_of(const fs::path& file) { return read_text(file); }

class dosbox_pure : public e2e {
protected:
    void SetUp() override {
        e2e::SetUp();
        if (testing_windows_build()) GTEST_SKIP() << "the Windows build reads no archives";
        if (!archive::can_read_archives()) GTEST_SKIP() << "built without libarchive";
        if (const std::string missing = missing_readers({"zip", "unzip"}); !missing.empty()) GTEST_SKIP() << missing;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            if (const char* value = getenv(name)) saved_env_.emplace_back(name, value);
            unsetenv(name);
        }
        home = root / "home";
        saves = home / ".config" / "retroarch" / "saves";
        fs::create_directories(saves);
        setenv("HOME", home.c_str(), 1);
        make_amiga_folder(amiga, LEVELS);

        // The game as its zip ships it, with an older level set beside the
        // one it reads.
        const fs::path game = root / "g";
        fs::create_directories(game / "GAME");
        make_dos_folder(game / "GAME", LEVELS);
        write_bytes(game / "GAME" / "LEVELS.OLD", patterned(LEVEL_DATA_SIZE * 2, 88));
        game_zip = root / "Game.zip";
        ASSERT_TRUE(run_in(game, "zip -qr ../Game.zip GAME"));

        // What the game changed since: a played player list, a file of its
        // own from long ago, and the level set renamed over the old one.
        changes = root / "sv";
        fs::create_directories(changes / "GAME");
        ASSERT_EQ(korvix({"ad", amiga.string(), (changes / "GAME").string()}).status, 0);
        fs::remove(changes / "GAME" / "HALLFAME.LST");
        write_text(changes / "GAME" / "NOTES.TXT", "kept as it was\r\n");
        ASSERT_TRUE(run_in(changes, "touch -d '2001-02-03 04:05:06' GAME/NOTES.TXT"));
        write_text(changes / "FILEMODS.DBP", "REDIRECTFILE|GAME\\LEVELS.DAT|GAME\\LEVELS.OLD\r\n");
        save_zip = saves / "Game.pure.zip";
        make_save_zip();

        seen = root / "seen";
        fs::copy(game / "GAME", seen);
        fs::copy(changes / "GAME", seen, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        fs::copy_file(seen / "LEVELS.OLD", seen / "LEVELS.DAT", fs::copy_options::overwrite_existing);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_env_) setenv(name.c_str(), value.c_str(), 1);
        e2e::TearDown();
    }

    // The save zip from the changes folder as it is now; zip's options go
    // before the names.
    void make_save_zip(const std::string& options = "") {
        fs::remove(save_zip);
        const std::string mods = fs::exists(changes / "FILEMODS.DBP") ? " FILEMODS.DBP" : "";
        ASSERT_TRUE(run_in(changes, "zip -q " + options + " '" + save_zip.string() + "' GAME/*" + mods));
    }

    std::string reading_line() const {
        return "korvix: reading '" + game_zip.string() + "' with its save zip '" + save_zip.string() + "'\n";
    }

    fs::path home, saves, game_zip, save_zip, changes, seen;

private:
    std::vector<std::pair<std::string, std::string>> saved_env_;
};

// Amiga to DOS writes a new save zip: the job's files, and every other entry
// as it was, content and time. DOS to Amiga reads what the game sees. The
// game zip is never written.
TEST_F(dosbox_pure, every_job_reads_what_the_game_sees_and_writes_only_the_save_zip) {
    const struct {
        const char* word;
        const char* dos;  // the DOS path after the zip's name
    } cases[] = {{"ad", ""}, {"adl", "/game"}, {"da", ""}, {"dal", "/GAME"}};
    const file_bytes game_before = read_bytes(game_zip);
    const auto saved_before = saved_entries(save_zip, scratch);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        fresh_folders();
        make_amiga_folder(amiga, LEVELS);
        make_save_zip();
        const fs::path expected_amiga = root / "expected_amiga", expected_dos = root / "expected_dos";
        for (const fs::path& folder : {expected_amiga, expected_dos}) fs::remove_all(folder);
        fs::copy(amiga, expected_amiga);
        fs::copy(seen, expected_dos);
        const run_result expected = korvix({c.word, expected_amiga.string(), expected_dos.string()});

        const run_result run = korvix({c.word, amiga.string(), game_zip.string() + c.dos});

        EXPECT_EQ(run.status, expected.status);
        EXPECT_EQ(run.out, expected.out);
        EXPECT_PRED_FORMAT2(same_bytes, read_bytes(game_zip), game_before);
        if (c.word[0] == 'd') {
            EXPECT_EQ(run.err, reading_line() + expected.err);
            EXPECT_PRED_FORMAT2(same_files, take_snapshot(amiga), take_snapshot(expected_amiga));
            EXPECT_EQ(saved_entries(save_zip, scratch), saved_before);
            continue;
        }
        EXPECT_EQ(run.err, reading_line());
        auto saved = saved_entries(save_zip, scratch);
        EXPECT_EQ(saved["GAME/NOTES.TXT"], saved_before.at("GAME/NOTES.TXT"));
        const bool levels = c.word == std::string("adl");
        std::vector<std::string> written{"GAME/PLAYER.LST", "GAME/HALLFAME.LST"};
        if (levels) written.insert(written.end(), {"GAME/LEVEL.LST", "GAME/LEVELS.DAT"});
        for (const std::string& name : written) {
            EXPECT_EQ(saved[name].data, text_of(expected_dos / name.substr(5))) << name;
        }
        // The level set written stands in the save zip: the rename that
        // read the old one is gone, and with it the record.
        EXPECT_EQ(saved.count("FILEMODS.DBP"), levels ? 0u : 1u);
        if (!levels) {
            EXPECT_EQ(saved["FILEMODS.DBP"], saved_before.at("FILEMODS.DBP"));
        }
        EXPECT_EQ(saved.size(), written.size() + (levels ? 1 : 2));
        EXPECT_TRUE(no_temporary_files(saves));
    }
    if (const std::string missing = missing_readers({"lsar"}); !missing.empty()) GTEST_SKIP() << missing;
}

// A deletion hides the game zip's file until the file is in the save zip
// again, as DOSBox Pure reads it.
TEST_F(dosbox_pure, a_file_the_save_zip_marks_as_deleted_is_missing_until_it_is_back) {
    write_text(changes / "FILEMODS.DBP", "DELETE|GAME\\HALLFAME.LST\r\n");
    make_save_zip();
    const snapshot amiga_before = take_snapshot(amiga), saves_before = take_snapshot(saves);

    const run_result deleted = korvix({"da", amiga.string(), game_zip.string()});

    EXPECT_EQ(deleted.status, 1);
    EXPECT_EQ(deleted.err, reading_line() + "korvix: cannot open '" + (game_zip / "GAME" / "HALLFAME.LST").string() +
                               "': DOSBox Pure marks the file as deleted\n");
    EXPECT_PRED_FORMAT2(same_files, take_snapshot(amiga), amiga_before);
    EXPECT_PRED_FORMAT2(same_files, take_snapshot(saves), saves_before);

    write_bytes(changes / "GAME" / "HALLFAME.LST", read_bytes(seen / "HALLFAME.LST"));
    make_save_zip();
    EXPECT_EQ(korvix({"da", amiga.string(), game_zip.string()}).status, 0);
}

// A dry run writes nothing and tells what it would; --backup keeps the old
// save zip, the game zip being never written.
TEST_F(dosbox_pure, a_dry_run_and_a_backup_of_the_save_zip) {
    const snapshot saves_before = take_snapshot(saves);
    const std::string player = (save_zip / "GAME" / "PLAYER.LST").string();
    const run_result dry = korvix({"-n", "ad", amiga.string(), game_zip.string()});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.err, reading_line() + "korvix: would replace '" + player + "', 2560 bytes\nkorvix: would create '" +
                           (save_zip / "GAME" / "HALLFAME.LST").string() + "', 36 bytes\n");
    EXPECT_PRED_FORMAT2(same_files, take_snapshot(saves), saves_before);

    const run_result kept = korvix({"-b", "adl", amiga.string(), game_zip.string()});

    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.err, reading_line());
    EXPECT_EQ(read_text(saves / "Game.pure.zip~"), saves_before.at("Game.pure.zip")) << "the zip as it was before the run";
    EXPECT_EQ(names_in(saves), (std::vector<std::string>{"Game.pure.zip", "Game.pure.zip~"}));
}

// Where the save zip goes when the game never saved, or is named.
TEST_F(dosbox_pure, the_save_zip_is_found_made_or_named) {
    const struct {
        const char* shows;
        std::function<void(const fs::path& root, const fs::path& saves)> arrange;
        std::vector<std::string> args;  // {Z} stands for the game zip, {R} for the root
        const char* written;            // the save zip the run writes, under the root
        std::string err;
    } cases[] = {
        // Told once, though both jobs write it.
        {"none yet: made in the saves folder", [](const fs::path&, const fs::path& saves) { fs::remove(saves / "Game.pure.zip"); },
         {"adl", "{Z}"}, "home/.config/retroarch/saves/Game.pure.zip",
         "korvix: made the save zip '{R}/home/.config/retroarch/saves/Game.pure.zip' in RetroArch's saves folder\n"},
        {"a .dosz: the save is named after the content",
         [](const fs::path& root, const fs::path& saves) {
             fs::remove(saves / "Game.pure.zip");
             fs::rename(root / "Game.zip", root / "Game.dosz");
         },
         {"ad", "{R}/Game.dosz"}, "home/.config/retroarch/saves/Game.pure.zip",
         "korvix: made the save zip '{R}/home/.config/retroarch/saves/Game.pure.zip' in RetroArch's saves folder\n"},
        {"the older .sav, written back under its name",
         [](const fs::path&, const fs::path& saves) { fs::rename(saves / "Game.pure.zip", saves / "Game.sav"); },
         {"ad", "{Z}"}, "home/.config/retroarch/saves/Game.sav",
         "korvix: reading '{Z}' with its save zip '{R}/home/.config/retroarch/saves/Game.sav'\n"},
        {"named, not there yet", [](const fs::path&, const fs::path&) {}, {"ad", "{Z}", "--dos-overlay", "{R}/mine.zip"},
         "mine.zip", "korvix: made the save zip '{R}/mine.zip'\n"},
        // Last: the setting stays for the cases after it.
        {"saves sorted by core: made in DOSBox Pure's folder",
         [](const fs::path&, const fs::path& saves) {
             for (const char* old : {"Game.pure.zip", "Game.sav"}) fs::remove(saves / old);
             fs::create_directory(saves / "DOSBox-pure");
             const std::string setting = "sort_savefiles_enable = \"true\"\n";
             write_bytes(saves.parent_path() / "retroarch.cfg", file_bytes(setting.begin(), setting.end()));
         },
         {"ad", "{Z}"}, "home/.config/retroarch/saves/DOSBox-pure/Game.pure.zip",
         "korvix: made the save zip '{R}/home/.config/retroarch/saves/DOSBox-pure/Game.pure.zip' in RetroArch's "
         "saves folder\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        make_save_zip();
        fs::remove_all(root / "mine.zip");
        if (!fs::exists(game_zip)) fs::rename(root / "Game.dosz", game_zip);
        c.arrange(root, saves);
        const snapshot saves_before = take_snapshot(saves);
        std::vector<std::string> args{c.args[0], amiga.string()};
        for (std::size_t i = 1; i < c.args.size(); ++i) {
            std::string arg = c.args[i] == "{Z}" ? game_zip.string() : c.args[i];
            if (arg.starts_with("{R}")) arg = root.string() + arg.substr(3);
            args.push_back(arg);
        }
        std::string err = c.err;
        for (std::size_t at; (at = err.find("{Z}")) != std::string::npos;) err.replace(at, 3, game_zip.string());
        for (std::size_t at; (at = err.find("{R}")) != std::string::npos;) err.replace(at, 3, root.string());
        // A dry run tells first, in the same words, the save zip it would make.
        std::vector<std::string> dry_args{"-n"};
        dry_args.insert(dry_args.end(), args.begin(), args.end());
        const snapshot root_before = take_snapshot(root);
        const run_result dry = korvix(dry_args);
        EXPECT_EQ(dry.status, 0);
        const std::string would =
            err.starts_with("korvix: made ") ? "korvix: would make " + err.substr(13) : err;
        EXPECT_EQ(dry.err.substr(0, would.size()), would);
        EXPECT_NE(dry.err.find("korvix: would "), std::string::npos) << dry.err;
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(root), root_before);
        const run_result run = korvix(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, err);
        const auto saved = saved_entries(root / c.written, scratch);
        EXPECT_EQ(saved.count("GAME/PLAYER.LST"), 1u);
        if (!std::string(c.written).starts_with("home/")) {
            EXPECT_PRED_FORMAT2(same_files, take_snapshot(saves), saves_before);
        }
    }
    if (const std::string missing = missing_readers({"lsar"}); !missing.empty()) GTEST_SKIP() << missing;
}

// A save zip korvix cannot read whole, or may not replace, is refused by
// name with the reason; every file stays as it was.
TEST_F(dosbox_pure, a_save_zip_that_cannot_be_rewritten_is_refused) {
    const std::string zip = save_zip.string();
    const failure_case cases[] = {
        {"encrypted", "ad", [&](const fs::path&, const fs::path&) { make_save_zip("-P secret"); },
         "korvix: '" + zip + "' member 'FILEMODS.DBP' is refused: it is encrypted\n"},
        {"cut short", "ad",
         [&](const fs::path&, const fs::path&) {
             file_bytes data = read_bytes(save_zip);
             data.resize(data.size() / 2);
             write_bytes(save_zip, data);
         },
         "korvix: '" + zip + "' is damaged after member 'GAME/PLAYER.LST': "},
        {"read-only", "ad",
         [&](const fs::path&, const fs::path&) {
             fs::permissions(save_zip, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         reading_line() + "korvix: cannot replace '" + zip + "': the file is read-only\n"},
        {"no saves folder to make one in", "ad", [&](const fs::path&, const fs::path&) { fs::remove_all(saves); },
         "korvix: cannot write into '" + game_zip.string() +
             "': DOSBox Pure keeps a game zip's changes in RetroArch's saves folder, and there is none; name the save "
             "zip to write with --dos-overlay\n"},
        {"encrypted, without a record of changes", "ad",
         [&](const fs::path&, const fs::path&) {
             fs::remove(changes / "FILEMODS.DBP");
             make_save_zip("-P secret");
         },
         reading_line() + "korvix: '" + zip + "' member 'GAME/NOTES.TXT' is refused: it is encrypted\n"},
        {"one in the saves folder and one in its core's folder", "ad",
         [&](const fs::path&, const fs::path&) {
             fs::create_directories(saves / "DOSBox-pure");
             fs::copy_file(save_zip, saves / "DOSBox-pure" / "Game.pure.zip");
         },
         "korvix: '" + game_zip.string() + "' has save zips in several of RetroArch's saves folders: '" + zip + "', '" +
             (saves / "DOSBox-pure" / "Game.pure.zip").string() + "'; name the one to use with --dos-overlay\n"},
    };
    const file_bytes game_before = read_bytes(game_zip);
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.shows);
        fs::create_directories(saves);
        make_save_zip();
        fs::permissions(save_zip, fs::perms::owner_read | fs::perms::owner_write);
        c.arrange(amiga, dos);
        const snapshot saves_before = take_snapshot(saves), amiga_before = take_snapshot(amiga);

        const run_result run = korvix({c.word, amiga.string(), game_zip.string()});

        EXPECT_EQ(run.status, 1);
        // libarchive's own words end the line of a damaged zip.
        if (c.err.ends_with(": ")) {
            EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
        } else {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(saves), saves_before);
        EXPECT_PRED_FORMAT2(same_files, take_snapshot(amiga), amiga_before);
        EXPECT_PRED_FORMAT2(same_bytes, read_bytes(game_zip), game_before);
    }
}

}  // namespace
