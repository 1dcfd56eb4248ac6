// Floppies read and written through an emulator's overlay, through the built
// korvix: overlays built as the emulators build them (tracks absent, written
// whole, turned anywhere in the rotation), in the places FS-UAE, WinUAE and
// Amiberry keep them under a temporary home folder. Each job is compared
// with the same job on a folder, or a plain image, of the disk the emulator
// shows.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include <signal.h>

#include "amiga_disk/volume.h"
#include "floppy/extended_adf.h"
#include "floppy/gzip.h"
#include "floppy/track_merge.h"
#include "disk_readers.h"
#include "folders.h"
#include "image_builder.h"
#include "overlay_builder.h"

using namespace korvix;
using namespace korvix::test;
namespace ib = korvix::image_builder;

namespace {

constexpr std::size_t LEVELS = 4;

// The save as the disk once held it, and as the emulator has it now: the
// player file and a level differ, so their tracks live in the overlay.
file_bytes build_disk(bool as_now) {
    ib::image disk(ib::FFS, ib::DD_BLOCKS, "Zeza");
    disk.scatter(5);
    disk.add_file(disk.root(), "README", patterned(3000, 70));
    file_bytes player = read_bytes(EXAMPLE);
    if (as_now) player[10] ^= 0x01;  // a player's name
    disk.add_file(disk.root(), "Zeza_03", player);
    disk.add_file(disk.root(), "ZEZA_02", patterned(LEVEL_LIST_FILE_MIN_SIZE, 50));
    for (std::size_t n = 1; n <= LEVELS; ++n) {
        disk.add_file(disk.root(), level_file(n), patterned(AMIGA_LEVEL_FILE_SIZE, static_cast<unsigned>(n + (as_now && n == 2 ? 90 : 0))));
    }
    return disk.bytes();
}

std::span<const std::uint8_t> track_in(const file_bytes& disk, std::size_t t) {
    return std::span(disk).subspan(t * ADF_TRACK_BYTES, ADF_TRACK_BYTES);
}

// The overlay an emulator leaves: every track where `now` differs from
// `base`, and a few that it rewrote unchanged, each turned by a random number
// of bits; the others absent.
file_bytes overlay_of(const file_bytes& base, const file_bytes& now, std::uint32_t slot, unsigned seed = 1) {
    file_bytes file = empty_container(OVERLAY_TRACKS, slot);
    std::mt19937 random(seed);
    for (std::size_t t = 0; t < 160; ++t) {
        const bool differs = !std::ranges::equal(track_in(base, t), track_in(now, t));
        if (!differs && t % 37 != 3) continue;
        const file_bytes raw = emulator_track(track_in(now, t), static_cast<unsigned>(t));
        put_container_track(file, t, rotated(raw, PAL_TRACK_BITS, random() % PAL_TRACK_BITS), PAL_TRACK_BITS, 1, slot);
    }
    return file;
}

file_bytes merged(const file_bytes& base, const file_bytes& overlay) {
    auto parsed = disk_image::extended_adf::parse(overlay, "overlay");
    EXPECT_TRUE(parsed) << parsed.error().message;
    if (!parsed) return {};
    auto disk = disk_image::merged_disk(base, parsed.value(), disk_image::container_role::overlay, "overlay");
    EXPECT_TRUE(disk) << disk.error().message;
    return disk ? disk.value() : file_bytes{};
}

// The files of a disk as the project's reader and check see them.
void expect_sound(const file_bytes& disk) {
    amiga_disk::memory_source blocks(disk);
    auto volume = amiga_disk::volume::open(blocks, "merged");
    ASSERT_TRUE(volume) << volume.error().message;
    auto checked = volume.value().check();
    EXPECT_TRUE(checked) << checked.error().message;
}

// Boot blocks of hand-assembled 68000 code, run by the emulated Amiga with
// the trackdisk request its boot code is given in a1 and exec in a6.
std::vector<std::uint16_t> words_of(std::uint32_t v) {
    return {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v)};
}

std::vector<std::uint16_t> boot_code(std::initializer_list<std::vector<std::uint16_t>> parts) {
    std::vector<std::uint16_t> code;
    for (const auto& part : parts) code.insert(code.end(), part.begin(), part.end());
    return code;
}

