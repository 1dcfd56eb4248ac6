// WHDLoad installs through the built korvix: an install archive (or an
// unpacked install) with the save folder each emulator keeps for it, laid
// out as the emulators lay it out under a temporary home folder. Each job is
// compared with the same job on a plain folder holding what the game sees:
// the install's files with the save folder's over them.
#include <cstdlib>

#include "archive/install_archive.h"
#include "archive_builder.h"
#include "floppy/extended_adf.h"
#include "floppy/gzip.h"
#include "floppy/track_merge.h"
#include "folders.h"
#include "image_builder.h"
#include "overlay_builder.h"

using namespace korvix;
using namespace korvix::test;
namespace ib = korvix::image_builder;

namespace {

constexpr std::size_t LEVELS = 4;

void write_text(const fs::path& file, const std::string& text) { write_bytes(file, file_bytes(text.begin(), text.end())); }

// The install as an archive holds it: the slave at the top of the install
// folder, the game's files in its data folder.
std::vector<lha_member> install_members(const fs::path& data, const std::string& top = "Zeza") {
    std::vector<lha_member> members{{top + "/" + top + ".slave", patterned(500, 7)},
                                    {top + "/" + top + ".info", patterned(300, 8)}};
    for (const auto& [name, content] : take_snapshot(data)) {
        members.push_back({top + "/data/" + name, file_bytes(content.begin(), content.end())});
    }
    return members;
}

// Archives need libarchive, which this build may lack (as the Windows one
// does); such a build refuses them by name, as the last test shows.
#define KORVIX_NEEDS_ARCHIVES()                                                          \
    do {                                                                                 \
        if (!archive::can_read_archives()) GTEST_SKIP() << "built without libarchive";  \
    } while (0)

class whdload : public e2e {
protected:
    void SetUp() override {
        e2e::SetUp();
        if (testing_windows_build()) GTEST_SKIP() << "the Windows build reads no archives";
        for (const char* name : {"HOME", "AMIBERRY_HOME_DIR", "WHDBOOT_SAVE_DATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                 "FS_UAE_BASE_DIR"}) {
            if (const char* value = getenv(name)) saved_.emplace_back(name, value);
            unsetenv(name);
        }
        home = root / "home";
        fs::create_directory(home);
        setenv("HOME", home.c_str(), 1);
        // The game's files as the install ships them, and as the game
        // changed them since: the player file and the second level.
        installed = root / "installed";
        fs::create_directory(installed);
        make_amiga_folder(installed, LEVELS);
        saved = read_bytes(EXAMPLE);
        saved[10] ^= 0x01;
        saved_level = patterned(AMIGA_LEVEL_FILE_SIZE, 99);
        archive = root / "Zeza.lha";
        write_bytes(archive, stored_lha(install_members(installed)));
        expected = root / "expected";
        fs::create_directory(expected);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
        e2e::TearDown();
    }

    // The save folder as the game leaves it after it saved once.
    void save_into(const fs::path& folder) {
        fs::create_directories(folder);
        write_bytes(folder / "ZEZA_03", saved);
        write_bytes(folder / level_file(2), saved_level);
    }

    // The folder the game sees: the install with the save folder over it.
    void expect_as_seen(const fs::path& save_folder) {
        fs::remove_all(expected);
        fs::copy(installed, expected);
        for (const auto& entry : fs::directory_iterator(save_folder)) {
            fs::copy_file(entry.path(), expected / entry.path().filename(), fs::copy_options::overwrite_existing);
        }
    }

    // The same job on the plain folder: its stdout, and the files it leaves
    // in other_dos (or in the expected folder itself, for a DOS to Amiga job).
    run_result expected_run(const std::string& word, const fs::path& other_dos) {
        fs::create_directories(other_dos);
        return korvix({word, expected.string(), other_dos.string()});
    }

    fs::path home, installed, archive, expected;
    file_bytes saved, saved_level;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

struct layout_case {
    const char* emulator;
    std::function<fs::path(const fs::path& home, const fs::path& root)> arrange;  // makes the layout, gives the save folder
};

const layout_case LAYOUTS[] = {
    {"Amiberry 8", [](const fs::path& home, const fs::path&) {
         return home / "Amiberry" / "WHDBoot" / "save-data" / "Savegames" / "Zeza";
     }},
    {"Amiberry 8 with its home moved", [](const fs::path&, const fs::path& root) {
         setenv("AMIBERRY_HOME_DIR", (root / "amihome").c_str(), 1);
         return root / "amihome" / "WHDBoot" / "save-data" / "Savegames" / "Zeza";
     }},
    {"Amiberry with its save data moved", [](const fs::path&, const fs::path& root) {
         setenv("WHDBOOT_SAVE_DATA", (root / "saves").c_str(), 1);
         return root / "saves" / "Savegames" / "Zeza";
     }},
    {"Amiberry 7, the folder in upper case", [](const fs::path& home, const fs::path&) {
         return home / ".local" / "share" / "amiberry" / "whdboot" / "save-data" / "Savegames" / "ZEZA";
     }},
    {"Amiberry with its data folder spelt as Amiberry 8's", [](const fs::path& home, const fs::path&) {
         return home / ".local" / "share" / "amiberry" / "WHDBoot" / "save-data" / "Savegames" / "Zeza";
     }},
    {"Amiberry 5", [](const fs::path& home, const fs::path&) {
         return home / "amiberry" / "whdboot" / "save-data" / "Savegames" / "Zeza";
     }},
    {"RetroArch", [](const fs::path& home, const fs::path&) {
         return home / ".config" / "retroarch" / "saves" / "WHDSaves" / "Zeza";
     }},
    {"RetroArch with its saves folder set", [](const fs::path& home, const fs::path& root) {
         fs::create_directories(home / ".config" / "retroarch");
         write_text(home / ".config" / "retroarch" / "retroarch.cfg",
                    "video_driver = \"gl\"\nsavefile_directory = \"" + (root / "ra-saves").string() + "\"\n");
         return root / "ra-saves" / "WHDSaves" / "Zeza";
     }},
    // RetroArch reads "default" as its own saves folder and passes over a
    // folder that is not there, keeping its own.
    {"RetroArch with its saves folder set to \"default\"", [](const fs::path& home, const fs::path&) {
         fs::create_directories(home / ".config" / "retroarch");
         write_text(home / ".config" / "retroarch" / "retroarch.cfg", "savefile_directory = \"default\"\n");
         return home / ".config" / "retroarch" / "saves" / "WHDSaves" / "Zeza";
     }},
    {"RetroArch with its saves folder set to one that is not there", [](const fs::path& home, const fs::path& root) {
         fs::create_directories(home / ".config" / "retroarch");
         write_text(home / ".config" / "retroarch" / "retroarch.cfg",
                    "savefile_directory = \"" + (root / "gone").string() + "\"\n");
         return home / ".config" / "retroarch" / "saves" / "WHDSaves" / "Zeza";
     }},
    {"FS-UAE Launcher, under the file's path on the drive", [](const fs::path& home, const fs::path&) {
         return home / "Documents" / "FS-UAE" / "Save States" / "Zeza v1.0" / "DH0" / "Zeza" / "data";
     }},
};

TEST_F(whdload, the_save_folder_wins_over_the_archive) {
    KORVIX_NEEDS_ARCHIVES();
    for (const layout_case& c : LAYOUTS) {
        SCOPED_TRACE(c.emulator);
        fresh_folders();
        fs::remove_all(home);
        fs::create_directory(home);
        unsetenv("AMIBERRY_HOME_DIR");
        unsetenv("WHDBOOT_SAVE_DATA");
        const fs::path save_folder = c.arrange(home, root);
        save_into(save_folder);
        expect_as_seen(save_folder);
        const file_bytes archive_before = read_bytes(archive);

        const run_result got = korvix({"adl", archive.string(), dos.string()});
        const run_result want = expected_run("adl", root / "want");
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, "korvix: reading '" + archive.string() + "' with its save folder '" + save_folder.string() +
                               "'\n");
        EXPECT_TRUE(take_snapshot(dos) == take_snapshot(root / "want"));
        EXPECT_EQ(read_bytes(archive), archive_before);
        fs::remove_all(root / "want");
    }
}

// A DOS to Amiga job writes the save folder as a folder job writes the
// folder, and leaves the archive alone; a dry run leaves everything alone.
TEST_F(whdload, a_job_writes_into_the_save_folder) {
    KORVIX_NEEDS_ARCHIVES();
    const fs::path save_folder = home / "Amiberry" / "WHDBoot" / "save-data" / "Savegames" / "Zeza";
    save_into(save_folder);
    make_dos_folder(dos, LEVELS + 1);
    const file_bytes archive_before = read_bytes(archive);

    const snapshot before = take_snapshot(save_folder);
    const run_result dry = korvix({"-n", "dal", archive.string(), dos.string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(take_snapshot(save_folder) == before) << "the dry run wrote";

    const run_result got = korvix({"dal", archive.string(), dos.string()});
    fs::remove_all(expected);
    fs::copy(installed, expected);
    write_bytes(expected / "ZEZA_03", saved);
    write_bytes(expected / level_file(2), saved_level);
    const run_result want = korvix({"dal", expected.string(), dos.string()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, "korvix: reading '" + archive.string() + "' with its save folder '" + save_folder.string() + "'\n");
    EXPECT_EQ(read_bytes(archive), archive_before);
    // Every file the job wrote is in the save folder as in the plain folder;
    // the install's other files are not copied there.
    snapshot written = take_snapshot(save_folder);
    const snapshot plain = take_snapshot(expected);
    for (const auto& [name, content] : written) {
        ASSERT_TRUE(plain.contains(name)) << name;
        EXPECT_EQ(content, plain.at(name)) << name;
    }
    for (const char* name : {"ZEZA_02", "ZEZA_03", "ZEZA_10", "ZEZA_14"}) EXPECT_TRUE(written.contains(name)) << name;
}

// Before the game ever saved, a writing job makes the install's folder in
// the one save location there is, and says so once; with none or several
// it is refused, naming them, while reading takes the archive alone.
TEST_F(whdload, a_game_that_never_saved) {
    KORVIX_NEEDS_ARCHIVES();
    make_dos_folder(dos, LEVELS);
    const fs::path amiberry = home / "Amiberry" / "WHDBoot" / "save-data" / "Savegames";
    const fs::path retroarch = home / ".config" / "retroarch" / "saves" / "WHDSaves";

    fs::create_directory(root / "out");
    const run_result read = korvix({"ad", archive.string(), (root / "out").string()});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.err, "");

    const snapshot before = take_snapshot(root);
    const run_result nowhere = korvix({"dal", archive.string(), dos.string()});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err, "korvix: cannot write into '" + archive.string() +
                               "': the game has never saved, and no emulator's save location exists to make its save "
                               "folder in; or name the save folder with --overlay\n");
    EXPECT_TRUE(take_snapshot(root) == before);

    fs::create_directories(amiberry);
    fs::create_directories(retroarch);
    const run_result several = korvix({"da", archive.string(), dos.string()});
    EXPECT_EQ(several.status, 1);
    EXPECT_EQ(several.err, "korvix: cannot write into '" + archive.string() +
                               "': the game has never saved, and several emulators' save locations exist: '" +
                               amiberry.string() + "' (Amiberry 8), '" + retroarch.string() +
                               "' (RetroArch); korvix would make the save folder '" + (amiberry / "Zeza").string() +
                               "' in Amiberry 8's: name it with --overlay\n");
    EXPECT_TRUE(take_snapshot(amiberry).empty() && take_snapshot(retroarch).empty());

    fs::remove_all(retroarch);
    const run_result dry = korvix({"-n", "dal", archive.string(), dos.string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    const std::string would_make =
        "korvix: would make the save folder '" + (amiberry / "Zeza").string() + "' in Amiberry 8's save location\n";
    EXPECT_EQ(dry.err.rfind(would_make, 0), 0u) << dry.err;
    EXPECT_EQ(dry.err.find("would make", would_make.size()), std::string::npos) << "told twice: " << dry.err;
    EXPECT_NE(dry.err.find("would create '" + (amiberry / "Zeza" / "ZEZA_02").string() + "'"), std::string::npos);
    EXPECT_TRUE(take_snapshot(amiberry).empty()) << "the dry run made the folder";
    const run_result made = korvix({"dal", archive.string(), dos.string()});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "korvix: made the save folder '" + (amiberry / "Zeza").string() +
                            "' in Amiberry 8's save location\n");
    fs::remove_all(expected);
    fs::copy(installed, expected);
    const run_result want = korvix({"dal", expected.string(), dos.string()});
    EXPECT_EQ(made.out, want.out);
    for (const auto& [name, content] : take_snapshot(amiberry / "Zeza")) {
        EXPECT_EQ(content, read_text(expected / name)) << name;
    }
    EXPECT_EQ(names_in(amiberry / "Zeza").size(), 2 + LEVELS);
}

TEST_F(whdload, several_save_folders_are_refused) {
    KORVIX_NEEDS_ARCHIVES();
    const fs::path amiberry = home / "Amiberry" / "WHDBoot" / "save-data" / "Savegames" / "Zeza";
    const fs::path retroarch = home / ".config" / "retroarch" / "saves" / "WHDSaves" / "Zeza";
    save_into(amiberry);
    save_into(retroarch);
    const run_result run = korvix({"ad", archive.string(), dos.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "korvix: '" + archive.string() + "' has save folders in several emulators' save locations: '" +
                           amiberry.string() + "' (Amiberry 8), '" + retroarch.string() +
                           "' (RetroArch); name the one to use with --overlay\n");
    EXPECT_EQ(names_in(dos), std::vector<std::string>{});

    // Either one named, or the archive alone.
    const run_result named = korvix({"--overlay", retroarch.string(), "ad", archive.string(), dos.string()});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.err, "korvix: reading '" + archive.string() + "' with its save folder '" + retroarch.string() + "'\n");
    fs::create_directory(root / "alone");
    fs::create_directory(root / "plain");
    const run_result alone = korvix({"--no-overlay", "ad", archive.string(), (root / "alone").string()});
    const run_result plain = korvix({"ad", installed.string(), (root / "plain").string()});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.err, "");
    EXPECT_EQ(alone.out, plain.out);
    const snapshot before = take_snapshot(home);
    const run_result write_alone = korvix({"--no-overlay", "da", archive.string(), dos.string()});
    EXPECT_EQ(write_alone.status, 1);
    EXPECT_EQ(write_alone.err, "korvix: cannot write '" + archive.string() +
                                   "/Zeza/data/ZEZA_03': korvix never writes into an install archive; drop "
                                   "--no-overlay to write into its save folder, or name the save folder with "
                                   "--overlay instead\n");
    EXPECT_TRUE(take_snapshot(home) == before);
}

// FS-UAE Launcher marks a file the game deleted with a file holding one of
// its two markers and nothing else: the base's copy is gone, and the level
// set ends before it, as on a folder without it. The launcher's state
// folder is Save States/<configuration>, or an older launcher's
// Save States/<letter>/<configuration>.
TEST_F(whdload, a_file_marked_deleted_is_gone) {
    KORVIX_NEEDS_ARCHIVES();
    const fs::path states = home / "Documents" / "FS-UAE" / "Save States";
    const struct {
        const char* shows;
        fs::path configuration;
        std::string marker;
    } cases[] = {
        {"the launcher's marker", states / "Zeza", "Signature: 38c7347ea2d8d1383521910279bd015f (Deleted)\n"},
        {"the 3.x marker, in a letter folder", states / "Z" / "Zeza", "FILE_IS_DELETED"},
    };
    fs::remove_all(expected);
    fs::copy(installed, expected);
    write_bytes(expected / "ZEZA_03", saved);
    write_bytes(expected / level_file(2), saved_level);
    fs::remove(expected / level_file(3));
    const run_result want = expected_run("adl", root / "want");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        fs::remove_all(states);
        fs::remove_all(dos);
        fs::create_directory(dos);
        const fs::path drive = c.configuration / "DH0" / "Zeza" / "data";
        save_into(drive);
        write_text(drive / level_file(3), c.marker);
        const run_result got = korvix({"adl", archive.string(), dos.string()});
        EXPECT_EQ(got.status, want.status) << got.err;
        EXPECT_EQ(got.out, want.out);
        EXPECT_TRUE(take_snapshot(dos) == take_snapshot(root / "want"));
    }

    // A marker with a line break more is a file of the game's, as the
    // launcher lays it over the original.
    fs::remove_all(states);
    const fs::path drive = states / "Zeza" / "DH0" / "Zeza" / "data";
    save_into(drive);
    write_text(drive / level_file(3), "FILE_IS_DELETED\n");
    const run_result near = korvix({"adl", archive.string(), dos.string()});
    EXPECT_EQ(near.status, 1);
    EXPECT_NE(near.err.find("'" + (drive / level_file(3)).string() + "' is too short"), std::string::npos) << near.err;
}

// The folder inside the archive is named as for a disk image and matched as
// the Amiga matches names; without one, the one folder holding the game.
TEST_F(whdload, the_folder_inside_the_archive) {
    KORVIX_NEEDS_ARCHIVES();
    fs::create_directory(root / "want");
    const run_result want = korvix({"ad", installed.string(), (root / "want").string()});

    const run_result named = korvix({"ad", (archive / "zeza" / "DATA").string(), dos.string()});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, want.out);

