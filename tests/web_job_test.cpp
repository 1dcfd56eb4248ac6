/*
 * Runs run_conversion on requests whose files are held in memory or lent from disk, and checks the
 * status, error text, files written, changed blocks and players' picture. A run to DOS turns the
 * sample save into HALLFAME.LST and PLAYER.LST, in that order, and tests feed these back as input
 * to a run the other way. Where a hard-disk or FAT image is lent, the test patches the changed
 * blocks into its own copy and converts that, so the result is judged by what a second run reads.
 * Runs within one test share the fixture's work path.
 */
#include <gtest/gtest.h>

#include <map>

#include <cstdlib>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "archive/install_archive.h"
#include "archive_builder.h"
#include "cli/dispatch.h"
#include "levels/level_set.h"
#include "fat_images.h"
#include "image_builder.h"
#include "overlay_builder.h"
#include "web/web_job.h"

using namespace korvix;
using namespace korvix::web;
namespace fs = std::filesystem;
using korvix::test::missing_fat_tools;

namespace {

// Reads the example save whole. If the file cannot be opened the stream yields nothing, so the
// result is empty bytes with no error raised here.
io::bytes sample_save() {
    std::ifstream in(fs::path(KORVIX_EXAMPLES_DIR) / "amiga" / "ZEZA_03", std::ios::binary);
    return io::bytes(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a work path of its own but does not create it: the refusal test relies on the
// path not existing until a run lays out files.
class web_job : public ::testing::Test {
protected:
    // The process number and the test's name both go into the path, so tests run in parallel by
    // several processes do not share a folder.
    fs::path work = fs::temp_directory_path() /
                    ("korvix-web-job-" + std::to_string(::getpid()) + "-" +
                     std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // remove_all on a path that does not exist is no error, so a test whose runs were all refused
    // ends cleanly too.
    void TearDown() override { fs::remove_all(work); }

    // Keeps the order of outcome.written, so a comparison with a list checks the order as well as
    // the names. A file on the DOS side shows as "dos/PLAYER.LST".
    std::vector<std::string> written_names(const conversion_outcome& outcome) {
        std::vector<std::string> names;
        for (const auto& file : outcome.written) names.push_back(file.side + "/" + file.name);
        return names;
    }
};

// The second run is given the first run's results as its DOS files and must produce them again.
// They count as written although their bytes do not change, while the Amiga save, which is only
// read, is not listed.
TEST_F(web_job, a_file_replaced_by_the_same_bytes_is_written_and_an_input_is_not) {
    conversion_request request;
    request.amiga = {{"zeza_03", sample_save()}};
    const conversion_outcome first = run_conversion(request, work);
    ASSERT_EQ(first.status, 0) << first.errors;
    // This order is what later tests lean on: written.at(0) is HALLFAME.LST and written.at(1) is
    // PLAYER.LST.
    EXPECT_EQ(written_names(first), (std::vector<std::string>{"dos/HALLFAME.LST", "dos/PLAYER.LST"}));
    EXPECT_NE(first.report.find("Hall of fame:"), std::string::npos);

    // Names and bytes are copied into the request, so first stays whole for the comparisons below.
    for (const auto& file : first.written) request.dos.push_back({file.name, file.data});
    const conversion_outcome again = run_conversion(request, work);
    ASSERT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(written_names(again), written_names(first));
    EXPECT_EQ(again.written.at(1).data, first.written.at(1).data);
}

// Where the page's picked files lie, lent to the run, for one test.
struct lent_folder {
    // The name keeps folders of different tests apart and the process number those of different
    // processes. The folder exists once the constructor returns, so files can be written into it
    // at once.
    explicit lent_folder(const std::string& name)
        : path(fs::temp_directory_path() / ("korvix-web-job-lent-" + name + "-" + std::to_string(::getpid()))) {
        fs::create_directories(path);
    }
    ~lent_folder() { fs::remove_all(path); }
    // A copy would remove the same folder when it went out of scope, while the other object still
    // used it.
    lent_folder(const lent_folder&) = delete;
    lent_folder& operator=(const lent_folder&) = delete;
    fs::path path;
};

io::bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return io::bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before the function returns and a run may open it straight away.
void write_bytes(const fs::path& path, const io::bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                               static_cast<std::streamsize>(data.size()));
}

// A lent file is read where it lies and never written through: the page's
// picked files are lent read-only, and a hard-disk image, too large to copy,
// comes back as its changed blocks.
TEST_F(web_job, lent_files_are_read_in_place_and_a_lent_image_comes_back_as_its_changed_blocks) {
    const fs::path lent = fs::temp_directory_path() / "korvix-web-job-lent";
    fs::create_directories(lent);
    // Removes the folder by destructor, because a failed ASSERT returns from the test at once and
    // would skip a removal written at the end.
    struct removed {
        fs::path path;
        ~removed() { fs::remove_all(path); }
    } cleanup{lent};

    // First part: a lent save is only read, and gives the same two DOS files as one picked by
    // value.
    write_bytes(lent / "ZEZA_03", sample_save());
    conversion_request to_dos;
    to_dos.amiga = {picked_file::lent("ZEZA_03", lent / "ZEZA_03")};
    const conversion_outcome players = run_conversion(to_dos, work);
    ASSERT_EQ(players.status, 0) << players.errors;
    EXPECT_EQ(written_names(players), (std::vector<std::string>{"dos/HALLFAME.LST", "dos/PLAYER.LST"}));

    // A lent file the run replaces comes back written, the lent one as it was.
    write_bytes(lent / "PLAYER.LST", players.written.at(1).data);
    // Filler that differs from a real save, so a write through to the lent file would show when it
    // is read back below.
    const io::bytes other_save(2048, 7);
    write_bytes(lent / "ZEZA_03", other_save);
    conversion_request replaced;
    replaced.way = cli::direction::dos_to_amiga;
    replaced.amiga = {picked_file::lent("ZEZA_03", lent / "ZEZA_03")};
    // A lent file and one held in memory may stand side by side in one request.
    replaced.dos = {picked_file::lent("PLAYER.LST", lent / "PLAYER.LST"),
                    {players.written.at(0).name, players.written.at(0).data}};
    const conversion_outcome saved = run_conversion(replaced, work);
    ASSERT_EQ(saved.status, 0) << saved.errors;
    EXPECT_EQ(written_names(saved), (std::vector<std::string>{"amiga/ZEZA_03"}));
    // The outcome lists amiga/ZEZA_03 as written, yet the file in the lent folder must still hold
    // the filler of sevens.
    EXPECT_EQ(file_bytes(lent / "ZEZA_03"), other_save);

    // 4000 blocks: a bare partition, as a hard-disk image of one volume is.
    image_builder::image disk(image_builder::FFS, 4000);
    // A save of zeros for the run to replace. Its bytes differ from the players' data, so the run
    // has blocks to change.
    disk.add_file(disk.root(), "ZEZA_03", io::bytes(2048, 0));
    const io::bytes image = disk.bytes();
    write_bytes(lent / "Work.hdf", image);
    conversion_request to_amiga;
    to_amiga.way = cli::direction::dos_to_amiga;
    to_amiga.amiga_is_image = true;
    to_amiga.amiga = {picked_file::lent("Work.hdf", lent / "Work.hdf")};
    // The DOS files of the first run are the input here, which makes them the expected result when
    // the patched image is converted back at the end.
    for (const auto& file : players.written) to_amiga.dos.push_back({file.name, file.data});
    const conversion_outcome updated = run_conversion(to_amiga, work);
    ASSERT_EQ(updated.status, 0) << updated.errors;
    ASSERT_EQ(written_names(updated), (std::vector<std::string>{"amiga/Work.hdf"}));
    const written_file& blocks = updated.written.front();
    // For a lent image the result is carried by changed_blocks alone: data stays empty, so code
    // that takes data as the whole file must look at lent_image first.
    EXPECT_TRUE(blocks.lent_image);
    EXPECT_TRUE(blocks.data.empty());
    ASSERT_FALSE(blocks.changed_blocks.empty());
    EXPECT_EQ(file_bytes(lent / "Work.hdf"), image) << "the lent image stays as it was";

    // The blocks put into the image hold the save that goes back to the same DOS files.
    io::bytes patched = image;
    // Each entry pairs a block number with its 512 bytes, and block n starts at byte n * 512:
    // block 3 covers bytes 1536 to 2047. The size is asserted before the copy so that a longer
    // block cannot spill into the next one.
    for (const auto& [n, data] : blocks.changed_blocks) {
        ASSERT_EQ(data.size(), 512u);
        std::copy(data.begin(), data.end(), patched.begin() + static_cast<std::ptrdiff_t>(n * 512));
    }
    // The direction is left at its default, which goes from Amiga to DOS.
    conversion_request back;
    back.amiga_is_image = true;
    back.amiga = {{"Work.hdf", patched}};
    const conversion_outcome again = run_conversion(back, work);
    ASSERT_EQ(again.status, 0) << again.errors;
    // Asserted before the loop, which indexes both lists by the same i.
    ASSERT_EQ(again.written.size(), players.written.size());
    for (std::size_t i = 0; i < again.written.size(); ++i) {
        EXPECT_EQ(again.written[i].data, players.written[i].data) << again.written[i].name;
    }
}

// A dal into a lent hard-disk image is two commits of one image, the
// players and then the level set: both jobs' blocks must come back, or the
// image keeps its old player file while the page says the run is done.
TEST_F(web_job, both_jobs_of_a_dal_into_a_lent_image_come_back_as_its_changed_blocks) {
    const fs::path lent = fs::temp_directory_path() / ("korvix-web-job-lent-dal-" + std::to_string(::getpid()));
    fs::create_directories(lent);
    struct removed {
        fs::path path;
        ~removed() { fs::remove_all(path); }
    } cleanup{lent};
    // Bytes that vary with place and seed, so swapped or shifted data does not compare equal by
    // chance. With seed 1, byte 0 is 17 and byte 1 is 131 + 17 = 148. The i / 251 term breaks the
    // repeat after 256 bytes: byte 256 is 18, not 17 again.
    const auto patterned = [](std::size_t size, unsigned seed) {
        io::bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + i / 251) & 0xFF);
        return data;
    };

    // The player files have to come from a real conversion, since they must be readable as
    // players; the level files below can be patterns.
    conversion_request to_dos;
    to_dos.amiga = {{"ZEZA_03", sample_save()}};
    const conversion_outcome players = run_conversion(to_dos, work);
    ASSERT_EQ(players.status, 0) << players.errors;
    io::bytes levels;
    // Three levels laid end to end, each with its own seed, so levels stored in the wrong order
    // would change LEVELS.DAT.
    for (unsigned n = 1; n <= 3; ++n) {
        const io::bytes level = patterned(LEVEL_DATA_SIZE, n);
        levels.insert(levels.end(), level.begin(), level.end());
    }
    // Serves twice: as the DOS input of the run into the image, and as the expected files when the
    // patched image is read back.
    const std::vector<picked_file> dos = {{players.written.at(0).name, players.written.at(0).data},
                                          {players.written.at(1).name, players.written.at(1).data},
                                          {"LEVEL.LST", patterned(LEVEL_LIST_SIZE, 60)},
                                          {"LEVELS.DAT", levels}};

    image_builder::image disk(image_builder::FFS, 4000);
    // The image starts with other contents for both the player file and the level list, so a
    // commit whose blocks were lost would leave old bytes to be read back.
    disk.add_file(disk.root(), "ZEZA_03", io::bytes(2048, 0));
    disk.add_file(disk.root(), "ZEZA_02", patterned(LEVEL_LIST_FILE_MIN_SIZE + 777, 50));
    const io::bytes image = disk.bytes();
    write_bytes(lent / "Work.hdf", image);
    conversion_request to_amiga;
    to_amiga.way = cli::direction::dos_to_amiga;
    to_amiga.levels = true;
    to_amiga.amiga_is_image = true;
    to_amiga.amiga = {picked_file::lent("Work.hdf", lent / "Work.hdf")};
    to_amiga.dos = dos;
    const conversion_outcome updated = run_conversion(to_amiga, work);
    ASSERT_EQ(updated.status, 0) << updated.errors;
    ASSERT_EQ(written_names(updated), (std::vector<std::string>{"amiga/Work.hdf"}));
    EXPECT_EQ(file_bytes(lent / "Work.hdf"), image) << "the lent image stays as it was";

    io::bytes patched = image;
    std::uint64_t last = 0;
    // The numbers must rise strictly: a block touched by both commits has to come once, with its
    // final bytes. Were 880 listed twice, the second would fail, as 880 is not above 880. The last
    // == 0 part lets the first block through whatever its number.
    for (const auto& [n, data] : updated.written.front().changed_blocks) {
        EXPECT_TRUE(n > last || last == 0) << "block " << n << " comes once, in order";
        last = n;
        ASSERT_EQ(data.size(), 512u);
        std::copy(data.begin(), data.end(), patched.begin() + static_cast<std::ptrdiff_t>(n * 512));
    }
    conversion_request back;
    // Without levels set, the run back would not be asked for the level set, and only half of the
    // job would be checked.
    back.levels = true;
    back.amiga_is_image = true;
    back.amiga = {{"Work.hdf", patched}};
    const conversion_outcome again = run_conversion(back, work);
    ASSERT_EQ(again.status, 0) << again.errors;
    std::vector<std::string> names;
    // The files come back in name order, while dos lists them in another, so the expected names
    // are sorted: HALLFAME.LST, LEVEL.LST, LEVELS.DAT, PLAYER.LST.
    for (const picked_file& file : dos) names.push_back("dos/" + file.name);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(written_names(again), names);
    for (const written_file& file : again.written) {
        // The result of find_if is used without a check for the end, which holds because the names
        // were asserted equal just above.
        const auto picked = std::find_if(dos.begin(), dos.end(), [&](const picked_file& f) { return f.name == file.name; });
        EXPECT_EQ(file.data, picked->data) << file.name << " read back from the patched image";
    }
}

// The overlay picked with a floppy is read and written as the command line
// does beside the image, found by its name or named with --overlay; the
// image itself is never written. Lent, neither is written through.
TEST_F(web_job, a_floppy_is_read_and_written_through_the_overlay_picked_with_it) {
    const fs::path lent = fs::temp_directory_path() / ("korvix-web-job-lent-overlay-" + std::to_string(::getpid()));
    fs::create_directories(lent);
    struct removed {
        fs::path path;
        ~removed() { fs::remove_all(path); }
    } cleanup{lent};

    conversion_request to_dos;
    to_dos.amiga = {{"ZEZA_03", sample_save()}};
    const conversion_outcome players = run_conversion(to_dos, work);
    ASSERT_EQ(players.status, 0) << players.errors;

    // 1760 blocks of 512 bytes are a double-density Amiga floppy, 901120 bytes.
    image_builder::image disk(image_builder::FFS, 1760);
    disk.add_file(disk.root(), "ZEZA_03", io::bytes(2048, 0));
    const io::bytes image = disk.bytes();
    const io::bytes empty = test::empty_container();
    write_bytes(lent / "Game.adf", image);
    // The first three names are built on "Game", the image's own name. "Saved game.uae" is not, so
    // it stands for the overlay that has to be named. Every pass starts from a new empty
    // container.
    for (const char* overlay : {"Game.sdf", "Game_save.adf", "Game.save_adf", "Saved game.uae"}) {
        write_bytes(lent / overlay, empty);
        conversion_request to_amiga;
        to_amiga.way = cli::direction::dos_to_amiga;
        to_amiga.amiga_is_image = to_amiga.with_overlay = true;
        // The image comes first and its overlay second; with_overlay is what allows two files
        // beside amiga_is_image.
        to_amiga.amiga = {picked_file::lent("Game.adf", lent / "Game.adf"), picked_file::lent(overlay, lent / overlay)};
        for (const auto& file : players.written) to_amiga.dos.push_back({file.name, file.data});
        const conversion_outcome updated = run_conversion(to_amiga, work);
        ASSERT_EQ(updated.status, 0) << overlay << ": " << updated.errors;
        // The note about the overlay arrives in errors though the status is 0, so text in errors
        // does not by itself mean that a run failed.
        EXPECT_NE(updated.errors.find("korvix: reading 'Game.adf' through its overlay '" + std::string(overlay) + "'\n"),
                  std::string::npos)
            << overlay << ": " << updated.errors;
        ASSERT_EQ(written_names(updated), (std::vector<std::string>{"amiga/" + std::string(overlay)}));
        const io::bytes& written = updated.written.front().data;
        // The overlay is filled in at its full size: the save changes its bytes but not its
        // length.
        EXPECT_EQ(written.size(), empty.size()) << overlay;
        EXPECT_NE(written, empty) << overlay;
        EXPECT_EQ(file_bytes(lent / "Game.adf"), image) << overlay;
        EXPECT_EQ(file_bytes(lent / overlay), empty) << overlay;

        // Read back through the overlay, the save is the one written, not the base's.
        conversion_request back;
        // The image given here is the untouched one, whose ZEZA_03 is all zeros, so the players'
        // data can only come out of the overlay.
        back.amiga_is_image = back.with_overlay = true;
        back.amiga = {{"Game.adf", image}, {overlay, written}};
        const conversion_outcome again = run_conversion(back, work);
        ASSERT_EQ(again.status, 0) << overlay << ": " << again.errors;
        ASSERT_EQ(written_names(again), written_names(players)) << overlay;
        for (std::size_t i = 0; i < again.written.size(); ++i) {
            EXPECT_EQ(again.written[i].data, players.written[i].data) << overlay << ": " << again.written[i].name;
        }
    }
}

// Both runs use the same work path, and the first one writes dos/PLAYER.LST. The second request
// holds no files at all, so it could succeed only by picking up that leftover; the error for a
// missing file shows that it does not.
TEST_F(web_job, each_run_starts_from_its_own_files_only) {
    conversion_request to_dos;
    to_dos.amiga = {{"ZEZA_03", sample_save()}};
    ASSERT_EQ(run_conversion(to_dos, work).status, 0);

    conversion_request to_amiga;
    to_amiga.way = cli::direction::dos_to_amiga;
    const conversion_outcome outcome = run_conversion(to_amiga, work);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, "korvix: cannot open 'dos/PLAYER.LST': No such file or directory\n");
    EXPECT_TRUE(outcome.written.empty());
}