// AllocMem(length) into a4, then DoIO(command) on it at offset.
std::vector<std::uint16_t> alloc_code(std::uint32_t length) {
    return boot_code({{0x2A49, 0x203C}, words_of(length),  // movea.l a1,a5; move.l #length,d0
                      {0x7203, 0x4EAE, 0xFF3A, 0x2840},    // moveq #MEMF_CHIP|MEMF_PUBLIC,d1; AllocMem; movea.l d0,a4
                      {0x2B7C}, words_of(length), {0x0024},  // move.l #length,io_Length(a5)
                      {0x2B4C, 0x0028}});                  // move.l a4,io_Data(a5)
}
std::vector<std::uint16_t> io_code(std::uint16_t command, std::uint32_t offset) {
    return boot_code({{0x3B7C, command, 0x001C},             // move.w #command,io_Command(a5)
                      {0x2B7C}, words_of(offset), {0x002C},  // move.l #offset,io_Offset(a5)
                      {0x224D, 0x4EAE, 0xFE38}});            // movea.l a5,a1; DoIO
}
// a0 at the custom chips, the serial port at 9600 baud; "1:" waits until
// the port can take a byte.
const std::vector<std::uint16_t> SERIAL_CODE{0x41F9, 0x00DF, 0xF000, 0x317C, 0x0174, 0x0032};
const std::vector<std::uint16_t> WAIT_CODE{0x0828, 0x0005, 0x0018, 0x67F8};  // 1: btst #5,SERDATR(a0); beq.s 1b
constexpr std::uint16_t CMD_READ = 2, CMD_WRITE = 3, CMD_UPDATE = 4, TD_MOTOR = 9;

// Reads `length` bytes of the disk from `offset` (the emulated drive,
// overlay and all, decoded by trackdisk) and sends them out of the serial port.
std::vector<std::uint16_t> reader_code(std::uint32_t length, std::uint32_t offset) {
    return boot_code({alloc_code(length), io_code(CMD_READ, offset), SERIAL_CODE,
                      {0x224C, 0x223C}, words_of(length - 1),  // movea.l a4,a1; move.l #length-1,d1
                      WAIT_CODE,
                      {0x7000, 0x1019, 0x0040, 0x0100},  // moveq #0,d0; move.b (a1)+,d0; ori.w #$100,d0 (stop bit)
                      {0x3140, 0x0030, 0x51C9, 0xFFEA},  // move.w d0,SERDAT(a0); dbra d1,1b
                      {0x60FE}});                        // bra.s *
}

// Copies `length` bytes of the disk from `from` to `to` through trackdisk,
// flushes its buffer, stops the motor and sends a K.
std::vector<std::uint16_t> copier_code(std::uint32_t length, std::uint32_t from, std::uint32_t to) {
    return boot_code({alloc_code(length), io_code(CMD_READ, from), io_code(CMD_WRITE, to), io_code(CMD_UPDATE, to),
                      {0x2B7C, 0, 0, 0x0024}, io_code(TD_MOTOR, to),  // io_Length 0: the motor off
                      SERIAL_CODE, WAIT_CODE, {0x317C, 0x014B, 0x0030, 0x60FE}});  // 'K' into SERDAT; bra.s *
}

void put_boot_code(file_bytes& disk, const std::vector<std::uint16_t>& code) {
    for (std::size_t i = 0; i < code.size(); ++i) {
        disk[12 + 2 * i] = static_cast<std::uint8_t>(code[i] >> 8);
        disk[13 + 2 * i] = static_cast<std::uint8_t>(code[i]);
    }
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < 1024; at += 4) {
        if (at == 4) continue;
        const std::uint32_t v = long_at(disk, at);
        sum += v;
        if (sum < v) ++sum;  // the carry goes round
    }
    for (int i = 0; i < 4; ++i) disk[4 + i] = static_cast<std::uint8_t>(~sum >> (24 - 8 * i));
}

struct place {
    const char* what;
    const char* path;  // under the root; HOME is root/home
    std::uint32_t slot;
    bool under_home;
};