    const run_result missing = korvix({"ad", (archive / "Zeza" / "saves").string(), dos.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "korvix: '" + archive.string() + "/Zeza' has no folder 'saves'\n");
    const run_result file = korvix({"ad", (archive / "Zeza" / "data" / "zeza_03").string(), dos.string()});
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, "korvix: '" + archive.string() + "/Zeza/data/ZEZA_03' is a file, not a folder\n");

    std::vector<lha_member> two = install_members(installed);
    for (lha_member& m : install_members(installed, "Zeza2")) two.push_back(std::move(m));
    write_bytes(archive, stored_lha(two));
    const run_result several = korvix({"ad", archive.string(), dos.string()});
    EXPECT_EQ(several.status, 1);
    EXPECT_EQ(several.err, "korvix: '" + archive.string() + "' holds the game in several folders: '" + archive.string() +
                               "/Zeza/data', '" + archive.string() + "/Zeza2/data'; name the one to use after the "
                               "archive's name\n");
}

// A ZIP and LHA archives with compressed members, made by the archivers.
TEST_F(whdload, archives_made_by_the_archivers) {
    KORVIX_NEEDS_ARCHIVES();
    const fs::path tree = root / "tree";
    fs::create_directories(tree / "Zeza");
    fs::copy(installed, tree / "Zeza" / "data");
    write_bytes(tree / "Zeza" / "Zeza.slave", patterned(500, 7));
    std::vector<std::pair<std::string, fs::path>> made;
    if (have_archiver("zip") && run_in(tree, "zip -qr ../Zeza.zip Zeza")) made.emplace_back("zip", root / "Zeza.zip");
    if (have_archiver("jlha") && run_in(tree, "jlha ao5 ../Zeza5.lha Zeza/Zeza.slave Zeza/data/*")) {
        made.emplace_back("jlha -lh5-", root / "Zeza5.lha");
    }
    if (made.empty()) GTEST_SKIP() << "neither zip nor jlha is installed";
    const fs::path save_folder = home / ".config" / "retroarch" / "saves" / "WHDSaves" / "Zeza";
    save_into(save_folder);
    expect_as_seen(save_folder);
    const run_result want = expected_run("adl", root / "want");
    for (const auto& [shows, path] : made) {
        SCOPED_TRACE(shows);
        fresh_folders();
        const run_result got = korvix({"adl", path.string(), dos.string()});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, want.out);
        EXPECT_TRUE(take_snapshot(dos) == take_snapshot(root / "want"));
    }
}