// Each case must end with the usage status, its exact message, an empty report and no work folder,
// which shows that the check comes before the first file is laid out.
TEST_F(web_job, requests_the_command_line_could_not_be_given_are_refused_before_any_file_is_laid_out) {
    struct refusal {
        const char* shows;
        conversion_request request;
        const char* error;
    };
    // Every picked file gets these bytes, images and overlays too: the refusals turn on names,
    // counts and flags, not on contents.
    const io::bytes save = sample_save();
    // Builds a request from the parts that cases share. Options it has no parameter for, such as
    // an inner folder, an overlay or a save folder, are set on the named requests that follow.
    const auto asked = [](std::string set_number, std::vector<picked_file> amiga, std::vector<picked_file> dos = {},
                          bool image = false) {
        conversion_request request;
        request.set_number = std::move(set_number);
        request.amiga = std::move(amiga);
        request.dos = std::move(dos);
        request.amiga_is_image = image;
        return request;
    };
    conversion_request folder_without_image = asked("", {{"ZEZA_03", save}});
    folder_without_image.image_folder = "Saves";
    conversion_request overlay_without_image = asked("", {{"ZEZA_03", save}, {"Game.sdf", save}});
    overlay_without_image.with_overlay = true;
    conversion_request dos_image_with_more = asked("", {}, {{"dos.img", save}, {"PLAYER.LST", save}});
    dos_image_with_more.dos_is_image = true;
    conversion_request dos_folder_without_image = asked("", {}, {{"PLAYER.LST", save}});
    dos_folder_without_image.dos_folder = "GAME";
    conversion_request dos_image_named_as_amiga = asked("", {{"Game.adf", save}}, {{"Game.adf", save}}, true);
    dos_image_named_as_amiga.dos_is_image = true;
    conversion_request overlay_and_save_folder = asked("", {{"Game.adf", save}, {"Game.sdf", save}}, {}, true);
    overlay_and_save_folder.with_overlay = true;
    // The save folder's files are a list of their own, apart from the Amiga side's, so the
    // conflict here is between saves and with_overlay.
    overlay_and_save_folder.saves = {{"ZEZA_03", save}};
    conversion_request image_named_as_save_folder = asked("", {{"saves", save}}, {}, true);
    image_named_as_save_folder.saves = {{"ZEZA_03", save}};
    conversion_request save_folder_name_out = asked("", {{"Zeza.lha", save}}, {}, true);
    save_folder_name_out.saves = {{"../ZEZA_03", save}};
    // The messages are compared whole. In the first two cases the set number is joined to the
    // job's letters: "ad" and "l5" make "adl5", where the l would be taken for the level letter.
    const refusal cases[] = {
        {"a set number read back as the level letter", asked("l5", {{"ZEZA_03", save}}),
         "korvix: level-set number 'l5' would be read as another word: 'adl5'\n"},
        {"a one-character set number", asked("7", {}),
         "korvix: level-set number '7' would be read as another word: 'ad7'\n"},
        {"a name leading out of the folder", asked("", {}, {{"../PLAYER.LST", save}}),
         "korvix: cannot take the picked file '../PLAYER.LST': it is not a plain file name\n"},
        {"a name of a folder", asked("", {{"..", save}}),
         "korvix: cannot take the picked file '..': it is not a plain file name\n"},
        {"one name picked twice", asked("", {{"ZEZA_03", save}, {"ZEZA_03", save}}),
         "korvix: two picked files are named 'ZEZA_03'\n"},
        {"an image beside other files", asked("", {{"Game.adf", save}, {"ZEZA_03", save}}, {}, true),
         "korvix: a disk image stands alone on the Amiga side\n"},
        {"a folder inside an image with no image", folder_without_image,
         "korvix: a folder inside an image needs a disk image on the Amiga side\n"},
        {"an overlay with no image", overlay_without_image,
         "korvix: an overlay needs its disk image on the Amiga side\n"},
        {"a DOS image beside other files", dos_image_with_more, "korvix: a disk image stands alone on the DOS side\n"},
        {"a folder inside a DOS image with no image", dos_folder_without_image,
         "korvix: a folder inside an image needs a disk image on the DOS side\n"},
        {"a DOS image named as the Amiga image", dos_image_named_as_amiga,
         "korvix: the DOS image 'Game.adf' has the name of the Amiga side\n"},
        {"a floppy's overlay with a save folder", overlay_and_save_folder,
         "korvix: a floppy's overlay and a save folder cannot both lie over the Amiga side\n"},
        {"an image named as the save folder", image_named_as_save_folder,
         "korvix: the picked image 'saves' has the name of the save folder\n"},
        {"a save folder's file named out of it", save_folder_name_out,
         "korvix: cannot take the picked file '../ZEZA_03': it is not a plain file name\n"},
    };
    for (const refusal& c : cases) {
        const conversion_outcome outcome = run_conversion(c.request, work);
        EXPECT_EQ(outcome.status, cli::EXIT_USAGE) << c.shows;
        EXPECT_EQ(outcome.errors, c.error) << c.shows;
        EXPECT_EQ(outcome.report, "") << c.shows;
        // The folder is looked for after every case, and nothing in the loop removes it, so a
        // request that did lay out files is caught by its own row.
        EXPECT_FALSE(fs::exists(work)) << c.shows;
    }
}