void PrintTo(const place& p, std::ostream* out) { *out << p.what; }

const place PLACES[] = {
    {"fs_uae_save_states", "home/Documents/FS-UAE/Save States/Default/Game.sdf", FS_UAE_SLOT, true},
    {"fs_uae_in_home", "home/FS-UAE/Save States/A1200/Game.sdf", FS_UAE_SLOT, true},
    {"fs_uae_beside", "Game.sdf", FS_UAE_SLOT, false},
    {"winuae_beside", "Game_save.adf", WINUAE_SLOT, false},
    {"winuae_original_path", "Game.save_adf", WINUAE_SLOT, false},
    {"amiberry", "home/.local/share/amiberry/Game_save.adf", WINUAE_SLOT, true},
};

class overlays : public e2e {
protected:
    void SetUp() override {
        e2e::SetUp();
        for (const char* name : {"HOME", "XDG_DATA_HOME", "FS_UAE_BASE_DIR"}) {
            const char* value = getenv(name);
            kept_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        setenv("HOME", (root / "home").c_str(), 1);
        fs::create_directories(root / "home");
        image = root / "Game.adf";
        base = build_disk(false);
        now = build_disk(true);
        ASSERT_NE(base, now);
        write_bytes(image, base);
        make_dos_folder(dos, LEVELS + 2);
    }
    void TearDown() override {
        for (const auto& [name, value] : kept_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        e2e::TearDown();
    }

    fs::path put_overlay(const place& p, const file_bytes& overlay) {
        const fs::path at = root / p.path;
        fs::create_directories(at.parent_path());
        write_bytes(at, overlay);
        return at;
    }

    // The same job on a plain image of the disk the emulator shows.
    run_result on_plain(const std::string& word, const file_bytes& disk, const fs::path& dos_folder) {
        const fs::path plain = root / "plain" / "Shown.adf";
        fs::create_directories(plain.parent_path());
        write_bytes(plain, disk);
        return korvix({word, plain.string(), dos_folder.string()});
    }

    // FS-UAE headless on the image, its overlays in `states`, until what it
    // sends over the serial port satisfies `done` (at most two minutes).
    bool run_emulator(const fs::path& states, const fs::path& serial, const std::function<bool(const std::string&)>& done) {
        fs::create_directories(root / "fs-uae");
        write_bytes(serial, {});
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        const pid_t emulator =
            // Started by its real path: through a link in another folder (a
            // PATH made of links) FS-UAE starts but never runs the disk.
            start_program({fs::canonical(program_path("fs-uae")).string(), "--headless=1", "--warp_mode=1", "--amiga_model=A500",
                           "--base_dir=" + (root / "fs-uae").string(), "--state_dir=" + states.string(),
                           "--floppy_drive_0=" + image.string(), "--serial_port=" + serial.string()},
                          scratch);
        bool seen = false;
        for (int i = 0; i < 1200 && !seen; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            seen = done(read_text(serial));
        }
        kill(emulator, SIGKILL);
        finish_program(emulator, scratch);
        return seen;
    }

    fs::path image;
    file_bytes base, now;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

class every_place : public overlays, public ::testing::WithParamInterface<place> {};

TEST_P(every_place, jobs_read_and_write_the_disk_the_emulator_shows) {
    const place p = GetParam();
    if (p.under_home && testing_windows_build()) GTEST_SKIP() << "the Windows build looks in the Windows folders";
    const fs::path overlay = put_overlay(p, overlay_of(base, now, p.slot));
    const file_bytes overlay_before = read_bytes(overlay);
    const std::string notice = "korvix: reading '" + image.string() + "' through its overlay '" + overlay.string() + "'\n";

    // Reading: what a plain image of the shown disk gives.
    const fs::path plain_dos = root / "plain_dos";
    fs::copy(dos, plain_dos);
    const run_result read = korvix({"adl", image.string(), dos.string()});
    const run_result read_plain = on_plain("adl", now, plain_dos);
    ASSERT_EQ(read_plain.status, 0) << read_plain.err;
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.err, notice);
    EXPECT_EQ(read.out, read_plain.out);
    EXPECT_EQ(take_snapshot(dos), take_snapshot(plain_dos));
    EXPECT_EQ(read_bytes(image), base);
    EXPECT_EQ(read_bytes(overlay), overlay_before);

    // Writing: into the overlay alone, the same files as a folder run.
    const fs::path shown_folder = root / "shown";
    fs::create_directory(shown_folder);
    amiga_disk::memory_source blocks(now);
    auto volume = amiga_disk::volume::open(blocks, "now");
    ASSERT_TRUE(volume);
    const auto top = volume.value().find_folder({});
    ASSERT_TRUE(top);
    std::vector<std::string> names{"README", "Zeza_03", "ZEZA_02"};
    for (std::size_t n = 1; n <= LEVELS; ++n) names.push_back(level_file(n));
    for (const std::string& name : names) {
        auto data = volume.value().read_file(top.value(), name, 1u << 20);
        ASSERT_TRUE(data);
        write_bytes(shown_folder / name, data.value());
    }
    fs::create_directory(root / "folder_dos");
    make_dos_folder(root / "folder_dos", LEVELS + 2);
    make_dos_folder(dos, LEVELS + 2);
    ASSERT_EQ(korvix({"dal", shown_folder.string(), (root / "folder_dos").string()}).status, 0);
    const run_result write = korvix({"dal", image.string(), dos.string()});
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(write.err, notice);
    EXPECT_EQ(read_bytes(image), base) << "the image itself stays as it was";
    const file_bytes overlay_after = read_bytes(overlay);
    ASSERT_EQ(overlay_after.size(), overlay_before.size());
    const file_bytes disk_after = merged(base, overlay_after);
    ASSERT_FALSE(disk_after.empty());
    expect_sound(disk_after);

    // Tracks the job did not change keep their entry and slot byte for byte.
    auto parsed = disk_image::extended_adf::parse(overlay_before, "before");
    ASSERT_TRUE(parsed);
    for (std::size_t t = 0; t < OVERLAY_TRACKS; ++t) {
        if (t < 160 && !std::ranges::equal(track_in(now, t), track_in(disk_after, t))) continue;
        const auto& track = parsed.value().tracks()[t];
        ASSERT_TRUE(std::equal(overlay_before.begin() + 12 + 12 * t, overlay_before.begin() + 24 + 12 * t,
                               overlay_after.begin() + 12 + 12 * t)) << "entry of track " << t;
        ASSERT_TRUE(std::equal(overlay_before.begin() + track.slot_at, overlay_before.begin() + track.slot_at + track.slot_size,
                               overlay_after.begin() + track.slot_at)) << "slot of track " << t;
    }
    image_files expected;
    for (const auto& [name, data] : take_snapshot(shown_folder)) expected[name] = file_bytes(data.begin(), data.end());
    expect_readers_accept(disk_after, expected);
}

INSTANTIATE_TEST_SUITE_P(, every_place, ::testing::ValuesIn(PLACES),
                         [](const auto& info) { return std::string(info.param.what); });

// --overlay names an overlay korvix would not find; --no-overlay reads the
// image alone, and a write names the overlay that will hide part of it;
// --backup keeps the overlay as it was, and a dry run changes nothing.
TEST_F(overlays, the_options_pick_the_overlay_or_the_image_alone) {
    const fs::path mine = root / "elsewhere" / "mine.sdf", found = root / "Game.sdf";
    fs::create_directories(mine.parent_path());
    const file_bytes overlay = overlay_of(base, now, FS_UAE_SLOT);
    write_bytes(mine, overlay);
    const fs::path plain_dos = root / "plain_dos";
    fs::copy(dos, plain_dos);

    const run_result named = korvix({"--overlay", mine.string(), "ad", image.string(), dos.string()});
    const run_result shown = on_plain("ad", now, plain_dos);
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.err, "korvix: reading '" + image.string() + "' through its overlay '" + mine.string() + "'\n");
    EXPECT_EQ(named.out, shown.out);

    write_bytes(found, overlay);
    const run_result alone = korvix({"--no-overlay", "ad", image.string(), dos.string()});
    const run_result as_base = on_plain("ad", base, plain_dos);
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.err, "");
    EXPECT_EQ(alone.out, as_base.out);
    EXPECT_NE(alone.out, shown.out);