// RetroArch's core gives WHDLoad no SaveDir, so WHDLoad names the install's
// folder in WHDSaves after the slave's ws_name: that folder is read, in the
// folder or in WHDSaves.hdf. korvix cannot tell how WHDLoad spells a name it
// derives, so it makes no such folder for a game that never saved.
TEST_F(whdload, retroarch_names_the_save_folder_after_the_slave) {
    KORVIX_NEEDS_ARCHIVES();
    std::vector<lha_member> members = install_members(installed);
    members.front().data = whdload_slave("Zeza Deluxe");
    write_bytes(archive, stored_lha(members));
    const fs::path saves = home / ".config" / "retroarch" / "saves";
    fs::create_directories(saves / "WHDSaves");
    make_dos_folder(dos, 1);
    const run_result unsaved = korvix({"da", archive.string(), dos.string()});
    EXPECT_EQ(unsaved.status, 1);
    EXPECT_EQ(unsaved.err, "korvix: cannot write into '" + archive.string() +
                               "': the game has never saved, and korvix makes no save folder in '" +
                               (saves / "WHDSaves").string() +
                               "' (RetroArch): save once in the emulator first; or name the save folder with "
                               "--overlay\n");
    EXPECT_TRUE(take_snapshot(saves / "WHDSaves").empty());

    fs::remove_all(expected);
    fs::copy(installed, expected);
    write_bytes(expected / "ZEZA_03", saved);
    const run_result want = expected_run("ad", root / "want");
    ib::image image(ib::FFS, 4000, "WHDSaves");
    image.add_file(image.add_folder(image.root(), "Zeza Deluxe"), "ZEZA_03", saved);
    const struct {
        const char* shows;
        fs::path folder;
        std::function<void()> arrange;
    } cases[] = {
        {"the folder", saves / "WHDSaves" / "Zeza Deluxe", [&] {
             fs::create_directories(saves / "WHDSaves" / "Zeza Deluxe");
             write_bytes(saves / "WHDSaves" / "Zeza Deluxe" / "ZEZA_03", saved);
         }},
        {"the image", saves / "WHDSaves.hdf" / "Zeza Deluxe", [&] {
             fs::remove_all(saves / "WHDSaves");
             write_bytes(saves / "WHDSaves.hdf", image.bytes());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        c.arrange();
        fs::remove_all(dos);
        fs::create_directory(dos);
        const run_result found = korvix({"ad", archive.string(), dos.string()});
        EXPECT_EQ(found.status, 0) << found.err;
        EXPECT_EQ(found.out, want.out);
        EXPECT_EQ(found.err, "korvix: reading '" + archive.string() + "' with its save folder '" + c.folder.string() +
                                 "'\n");
    }
}

// A save folder inside a hard-disk image: RetroArch's WHDSaves.hdf, found
// or named, written through the image's commit.
TEST_F(whdload, a_save_folder_inside_a_hard_disk_image) {
    KORVIX_NEEDS_ARCHIVES();
    const fs::path hdf = home / ".config" / "retroarch" / "saves" / "WHDSaves.hdf";
    fs::create_directories(hdf.parent_path());
    // An image without the install's folder holds no save of it, and korvix
    // makes none in it: the emulator does when the game first saves.
    write_bytes(hdf, ib::image(ib::FFS, 4000, "WHDSaves").bytes());
    make_dos_folder(dos, 1);
    const run_result unsaved = korvix({"da", archive.string(), dos.string()});
    EXPECT_EQ(unsaved.status, 1);
    EXPECT_EQ(unsaved.err, "korvix: cannot write into '" + archive.string() +
                               "': the game has never saved, and korvix makes no save folder in '" + hdf.string() +
                               "' (RetroArch): save once in the emulator first; or name the save folder with "
                               "--overlay\n");
    // Named, it is not made either, and the image is left as it was.
    const file_bytes empty_image = read_bytes(hdf);
    const run_result named = korvix({"--overlay", (hdf / "Zeza").string(), "da", archive.string(), dos.string()});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "korvix: cannot find folder '" + (hdf / "Zeza").string() +
                             "' on the disk; save once in the emulator first, or name with --overlay a folder the "
                             "image holds\n");
    EXPECT_EQ(read_bytes(hdf), empty_image);
    fs::remove_all(dos);
    fs::create_directory(dos);
    const fs::path amiberry = home / "Amiberry" / "WHDBoot" / "save-data" / "Savegames" / "Zeza";
    save_into(amiberry);
    const run_result elsewhere = korvix({"ad", archive.string(), dos.string()});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    EXPECT_EQ(elsewhere.err, "korvix: reading '" + archive.string() + "' with its save folder '" + amiberry.string() +
                                 "'\n");
    fs::remove_all(home / "Amiberry");
    fs::remove_all(dos);
    fs::create_directory(dos);

    ib::image saves(ib::FFS, 4000, "WHDSaves");
    const std::uint32_t folder = saves.add_folder(saves.root(), "Zeza");
    saves.add_file(folder, "ZEZA_03", saved);
    write_bytes(hdf, saves.bytes());

    fs::remove_all(expected);
    fs::copy(installed, expected);
    write_bytes(expected / "ZEZA_03", saved);
    const run_result want = expected_run("ad", root / "want");
    const run_result found = korvix({"ad", archive.string(), dos.string()});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, want.out);
    EXPECT_EQ(found.err, "korvix: reading '" + archive.string() + "' with its save folder '" + (hdf / "Zeza").string() +
                             "'\n");

    // Written through the image, and read back from it.
    fs::remove_all(dos);
    fs::create_directory(dos);
    make_dos_folder(dos, 1);
    const file_bytes archive_before = read_bytes(archive);
    const run_result written = korvix({"--overlay", (hdf / "Zeza").string(), "da", archive.string(), dos.string()});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(read_bytes(archive), archive_before);
    ASSERT_EQ(korvix({"da", expected.string(), dos.string()}).status, 0);
    for (const fs::path& from : {hdf / "Zeza", expected}) {
        const fs::path back = root / ("back-" + from.filename().string());
        fs::create_directory(back);
        const run_result round = korvix({"ad", from.string(), back.string()});
        EXPECT_EQ(round.status, 0) << round.err;
    }
    EXPECT_TRUE(take_snapshot(root / "back-Zeza") == take_snapshot(root / "back-expected"));
}