// The emulators' save locations are looked for under HOME: an empty one
// holds none, as the page's file system holds none.
class web_job_install : public web_job {
protected:
    // The skip comes before anything is changed. GoogleTest still calls TearDown after it, which
    // then finds no saved values and no folder to remove.
    void SetUp() override {
        if (!archive::can_read_archives()) GTEST_SKIP() << "built without libarchive";
        fs::create_directories(home);
        for (const char* name : {"HOME", "AMIBERRY_HOME_DIR", "WHDBOOT_SAVE_DATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                 "FS_UAE_BASE_DIR"}) {
            // The value is copied into saved_ before unsetenv, since the pointer from getenv may
            // not outlive the change.
            if (const char* value = getenv(name)) saved_.emplace_back(name, value);
            unsetenv(name);
        }
        setenv("HOME", home.c_str(), 1);
    }
    // Puts back the variables that had a value, then calls the base, because this override would
    // otherwise leave the work folder behind.
    void TearDown() override {
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
        fs::remove_all(home);
        web_job::TearDown();
    }

    // Lies beside the work folder, not in it, so the runs' own files and the empty HOME stay
    // apart. It can be built from work because the base class is constructed first.
    fs::path home = work.string() + "-home";
    // The install as its archive holds it, its player file older than the save folder's.
    io::bytes installed_save = io::bytes(2048, 3);
    // Must stay below installed_save: members are initialised in the order they are declared, and
    // the archive packs that save's bytes.
    io::bytes archive = test::stored_lha({{"Zeza/Zeza.slave", io::bytes(40, 1)}, {"Zeza/data/ZEZA_03", installed_save}});

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(web_job_install, an_install_archive_is_read_with_its_save_folder_over_it_which_alone_is_written) {
    conversion_request to_dos;
    to_dos.amiga_is_image = true;
    to_dos.amiga = {{"Zeza.lha", archive}};
    // This save differs from the one packed in the archive, which is all threes, so the result
    // tells which of the two was read.
    to_dos.saves = {{"ZEZA_03", sample_save()}};
    const conversion_outcome read = run_conversion(to_dos, work);
    ASSERT_EQ(read.status, 0) << read.errors;
    EXPECT_EQ(read.errors, "korvix: reading 'Zeza.lha' with its save folder 'saves'\n");
    // The same save converted from a plain folder is the yardstick for the run over the archive.
    conversion_request plain;
    plain.amiga = {{"ZEZA_03", sample_save()}};
    const conversion_outcome from_folder = run_conversion(plain, work);
    ASSERT_EQ(written_names(read), written_names(from_folder));
    EXPECT_EQ(read.written.at(1).data, from_folder.written.at(1).data) << "PLAYER.LST of the save folder's ZEZA_03";

    // Copies the archive and the save folder along with the flags, so only the direction and the
    // DOS files differ from the first run.
    conversion_request to_amiga = to_dos;
    to_amiga.way = cli::direction::dos_to_amiga;
    to_amiga.dos = {{"PLAYER.LST", from_folder.written.at(1).data}, {"HALLFAME.LST", from_folder.written.at(0).data}};
    const conversion_outcome wrote = run_conversion(to_amiga, work);
    ASSERT_EQ(wrote.status, 0) << wrote.errors;
    EXPECT_EQ(written_names(wrote), (std::vector<std::string>{"amiga/ZEZA_03"})) << "the save folder's, never the archive";
    // The archive was picked by value, so the copy laid out in the work folder is the one to check
    // for changes.
    EXPECT_EQ(file_bytes(work / "Zeza.lha"), archive);
}

// Reading needs no save folder, as the archive's own ZEZA_03 serves. Writing does need one, and
// with HOME empty and the emulators' variables unset there is no place to make it.
TEST_F(web_job_install, with_no_save_folder_picked_the_archive_is_read_alone_and_a_write_refused) {
    conversion_request to_dos;
    to_dos.amiga_is_image = true;
    to_dos.amiga = {{"Zeza.lha", archive}};
    const conversion_outcome read = run_conversion(to_dos, work);
    ASSERT_EQ(read.status, 0) << read.errors;
    EXPECT_EQ(read.errors, "");
    EXPECT_EQ(written_names(read), (std::vector<std::string>{"dos/HALLFAME.LST", "dos/PLAYER.LST"}));

    conversion_request to_amiga = to_dos;
    to_amiga.way = cli::direction::dos_to_amiga;
    // Gives the run valid DOS files, so that the refusal can only come from the missing save
    // folder.
    to_amiga.dos = {{read.written.at(1).name, read.written.at(1).data}, {read.written.at(0).name, read.written.at(0).data}};
    const conversion_outcome refused = run_conversion(to_amiga, work);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.errors, "korvix: cannot write into 'Zeza.lha': the game has never saved, and no emulator's save "
                              "location exists to make its save folder in; or name the save folder with --overlay\n");
    EXPECT_TRUE(refused.written.empty());
}

}  // namespace