    const run_result dry = korvix({"-bn", "da", image.string(), dos.string()});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.err, "korvix: reading '" + image.string() + "' through its overlay '" + found.string() +
                           "'\nkorvix: would keep the old overlay as '" + found.string() + "~'\n" +
                           with_dirs("korvix: would replace '{A}/Zeza_03', 2048 bytes\n", image, dos));
    EXPECT_EQ(read_bytes(found), overlay);
    EXPECT_FALSE(fs::exists(root / "Game.sdf~"));
    const run_result kept = korvix({"-b", "da", image.string(), dos.string()});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(read_bytes(root / "Game.sdf~"), overlay);
    EXPECT_NE(read_bytes(found), overlay);
    EXPECT_EQ(read_bytes(image), base);
    EXPECT_FALSE(fs::exists(root / "Game.adf~"));

    const run_result written_alone = korvix({"--no-overlay", "da", image.string(), dos.string()});
    EXPECT_EQ(written_alone.status, 0);
    EXPECT_EQ(written_alone.err, "korvix: '" + found.string() + "' is an emulator's overlay of '" + image.string() +
                                     "': the emulator will show its tracks over part of this change\n");
    EXPECT_NE(read_bytes(image), base);
    expect_sound(read_bytes(image));
}

TEST_F(overlays, overlay_options_that_contradict_are_usage_errors) {
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"ad", image.string(), dos.string(), "--overlay"}, "korvix: --overlay needs the overlay file after it\n"},
        {{"--no-overlay", "--overlay=x.sdf", "ad", image.string(), dos.string()},
         "korvix: --overlay and --no-overlay cannot be given together\n"},
    };
    for (const auto& c : cases) {
        const run_result run = korvix(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out.rfind("korvix ad|da", 0), 0u) << "the usage";
    }
    EXPECT_EQ(read_bytes(image), base);
}