// A save folder named one level too high holds the install's own: the
// files written there would lie where the game never looks.
TEST_F(whdload, a_save_folder_named_above_the_installs_own_is_refused) {
    KORVIX_NEEDS_ARCHIVES();
    const fs::path savegames = home / "Amiberry" / "WHDBoot" / "save-data" / "Savegames";
    const fs::path dh0 = home / "Documents" / "FS-UAE" / "Save States" / "Zeza" / "DH0";
    const struct {
        fs::path named, own;
    } cases[] = {{savegames, savegames / "Zeza"}, {dh0, dh0 / "Zeza" / "data"}, {dh0 / "Zeza", dh0 / "Zeza" / "data"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named.string());
        fs::remove_all(home);
        save_into(c.own);
        make_dos_folder(dos, 1);
        const snapshot before = take_snapshot(c.named);
        const run_result run = korvix({"--overlay", c.named.string(), "da", archive.string(), dos.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "korvix: the save folder '" + c.named.string() + "' holds the install's own save folder '" +
                               c.own.string() + "': name that one with --overlay\n");
        EXPECT_TRUE(take_snapshot(c.named) == before);
        EXPECT_EQ(korvix({"--overlay", c.own.string(), "da", archive.string(), dos.string()}).status, 0);
    }

    // The top of RetroArch's WHDSaves.hdf, looked into through the image.
    ib::image saves(ib::FFS, 4000, "WHDSaves");
    saves.add_file(saves.add_folder(saves.root(), "Zeza"), "ZEZA_03", saved);
    const fs::path hdf = root / "WHDSaves.hdf";
    write_bytes(hdf, saves.bytes());
    const file_bytes image_before = read_bytes(hdf);
    const run_result top = korvix({"--overlay", hdf.string(), "da", archive.string(), dos.string()});
    EXPECT_EQ(top.status, 1);
    EXPECT_EQ(top.err, "korvix: the save folder '" + hdf.string() + "' holds the install's own save folder '" +
                           (hdf / "Zeza").string() + "': name that one with --overlay\n");
    EXPECT_EQ(read_bytes(hdf), image_before);
}

// An unpacked install with the save folder named: read over it, written
// into the save folder, the install left as it was.
TEST_F(whdload, an_unpacked_install_with_its_save_folder) {
    const fs::path save_folder = root / "saves" / "Zeza";
    save_into(save_folder);
    expect_as_seen(save_folder);
    const snapshot install_before = take_snapshot(installed);
    const run_result want = expected_run("adl", root / "want");
    const run_result got = korvix({"--overlay", save_folder.string(), "adl", installed.string(), dos.string()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, "korvix: reading '" + installed.string() + "' with its save folder '" + save_folder.string() + "'\n");
    EXPECT_TRUE(take_snapshot(dos) == take_snapshot(root / "want"));

    const run_result back = korvix({"--overlay", save_folder.string(), "da", installed.string(), dos.string()});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(take_snapshot(installed) == install_before) << "the install was written";
    EXPECT_EQ(names_in(save_folder), (std::vector<std::string>{"ZEZA_03", level_file(2)}));

    // A save folder named that is not there, mistyped say, is told: the
    // install's own files are read, which may be older than the player's.
    const fs::path typo = root / "saves" / "Zeca";
    fs::create_directory(root / "alone");
    const run_result alone = korvix({"--overlay", typo.string(), "ad", installed.string(), (root / "alone").string()});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.err, "korvix: the save folder '" + typo.string() + "' does not exist: reading '" +
                             installed.string() + "' alone; a job that writes makes it\n");
    EXPECT_FALSE(fs::exists(typo));

    // korvix makes the named folder only: in a folder that is missing too,
    // the dry run fails as the real run does.
    const fs::path deeper = root / "nowhere" / "Zeza";
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "real run");
        std::vector<std::string> args{"--overlay", deeper.string(), "da", installed.string(), dos.string()};
        if (dry) args.insert(args.begin(), "-n");
        const run_result refused = korvix(args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "korvix: the save folder '" + deeper.string() + "' does not exist: reading '" +
                                   installed.string() + "' alone; a job that writes makes it\nkorvix: cannot make the "
                                   "save folder '" + deeper.string() + "': the folder '" + deeper.parent_path().string() +
                                   "' that it goes in does not exist\n");
        EXPECT_EQ(refused.out, "");
        EXPECT_FALSE(fs::exists(deeper.parent_path()));
    }
}