namespace {

// Turns each player into one line of text, so that two pictures compare as lists of strings and a
// failure prints readable rows.
std::vector<std::string> picture_rows(const players_picture& picture) {
    std::vector<std::string> rows;
    for (const player_view& view : picture.players) {
        std::string row = std::to_string(view.number) + " " + view.name + " " + std::to_string(view.level) + " ";
        // The mark's number picks the letter: 0 gives 'o' and 2 gives 'k'. The marks must stay
        // within 0 to 3, as index 4 is the string's closing NUL; a further mark needs a further
        // letter here.
        for (level_mark mark : view.levels) row += "osk?"[static_cast<int>(mark)];
        rows.push_back(row);
    }
    return rows;
}

// Works out the expected rows straight from the bytes of a PLAYER.LST, leaving out unused players
// as the picture does. The input must hold at least list.size() bytes, because copy_n does not
// check its length.
std::vector<std::string> rows_of(const io::bytes& player_list) {
    dos_player_list list{};
    std::copy_n(player_list.begin(), list.size(), list.begin());
    players_picture picture;
    for (const player_view& view : dos_player_views(list)) {
        if (!view.unused()) picture.players.push_back(view);
    }
    return picture_rows(picture);
}

}  // namespace

TEST_F(web_job, the_picture_is_of_the_player_list_written_or_read) {
    conversion_request to_dos;
    to_dos.amiga = {{"ZEZA_03", sample_save()}};
    const conversion_outcome written = run_conversion(to_dos, work);
    ASSERT_EQ(written.status, 0) << written.errors;
    // Asserted first, because the picture is optional and is dereferenced in the lines that
    // follow.
    ASSERT_TRUE(written.picture);
    EXPECT_EQ(written.picture->file, "dos/PLAYER.LST");
    const io::bytes& player_list = written.written.at(1).data;
    EXPECT_EQ(picture_rows(*written.picture), rows_of(player_list));
    EXPECT_EQ(written.picture->players.size(), 5u);

    conversion_request to_amiga;
    to_amiga.way = cli::direction::dos_to_amiga;
    io::bytes changed = player_list;
    // Changes one level state of the first player, so the picture has to come from this list and
    // not from the earlier run. That player's level is then expected to be 3.
    changed[level_state_at(0, 3)] = LEVEL_OPEN;
    to_amiga.dos = {{"player.lst", changed}, {"HALLFAME.LST", written.written.at(0).data}};
    const conversion_outcome read = run_conversion(to_amiga, work);
    ASSERT_EQ(read.status, 0) << read.errors;
    ASSERT_TRUE(read.picture);
    // The picked name keeps its lower case in the picture, although the run finds the file as
    // PLAYER.LST.
    EXPECT_EQ(read.picture->file, "dos/player.lst");
    EXPECT_EQ(picture_rows(*read.picture), rows_of(changed));
    EXPECT_EQ(read.picture->players.front().level, 3u);

    // Takes HALLFAME.LST away, which makes the run fail even though the player list is still there
    // to be read.
    to_amiga.dos.pop_back();
    const conversion_outcome failed = run_conversion(to_amiga, work);
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(failed.picture) << "no report, no picture";
}