// An overlay korvix cannot read through stops every job before it writes:
// the image and the overlay stay byte for byte.
TEST_F(overlays, an_overlay_that_cannot_be_read_through_leaves_everything_as_it_was) {
    const fs::path at = root / "Game.sdf";
    const file_bytes good = overlay_of(base, now, FS_UAE_SLOT);
    auto parsed = disk_image::extended_adf::parse(good, "x");
    ASSERT_TRUE(parsed);
    std::size_t present = 0;
    while (parsed.value().tracks()[present].bit_length == 0) ++present;
    const struct {
        const char* what;
        std::function<void(file_bytes&)> spoil;
        std::string message;  // how the refusal begins
    } cases[] = {
        {"flipped bits in a track",
         [&](file_bytes& f) {
             for (std::size_t at : {3000, 7000, 11000}) f[parsed.value().tracks()[present].slot_at + at] ^= 0x30;
         },
         "'" + at.string() + "' track " + std::to_string(present) + ": sector "},
        {"a track table past its end", [](file_bytes& f) { f.resize(5000); },
         "'" + at.string() + "' is a damaged extended ADF: track 0's slot runs past the end of the file"},
        {"not an overlay at all", [](file_bytes& f) { f = patterned(3000, 9); },
         "'" + at.string() + "' is not an emulator's overlay: it does not start with UAE-1ADF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        file_bytes spoilt = good;
        c.spoil(spoilt);
        write_bytes(at, spoilt);
        const snapshot before = take_snapshot(root);
        for (const std::string word : {"adl", "dal"}) {
            const run_result run = korvix({word, image.string(), dos.string()});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err.rfind("korvix: " + c.message, 0), 0u) << run.err;
            EXPECT_TRUE(run.err.ends_with("; --no-overlay reads the image alone, without the emulator's writes\n"))
                << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(take_snapshot(root) == before) << "a file changed";
        }
    }
    const run_result missing = korvix({"--overlay", (root / "none.sdf").string(), "ad", image.string(), dos.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.sdf"), std::string::npos) << missing.err;
}

// An overlay that is a link to nothing (a drive not mounted, a synced folder
// not there yet) still holds the emulator's writes: korvix reads neither the
// image alone, which is not the disk the emulator shows, nor writes into it,
// where the emulator's tracks would hide the change once the file is back.
// It says so, and goes on only when told to use the image alone.
TEST_F(overlays, an_overlay_that_is_a_link_to_nothing_is_refused_until_the_image_alone_is_asked_for) {
    KORVIX_SKIP_ON_WINDOWS("Windows links are not followed");
    const fs::path gone = root / "gone" / "Game.sdf";
    const struct {
        const char* what;
        fs::path link;
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {"found beside the image", root / "Game_save.adf", {},
         "korvix: cannot read the overlay '" + (root / "Game_save.adf").string() + "': it is a symbolic link to '" +
             gone.string() + "', which does not exist; the emulator keeps its writes to '" + image.string() +
             "' there: bring that file back, or give --no-overlay to use the image alone\n"},
        {"found in FS-UAE's folders", root / "home/Documents/FS-UAE/Save States/Default/Game.sdf", {},
         "korvix: cannot read the overlay '" + (root / "home/Documents/FS-UAE/Save States/Default/Game.sdf").string() +
             "': it is a symbolic link to '" + gone.string() + "', which does not exist; the emulator keeps its writes to '" +
             image.string() + "' there: bring that file back, or give --no-overlay to use the image alone\n"},
        {"named", root / "mine.sdf", {"--overlay", (root / "mine.sdf").string()},
         "korvix: cannot read '" + (root / "mine.sdf").string() + "': it is a symbolic link to '" + gone.string() +
             "', which does not exist\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.link.parent_path());
        fs::create_symlink(gone, c.link);
        const snapshot before = take_snapshot(root);
        for (const std::vector<std::string>& job : {std::vector<std::string>{"ad"}, {"da"}, {"-n", "da"}}) {
            std::vector<std::string> args = c.options;
            args.insert(args.end(), job.begin(), job.end());
            args.insert(args.end(), {image.string(), dos.string()});
            const run_result run = korvix(args);
            EXPECT_EQ(run.status, 1) << job.back();
            EXPECT_EQ(run.err, c.err) << job.back();
            EXPECT_EQ(run.out, "") << job.back();
            EXPECT_TRUE(take_snapshot(root) == before) << job.back() << ": a file changed";
        }
        fs::remove(c.link);
    }
    fs::create_symlink(gone, root / "Game_save.adf");
    const run_result alone = korvix({"--no-overlay", "da", image.string(), dos.string()});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.err, "korvix: '" + (root / "Game_save.adf").string() + "' is an emulator's overlay of '" +
                             image.string() + "': the emulator will show its tracks over part of this change\n");
    EXPECT_NE(read_bytes(image), base);
}

// A damaged block is told in the file that holds it: the overlay, with the
// track, when the emulator's track stands over the image there; else the
// image, even though it is read through an overlay.
TEST_F(overlays, a_damaged_block_is_blamed_on_the_file_that_holds_it) {
    ib::image disk(ib::FFS, ib::DD_BLOCKS, "Zeza");
    const std::uint32_t header = disk.add_file(disk.root(), "ZEZA_03", read_bytes(EXAMPLE));
    const file_bytes sound = disk.bytes();
    file_bytes spoilt = sound;
    ib::break_checksum(spoilt, header);
    const std::size_t track = header / 11, elsewhere = (track + 40) % 160;
    const fs::path overlay = root / "Game.sdf";
    const std::string block = "korvix: damaged header block " + std::to_string(header) + " in ";
    const struct {
        const char* what;
        const file_bytes& image;
        const file_bytes& overlay_track_from;
        std::size_t overlay_track;
        std::string place;
    } cases[] = {
        {"in a track of the overlay", sound, spoilt, track,
         "track " + std::to_string(track) + " of the overlay '" + overlay.string() + "'"},
        {"in the image, its overlay holding other tracks", spoilt, spoilt, elsewhere, "'" + image.string() + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(image, c.image);
        file_bytes container = empty_container();
        const unsigned t = static_cast<unsigned>(c.overlay_track);
        put_container_track(container, t, emulator_track(track_in(c.overlay_track_from, t), t), PAL_TRACK_BITS);
        write_bytes(overlay, container);
        const run_result run = korvix({"ad", image.string(), dos.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("korvix: reading '" + image.string() + "' through its overlay '" + overlay.string() +
                                    "'\n" + block + c.place + ": ",
                                0),
                  0u)
            << run.err;
    }
}

// An extended ADF as the image itself: read as the plain image of its
// tracks, written with its decoded tracks decoded, its MFM tracks MFM, and
// its size and table as they were.
TEST_F(overlays, an_extended_adf_image_is_read_and_written_like_a_plain_one) {
    file_bytes extended = empty_container(160, WINUAE_SLOT);
    for (std::size_t t = 0; t < 160; ++t) {
        if (t % 3 == 0) {
            put_container_track(extended, t, track_in(now, t), ADF_TRACK_BYTES * 8, 0, WINUAE_SLOT);
        } else {
            put_container_track(extended, t, emulator_track(track_in(now, t), static_cast<unsigned>(t)), PAL_TRACK_BITS,
                                1, WINUAE_SLOT);
        }
    }
    write_bytes(image, extended);
    const fs::path plain_dos = root / "plain_dos";
    fs::copy(dos, plain_dos);
    for (const std::string word : {"adl", "dal"}) {
        const run_result run = korvix({word, image.string(), dos.string()});
        const run_result plain = on_plain(word, now, plain_dos);
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(run.err, "") << word;
        EXPECT_EQ(run.out, plain.out) << word;
    }
    const file_bytes after = read_bytes(image);
    ASSERT_EQ(after.size(), extended.size());
    auto parsed = disk_image::extended_adf::parse(after, "after");
    ASSERT_TRUE(parsed) << parsed.error().message;
    for (std::size_t t = 0; t < 160; ++t) {
        EXPECT_EQ(parsed.value().tracks()[t].type, t % 3 == 0 ? 0 : 1) << "track " << t;
    }
    auto disk = disk_image::merged_disk({}, parsed.value(), disk_image::container_role::image, "after");
    ASSERT_TRUE(disk) << disk.error().message;
    EXPECT_NE(disk.value(), now);
    expect_sound(disk.value());
    expect_readers_accept(disk.value(), {{"README", patterned(3000, 70)}});
}

// A packed image with WinUAE's save image beside it: both jobs go through
// the save image, and the .adz stays as it was.
TEST_F(overlays, a_packed_image_is_read_and_written_through_its_save_image) {
    if (!disk_image::have_gzip()) GTEST_SKIP() << "built without zlib";
    const fs::path packed = root / "Game.adz", save = root / "Game_save.adf";
    auto bytes = disk_image::gzip_pack(base, "Game.adz");
    ASSERT_TRUE(bytes);
    write_bytes(packed, bytes.value());
    fs::remove(image);
    write_bytes(save, overlay_of(base, now, WINUAE_SLOT));
    const fs::path plain_dos = root / "plain_dos";
    fs::copy(dos, plain_dos);
    const std::string notice = "korvix: reading '" + packed.string() + "' through its overlay '" + save.string() + "'\n";
    for (const std::string word : {"adl", "dal"}) {
        const run_result run = korvix({word, packed.string(), dos.string()});
        const run_result plain = on_plain(word, now, plain_dos);
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(run.err, notice) << word;
        EXPECT_EQ(run.out, plain.out) << word;
    }
    EXPECT_EQ(read_bytes(packed), bytes.value());
    const file_bytes disk = merged(base, read_bytes(save));
    ASSERT_FALSE(disk.empty());
    EXPECT_NE(disk, now);
    expect_sound(disk);
}

// FS-UAE itself, headless with its built-in AROS ROM, boots the image with
// the overlay korvix wrote in its state folder, reads through trackdisk the
// tracks korvix changed and sends them over the serial port: the emulated
// machine sees the disk korvix means it to.
TEST_F(overlays, the_emulator_reads_the_tracks_korvix_wrote) {
    if (testing_windows_build() || !have_program("fs-uae")) GTEST_SKIP() << "needs FS-UAE";
    const fs::path states = root / "states", overlay = states / "Game.sdf", serial = root / "serial.out";
    fs::create_directories(states);
    write_bytes(overlay, overlay_of(base, now, FS_UAE_SLOT));
    const file_bytes shown_before = merged(base, read_bytes(overlay));
    const run_result write = korvix({"--overlay", overlay.string(), "dal", image.string(), dos.string()});
    ASSERT_EQ(write.status, 0) << write.err;
    const file_bytes shown_after = merged(base, read_bytes(overlay));
    std::size_t first = 1;
    while (first < 160 && std::ranges::equal(track_in(shown_before, first), track_in(shown_after, first))) ++first;
    ASSERT_LT(first, 160u);
    first = std::min<std::size_t>(first, 160 - 11);
    const std::uint32_t length = 11 * ADF_TRACK_BYTES, offset = static_cast<std::uint32_t>(first * ADF_TRACK_BYTES);
    file_bytes booting = base;
    put_boot_code(booting, reader_code(length, offset));
    write_bytes(image, booting);  // track 0 is the base's: the overlay holds none of it

    const std::string expected(shown_after.begin() + offset, shown_after.begin() + offset + length);
    const bool seen = run_emulator(states, serial, [&](const std::string& sent) {
        return sent.find(expected) != std::string::npos;
    });
    EXPECT_TRUE(seen) << "the emulator sent " << read_text(serial).size() << " bytes";
}

// The other way round: FS-UAE writes tracks (tracks 2 and 3 copied over 150
// and 151, by trackdisk) into the overlay it creates, wherever its write
// began in the rotation; korvix reads them back and a job goes through them.
TEST_F(overlays, korvix_reads_the_tracks_the_emulator_wrote) {
    if (testing_windows_build() || !have_program("fs-uae")) GTEST_SKIP() << "needs FS-UAE";
    const fs::path states = root / "states", serial = root / "serial.out";
    fs::create_directories(states);
    file_bytes booting = base;
    constexpr std::uint32_t length = 2 * ADF_TRACK_BYTES;
    put_boot_code(booting, copier_code(length, 2 * ADF_TRACK_BYTES, 150 * ADF_TRACK_BYTES));
    ASSERT_FALSE(std::equal(booting.begin() + 2 * ADF_TRACK_BYTES, booting.begin() + 4 * ADF_TRACK_BYTES,
                            booting.begin() + 150 * ADF_TRACK_BYTES)) << "the copy must show";
    write_bytes(image, booting);
    const bool copied = run_emulator(states, serial, [](const std::string& sent) {
        return !sent.empty() && sent.back() == 'K';
    });
    ASSERT_TRUE(copied) << "the emulator sent " << read_text(serial).size() << " bytes";
    ASSERT_TRUE(fs::exists(states / "Game.sdf"));
    auto written = disk_image::extended_adf::parse(read_bytes(states / "Game.sdf"), "Game.sdf");
    ASSERT_TRUE(written);
    EXPECT_EQ(written.value().tracks()[150].bit_length, PAL_TRACK_BITS);
    EXPECT_EQ(written.value().tracks()[151].bit_length, PAL_TRACK_BITS);

    const file_bytes shown = merged(booting, read_bytes(states / "Game.sdf"));
    ASSERT_EQ(shown.size(), booting.size());
    file_bytes expected = booting;
    std::copy_n(booting.begin() + 2 * ADF_TRACK_BYTES, length, expected.begin() + 150 * ADF_TRACK_BYTES);
    EXPECT_TRUE(shown == expected) << "the emulator's tracks read back otherwise";

    const fs::path plain_dos = root / "plain_dos";
    fs::copy(dos, plain_dos);
    const run_result through = korvix({"--overlay", (states / "Game.sdf").string(), "ad", image.string(), dos.string()});
    const run_result plain = on_plain("ad", expected, plain_dos);
    EXPECT_EQ(through.status, plain.status) << through.err;
    EXPECT_EQ(through.out, plain.out);
}

}  // namespace