// A bare hard-disk image named alone is its top folder: the save folder,
// whether the install is a folder or lies inside another image, which is
// never written.
TEST_F(whdload, a_bare_hard_disk_image_named_as_the_save_folder) {
    ib::image install_disk(ib::FFS, 4000, "Games");
    const std::uint32_t data = install_disk.add_folder(install_disk.root(), "data");
    install_disk.add_folder(install_disk.root(), "Saves");
    for (const auto& [name, content] : take_snapshot(installed)) {
        install_disk.add_file(data, name, file_bytes(content.begin(), content.end()));
    }
    const fs::path install_hdf = root / "Games.hdf", saves_hdf = root / "Saves.hdf";
    write_bytes(install_hdf, install_disk.bytes());
    const snapshot install_before = take_snapshot(installed);
    for (const fs::path& install : {installed, install_hdf / "data"}) {
        SCOPED_TRACE(install.string());
        write_bytes(saves_hdf, ib::image(ib::FFS, 4000, "Saves").bytes());
        const snapshot before = take_snapshot(root);
        make_dos_folder(dos, 1);
        const run_result run = korvix({"--overlay", saves_hdf.string(), "da", install.string(), dos.string()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "korvix: reading '" + install.string() + "' with its save folder '" + saves_hdf.string() +
                               "'\n");
        const snapshot after = take_snapshot(root);
        for (const auto& [name, content] : before) {
            if (name != "Saves.hdf" && name != "dos") {
                EXPECT_TRUE(after.at(name) == content) << name << " was written";
            }
        }
        EXPECT_FALSE(after.at("Saves.hdf") == before.at("Saves.hdf")) << "the save folder was not written";
        EXPECT_TRUE(take_snapshot(installed) == install_before) << "the install was written";
    }

    // A save folder in the install's own image is read, but not written:
    // the image is open for reading meanwhile. Said as such, not as
    // another program holding the image.
    const fs::path inside = install_hdf / "Saves";
    const file_bytes image_before = read_bytes(install_hdf);
    const run_result read = korvix({"--overlay", inside.string(), "ad", (install_hdf / "data").string(), dos.string()});
    EXPECT_EQ(read.status, 0) << read.err;
    for (const char* dry : {"--dry-run", "--backup"}) {
        SCOPED_TRACE(dry);
        const run_result run = korvix({dry, "--overlay", inside.string(), "da", (install_hdf / "data").string(), dos.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "korvix: reading '" + (install_hdf / "data").string() + "' with its save folder '" +
                               inside.string() + "'\nkorvix: cannot write into the save folder '" + inside.string() +
                               "': it lies in the image '" + install_hdf.string() +
                               "' that holds the install, which korvix reads meanwhile; name a save folder outside "
                               "the image\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(read_bytes(install_hdf), image_before);
}

// An archive named as the DOS side is read alone, and never written: the
// emulators' save folders hold the Amiga edition's files.
TEST_F(whdload, an_archive_on_the_dos_side_is_never_written) {
    KORVIX_NEEDS_ARCHIVES();
    const fs::path save_folder = home / "Amiberry" / "WHDBoot" / "save-data" / "Savegames" / "Zeza";
    save_into(save_folder);
    make_amiga_folder(amiga, LEVELS);
    const snapshot before = take_snapshot(save_folder);
    const run_result run = korvix({"ad", amiga.string(), archive.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "korvix: cannot write '" + archive.string() +
                           "/Zeza/data/PLAYER.LST': korvix never writes into an install archive, and the DOS side "
                           "takes no save folder over one; unpack it and name the folder\n");
    EXPECT_TRUE(take_snapshot(save_folder) == before);
}

// An overlay that does not fit the Amiga side is a usage error, before
// anything is read.
TEST_F(whdload, an_overlay_that_does_not_fit_is_a_usage_error) {
    ib::image disk(ib::FFS, ib::DD_BLOCKS, "Zeza");
    disk.add_file(disk.root(), "ZEZA_03", read_bytes(EXAMPLE));
    const fs::path floppy = root / "Zeza.adf";
    write_bytes(floppy, disk.bytes());
    const fs::path save_folder = root / "saves";
    fs::create_directory(save_folder);
    const fs::path overlay = root / "Zeza.sdf";
    write_bytes(overlay, disk.bytes());
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--overlay", save_folder.string(), "ad", floppy.string(), dos.string()},
         "korvix: --overlay names the folder '" + save_folder.string() + "', but '" + floppy.string() +
             "' is a floppy image, whose overlay is a file\n"},
        {{"--overlay", overlay.string(), "ad", archive.string(), dos.string()},
         "korvix: --overlay names the file '" + overlay.string() + "', but '" + archive.string() +
             "' is an install, whose save folder is a folder or a folder inside a hard-disk image\n"},
        {{"--overlay", archive.string(), "da", installed.string(), dos.string()},
         "korvix: --overlay names the install archive '" + archive.string() +
             "', which korvix never writes; name the folder the emulator keeps the saves in\n"},
    };
    const snapshot before = take_snapshot(root);
    for (const auto& c : cases) {
        const run_result run = korvix(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out.rfind("korvix ad|da[l][nn]", 0), 0u) << run.out;
    }
    EXPECT_TRUE(take_snapshot(root) == before);
}

// RetroArch's Amiga core keeps a floppy's writes in an overlay in its saves
// folder, gzipped once the disk is ejected: korvix reads the disk through
// it and writes it back gzipped.
TEST_F(whdload, retroarch_floppy_redirect_gzipped) {
    if (!disk_image::have_gzip()) GTEST_SKIP() << "built without zlib";
    auto disk_with = [](const file_bytes& player) {
        ib::image disk(ib::FFS, ib::DD_BLOCKS, "Zeza");
        disk.add_file(disk.root(), "ZEZA_03", player);
        return disk.bytes();
    };
    const file_bytes base = disk_with(read_bytes(EXAMPLE)), now = disk_with(saved);
    file_bytes overlay = empty_container();
    for (std::size_t t = 0; t < 160; ++t) {
        const std::span<const std::uint8_t> track = std::span(now).subspan(t * ADF_TRACK_BYTES, ADF_TRACK_BYTES);
        if (std::ranges::equal(track, std::span(base).subspan(t * ADF_TRACK_BYTES, ADF_TRACK_BYTES))) continue;
        put_container_track(overlay, t, emulator_track(track, static_cast<unsigned>(t)), PAL_TRACK_BITS);
    }
    const fs::path image = root / "Zeza.adf";
    write_bytes(image, base);
    const fs::path saves = home / ".config" / "retroarch" / "saves";
    fs::create_directories(saves);
    const fs::path redirect = saves / "Zeza_save.adf.gz";
    write_bytes(redirect, disk_image::gzip_pack(overlay, "x").value());

    // Read through it, as the disk with the saved player.
    const fs::path plain = root / "now.adf";
    write_bytes(plain, now);
    fs::create_directory(root / "want");
    const run_result want = korvix({"--no-overlay", "ad", plain.string(), (root / "want").string()});
    const run_result got = korvix({"ad", image.string(), dos.string()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, "korvix: reading '" + image.string() + "' through its overlay '" + redirect.string() + "'\n");

    // Written back gzipped, the image left alone.
    make_dos_folder(dos, 1);
    ASSERT_EQ(korvix({"--no-overlay", "da", plain.string(), dos.string()}).status, 0);
    const run_result written = korvix({"da", image.string(), dos.string()});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(read_bytes(image), base);
    const file_bytes packed = read_bytes(redirect);
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(packed[0], 0x1F);
    EXPECT_EQ(packed[1], 0x8B);
    auto unpacked = disk_image::gunzip_bounded(packed, 4u << 20, "redirect");
    ASSERT_TRUE(unpacked) << unpacked.error().message;
    auto parsed = disk_image::extended_adf::parse(unpacked.value(), "redirect");
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto shown = disk_image::merged_disk(base, parsed.value(), disk_image::container_role::overlay, "redirect");
    ASSERT_TRUE(shown) << shown.error().message;
    // The two writes date their blocks each when it ran, so the disks are
    // compared by what they hold.
    const fs::path through = root / "through.adf";
    write_bytes(through, shown.value());
    for (const char* folder : {"from_overlay", "from_plain"}) fs::create_directory(root / folder);
    const run_result from_overlay = korvix({"--no-overlay", "ad", through.string(), (root / "from_overlay").string()});
    const run_result from_plain = korvix({"--no-overlay", "ad", plain.string(), (root / "from_plain").string()});
    ASSERT_EQ(from_overlay.status, 0) << from_overlay.err;
    ASSERT_EQ(from_plain.status, 0) << from_plain.err;
    EXPECT_EQ(from_overlay.out, from_plain.out) << "the disk through the overlay is not the one written";
    for (const char* name : {"PLAYER.LST", "HALLFAME.LST"}) {
        EXPECT_TRUE(read_bytes(root / "from_overlay" / name) == read_bytes(root / "from_plain" / name)) << name;
    }
}

// A damaged member on the way to the file a job needs fails the job with
// one line naming the archive and the member; nothing is written.
TEST_F(whdload, a_damaged_member_fails_the_job) {
    KORVIX_NEEDS_ARCHIVES();
    std::vector<lha_member> members = install_members(installed);
    for (lha_member& m : members) m.wrong_crc = m.name.ends_with("ZEZA_03");
    write_bytes(archive, stored_lha(members));
    const fs::path save_folder = home / "Amiberry" / "WHDBoot" / "save-data" / "Savegames";
    fs::create_directories(save_folder);
    const snapshot before = take_snapshot(root);
    const run_result run = korvix({"ad", archive.string(), dos.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("korvix: '" + archive.string() + "' member 'Zeza/data/ZEZA_03' is damaged: ", 0), 0u)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(take_snapshot(root) == before);
    EXPECT_TRUE(take_snapshot(save_folder).empty());
}

TEST_F(whdload, a_build_without_libarchive_refuses_archives_by_name) {
    if (archive::can_read_archives()) GTEST_SKIP() << "this build reads archives";
    const run_result run = korvix({"ad", archive.string(), dos.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "korvix: '" + archive.string() +
                           "' is an install archive, which this build of korvix cannot read (it has no libarchive); "
                           "unpack it and name the folder\n");
}

}  // namespace