// A FAT image picked as the DOS side is lent and never written through: an
// adl's two commits (the players, then the level set) come back as one set
// of changed sectors, which put into the image give what a folder run
// writes, as mtools and fsck.fat read it; a da reads the image in place.
TEST_F(web_job, a_lent_fat_image_takes_every_job_as_its_changed_sectors_and_is_read_in_place) {
    KORVIX_NEED_FAT_TOOLS();
    const lent_folder lending("fat");
    const fs::path& lent = lending.path;

    // The run into a plain folder sets what the image run must match: the same Amiga files, with
    // the result as loose DOS files.
    conversion_request to_folder;
    to_folder.levels = true;
    to_folder.amiga = {{"ZEZA_03", sample_save()},
                       {"ZEZA_02", test::fat_pattern(LEVEL_LIST_FILE_MIN_SIZE + 5, 2)},
                       {"ZEZA_10", test::fat_pattern(AMIGA_LEVEL_FILE_SIZE, 3)},
                       {"ZEZA_11", test::fat_pattern(AMIGA_LEVEL_FILE_SIZE, 4)}};
    const conversion_outcome in_folder = run_conversion(to_folder, work);
    ASSERT_EQ(in_folder.status, 0) << in_folder.errors;
    ASSERT_EQ(in_folder.written.size(), 4u);
    // Looks a result up by name. A missing one gives empty bytes in place of a read past the end,
    // and the comparison that uses it then fails.
    const auto written_data = [&](const std::string& name) {
        const auto file = std::find_if(in_folder.written.begin(), in_folder.written.end(),
                                       [&](const written_file& f) { return f.name == name; });
        return file == in_folder.written.end() ? io::bytes{} : file->data;
    };

    const io::bytes image = test::make_fat_volume(lent, 12, 1440, {{"GAME/README.TXT", test::fat_pattern(700, 1)}});
    write_bytes(lent / "dos.img", image);
    // Starts as a copy of the folder request, so both runs convert the same Amiga files and differ
    // only in where the DOS side lies.
    conversion_request to_image = to_folder;
    to_image.dos_is_image = true;
    // Given in lower case while the volume holds GAME: the folder is found all the same, and the
    // picture's path shows it as it was given.
    to_image.dos_folder = "game";
    to_image.dos = {picked_file::lent("dos.img", lent / "dos.img")};
    const conversion_outcome updated = run_conversion(to_image, work);
    ASSERT_EQ(updated.status, 0) << updated.errors;
    ASSERT_EQ(written_names(updated), (std::vector<std::string>{"dos/dos.img"}));
    EXPECT_TRUE(updated.written.front().lent_image);
    EXPECT_EQ(file_bytes(lent / "dos.img"), image) << "the lent image stays as it was";
    ASSERT_TRUE(updated.picture) << "read through the sectors taken";
    EXPECT_EQ(updated.picture->file, "dos.img/game/PLAYER.LST");
    EXPECT_EQ(picture_rows(*updated.picture), rows_of(written_data("PLAYER.LST")));

    io::bytes patched = image;
    for (const auto& [n, data] : updated.written.front().changed_blocks) {
        ASSERT_EQ(data.size(), 512u);
        // Keeps the copy below inside the image. For 1474560 bytes there are 2880 sectors, so 2879
        // is the last number allowed.
        ASSERT_LT(n, image.size() / 512);
        std::copy(data.begin(), data.end(), patched.begin() + static_cast<std::ptrdiff_t>(n * 512));
    }
    // Lists the file that was there before as well as the four written, so an old file lost or
    // damaged by the update is caught too.
    std::map<std::string, test::fat_bytes> expected{{"GAME/README.TXT", test::fat_pattern(700, 1)}};
    for (const written_file& file : in_folder.written) expected["GAME/" + file.name] = file.data;
    test::expect_fat_sound(patched, 0, expected);

    // Puts the patched image in the lent file's place, so the next run reads the very sectors that
    // the first one gave back.
    write_bytes(lent / "dos.img", patched);
    conversion_request from_image;
    from_image.way = cli::direction::dos_to_amiga;
    from_image.dos_is_image = true;
    from_image.dos_folder = "GAME";
    from_image.dos = {picked_file::lent("dos.img", lent / "dos.img")};
    const conversion_outcome read = run_conversion(from_image, work);
    ASSERT_EQ(read.status, 0) << read.errors;
    ASSERT_EQ(written_names(read), (std::vector<std::string>{"amiga/ZEZA_03"}));
    conversion_request from_folder;
    from_folder.way = cli::direction::dos_to_amiga;
    // Only the two player files are handed over, as from_image does not ask for levels either;
    // both runs then do the same job.
    for (const char* name : {"PLAYER.LST", "HALLFAME.LST"}) from_folder.dos.push_back({name, written_data(name)});
    const conversion_outcome folder_read = run_conversion(from_folder, work);
    ASSERT_EQ(folder_read.status, 0) << folder_read.errors;
    EXPECT_EQ(read.written.front().data, folder_read.written.front().data);
    // The reports must agree to the letter, so reading from an image leaves no trace in the text.
    EXPECT_EQ(read.report, folder_read.report);
}
