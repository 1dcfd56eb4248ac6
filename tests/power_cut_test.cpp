// A power cut at any moment of a real run: the built korvix runs once with
// every call that changes a file recorded (tests/record_shim.cpp); each
// state a power cut could leave (tests/power_cut_replay.h says which) is
// laid out in the same folder, and korvix runs again as a user would. A job
// must then be wholly old or wholly new, the volume sound for korvix's check
// and unadf, and, once korvix has written there again, nothing of the cut
// run left behind. KORVIX_TEST_SHOW_STATES=1 prints every state tried and
// what became of it.

#include <functional>
#include <iostream>

#include "amiga_disk/volume.h"
#include "archive/install_archive.h"
#include "archive/zip_writer.h"
#include "disk_readers.h"
#include "fat_fs/volume.h"
#include "fat_images.h"
#include "floppy/extended_adf.h"
#include "floppy/track_merge.h"
#include "folders.h"
#include "hdf_builder.h"
#include "image_builder.h"
#include "overlay_builder.h"
#include "power_cut_replay.h"

using namespace korvix;
using namespace korvix::test;
namespace ib = korvix::image_builder;
namespace pc = korvix::test::power_cut;

namespace {

// -- the model on a hand-made record ------------------------------------------

record::entry made(record::kind what, std::uint64_t ino, std::string path = {}, std::string path2 = {},
                   std::vector<std::uint8_t> data = {}) {
    record::entry e;
    e.what = what;
    e.dev = 1;
    e.ino = ino;
    e.path = std::move(path);
    e.path2 = std::move(path2);
    e.data = std::move(data);
    if (what == record::kind::create) e.extra = 0644;
    return e;
}

pc::item file_of(std::vector<std::uint8_t> bytes) {
    pc::item it;
    it.bytes = std::move(bytes);
    return it;
}

// Two files replaced through temporaries, each flushed before its rename,
// the folder flushed once after both renames: the way a job is not whole.
TEST(power_cut_model, a_rename_waits_for_its_folder_and_a_write_for_its_file) {
    using k = record::kind;
    const std::vector<std::uint8_t> old_a(700, 'a'), old_b(700, 'b'), new_a(1500, 'A'), new_b(1500, 'B');
    pc::scanned_tree before;
    before.items["/r/A"] = file_of(old_a);
    before.items["/r/B"] = file_of(old_b);
    before.ids["/r/A"] = {1, 1};
    before.ids["/r/B"] = {1, 2};
    std::vector<record::entry> run{made(k::create, 3, "/r/.A.tmp"), made(k::write, 3, {}, {}, new_a),
                                   made(k::fdatasync, 3),           made(k::create, 4, "/r/.B.tmp"),
                                   made(k::write, 4, {}, {}, new_b), made(k::fdatasync, 4),
                                   made(k::rename, 3, "/r/.A.tmp", "/r/A"), made(k::rename, 4, "/r/.B.tmp", "/r/B"),
                                   made(k::fsync, 9, "/r")};
    run.back().extra = 1;  // the folder
    const pc::replay replay(before, run, "/r");
    ASSERT_EQ(replay.outside(), std::vector<std::string>{});
    EXPECT_EQ(replay.everything(), (pc::tree{{"/r/A", file_of(new_a)}, {"/r/B", file_of(new_b)}}));

    const auto states = replay.crash_states(7, 8);
    bool half_new = false, torn_temporary = false, temporary_left = false;
    for (const pc::crash_state& s : states) {
        SCOPED_TRACE(s.shows);
        pc::tree t = replay.lay(s);
        // A file renamed in was flushed first: never torn under its name.
        EXPECT_TRUE(t["/r/A"].bytes == old_a || t["/r/A"].bytes == new_a);
        EXPECT_TRUE(t["/r/B"].bytes == old_b || t["/r/B"].bytes == new_b);
        // What the folder's flush made durable is never lost.
        if (s.point == run.size()) {
            EXPECT_TRUE(t["/r/A"].bytes == new_a && t["/r/B"].bytes == new_b);
        }
        half_new = half_new || (t["/r/A"].bytes == new_a && t["/r/B"].bytes == old_b);
        temporary_left = temporary_left || t.count("/r/.A.tmp");
        torn_temporary = torn_temporary || (t.count("/r/.A.tmp") && t["/r/.A.tmp"].bytes.size() == 1024);
    }
    EXPECT_TRUE(half_new);
    EXPECT_TRUE(temporary_left);
    EXPECT_TRUE(torn_temporary) << "a write of three sectors cut after two";

    // The same seed, the same states.
    const auto again = replay.crash_states(7, 8);
    ASSERT_EQ(again.size(), states.size());
    for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(again[i].shows, states[i].shows);
}

// -- the real runs ------------------------------------------------------------

constexpr std::size_t LEVELS = 3;
constexpr unsigned SEED = 25;

using job_files = std::map<std::string, std::map<std::string, file_bytes>>;  // job -> file -> bytes

std::map<std::string, file_bytes> files_in(const fs::path& dir, const std::vector<std::string>& names) {
    std::map<std::string, file_bytes> files;
    for (const std::string& name : names)
        if (fs::exists(dir / name)) files[name] = read_bytes(dir / name);
    return files;
}

std::vector<std::string> amiga_level_names() {
    std::vector<std::string> names{"ZEZA_02"};
    for (std::size_t n = 1; n <= LEVELS; ++n) names.push_back(level_file(n));
    return names;
}

job_files amiga_jobs_of(const fs::path& dir) {
    return {{"players", files_in(dir, {"ZEZA_03"})}, {"levels", files_in(dir, amiga_level_names())}};
}

job_files dos_jobs_of(const fs::path& dir) {
    return {{"players", files_in(dir, {"PLAYER.LST", "HALLFAME.LST"})},
            {"levels", files_in(dir, {"LEVEL.LST", "LEVELS.DAT"})}};
}

// The jobs' files in a folder of a volume, or why they cannot be read.
std::string amiga_jobs_on(const file_bytes& disk, const std::vector<std::string>& folder, job_files& jobs) {
    amiga_disk::memory_source blocks(disk);
    auto volume = amiga_disk::volume::open(blocks, "volume");
    if (!volume) return volume.error().message;
    if (auto checked = volume.value().check(); !checked) return checked.error().message;
    auto at = volume.value().find_folder(folder);
    if (!at) return at.error().message;
    const std::vector<std::string> players{"ZEZA_03"};
    for (const auto& [job, names] : {std::pair{"players", players}, std::pair{"levels", amiga_level_names()}}) {
        for (const std::string& name : names) {
            auto got = volume.value().read_file(at.value(), name, 1u << 20);
            if (got) jobs[job][name] = got.value();
        }
    }
    return "";
}

// What unadf says against a volume it lists, once per distinct volume. It
// takes any file under /dev for a device, so its copy lies in the temporary
// folder, never in the test's folder in memory.
std::string unadf_complaint(const file_bytes& disk) {
    static std::map<std::size_t, std::string> told;
    if (!have_program("unadf")) return "";
    const std::size_t key = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(disk.data()), disk.size()));
    if (const auto it = told.find(key); it != told.end()) return it->second;
    const fs::path scratch = fs::temp_directory_path() / ("korvix-power-cut-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    const fs::path adf = scratch / "volume.adf";
    write_bytes(adf, disk);
    const reader_run listed = run_reader({"unadf", "-l", "-r", adf.string()}, scratch);
    std::string complaint;
    if (listed.status != 0 || !unadf_warnings(listed.err).empty())
        complaint = "unadf: status " + std::to_string(listed.status) + ": " + unadf_warnings(listed.err);
    fs::remove_all(scratch);
    return told[key] = complaint;
}

// One place and its jobs: the run that is cut, the run after it that reads
// the place (into a folder of its own), and how to read the jobs back.
struct place_case {
    std::vector<std::string> run;
    std::vector<std::string> reading;
    std::function<void()> before_reading = [] {};
    // The jobs' files as they stand, or why the place is unsound.
    std::function<std::string(job_files&)> jobs = {};
    // A journal that the reading run must settle; temporaries wait for the
    // next run that writes the place.
    std::optional<fs::path> journal = {};
    // What else must hold after the reading run: empty when it does.
    std::function<std::string()> after_reading = [] { return std::string(); };
    int random_states_per_flush = 40;
};

std::string job_verdict(const job_files& now, const job_files& old_jobs, const job_files& new_jobs) {
    std::string verdict;
    for (const auto& [job, files] : now) {
        if (files == old_jobs.at(job) || files == new_jobs.at(job)) continue;
        std::string which;
        for (const auto& [name, bytes] : new_jobs.at(job)) {
            const auto at = files.find(name);
            const char* state = at == files.end() ? "missing"
                                : at->second == bytes ? "new"
                                : old_jobs.at(job).count(name) && at->second == old_jobs.at(job).at(name) ? "old"
                                                                                                          : "neither";
            which += std::string(which.empty() ? "" : ", ") + name + " " + state;
        }
        verdict += "the " + job + " job is part old, part new (" + which + "); ";
    }
    return verdict;
}

std::set<std::string> names_of(const pc::tree& t) {
    std::set<std::string> names;
    for (const auto& [name, it] : t) names.insert(name);
    return names;
}

std::string listed(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += " '" + fs::path(name).filename().string() + "'";
    return text;
}

class power_cut : public e2e {
protected:
    // Each state's runs flush what they write; in memory that costs nothing.
    std::string root_pattern() const override {
        return fs::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0 ? "/dev/shm/korvix-power-cut-XXXXXX"
                                                                              : e2e::root_pattern();
    }

    void SetUp() override {
        e2e::SetUp();
        KORVIX_SKIP_ON_WINDOWS("the run is recorded by a preloaded library, which works on Linux processes");
        const char* home = getenv("HOME");
        kept_home_ = home ? std::optional<std::string>(home) : std::nullopt;
        setenv("HOME", (root / "home").c_str(), 1);  // no emulator's folders but the test's
        fs::create_directories(root / "home");
        tree = root / "tree";
        other = root / "other";
        fs::create_directories(tree / "dos");
        fs::create_directory(other);
    }

    void TearDown() override {
        if (kept_home_) setenv("HOME", kept_home_->c_str(), 1);
        else unsetenv("HOME");
        e2e::TearDown();
    }

    run_result recorded(const std::vector<std::string>& command, const fs::path& record_file) {
        const char* asan = getenv("ASAN_OPTIONS");
        const std::optional<std::string> kept_asan = asan ? std::optional<std::string>(asan) : std::nullopt;
        setenv("LD_PRELOAD", KORVIX_RECORD_SHIM, 1);
        setenv("KORVIX_TEST_RECORD", record_file.c_str(), 1);
        // The sanitizer runtime would otherwise insist on coming first.
        setenv("ASAN_OPTIONS", (kept_asan.value_or("") + ":verify_asan_link_order=0").c_str(), 1);
        const run_result run = run_program(command, scratch);
        unsetenv("LD_PRELOAD");
        unsetenv("KORVIX_TEST_RECORD");
        if (kept_asan) setenv("ASAN_OPTIONS", kept_asan->c_str(), 1);
        else unsetenv("ASAN_OPTIONS");
        return run;
    }

    struct outcome {
        std::size_t states = 0, failed = 0;
        std::string examples;  // the first failures, with their states
    };

    // Records the case's run, then tries every crash state of it, as the
    // record is or as `altered` makes it.
    void try_every_cut(const place_case& c, outcome& out,
                       const std::function<void(std::vector<record::entry>&)>& altered = {}) {
        job_files old_jobs, new_jobs;
        ASSERT_EQ(c.jobs(old_jobs), "");
        const pc::scanned_tree before = pc::scan(tree);
        const fs::path record_file = root / "record";
        const run_result run = recorded(korvix_command(c.run), record_file);
        ASSERT_EQ(run.status, 0) << run.err;
        const pc::scanned_tree after = pc::scan(tree);
        ASSERT_EQ(c.jobs(new_jobs), "");
        for (const auto& [job, files] : new_jobs) ASSERT_NE(files, old_jobs.at(job)) << "the " << job << " job changes nothing";

        auto entries = record::read_record(record_file);
        ASSERT_TRUE(entries) << "the record ends inside an entry";
        if (altered) altered(*entries);
        const pc::replay replay(before, *entries, tree);
        ASSERT_EQ(replay.outside(), std::vector<std::string>{}) << "korvix changed files outside its folders";
        // A call the shim missed would show here: the record, replayed whole,
        // must give what the run left.
        const pc::tree everything = replay.everything();
        ASSERT_EQ(names_of(everything), names_of(after.items));
        for (const auto& [name, it] : after.items)
            ASSERT_TRUE(everything.at(name) == it) << name << " is not what the record gives";

        const auto states = replay.crash_states(SEED, c.random_states_per_flush);
        const std::set<std::string> names_after = names_of(after.items);
        std::set<std::size_t> rerun_seen;
        const bool show_states = getenv("KORVIX_TEST_SHOW_STATES") != nullptr;
        for (const pc::crash_state& state : states) {
            pc::lay_out(replay.lay(state), tree);
            std::string verdict = next_runs(c, state, old_jobs, new_jobs, names_after, rerun_seen);
            if (show_states) std::cout << "[ power cut ] " << (verdict.empty() ? "whole" : verdict) << "\n  " << state.shows << std::endl;
            if (verdict.empty()) continue;
            if (++out.failed <= 3) out.examples += "\n- " + verdict + "\n  " + state.shows;
        }
        out.states = states.size();
        std::cout << "[ power cut ] " << entries->size() << " calls recorded, " << replay.steps() << " steps, "
                  << states.size() << " crash states, " << out.failed << " failed" << std::endl;
    }

    void expect_whole_after_any_cut(const place_case& c) {
        outcome out;
        try_every_cut(c, out);
        if (HasFatalFailure()) return;
        EXPECT_EQ(out.failed, 0u) << "of " << out.states << " crash states; the first ones:" << out.examples;
        EXPECT_GT(out.states, 5u);
    }

    // The reading run on the state as laid out, then the same run as was cut.
    std::string next_runs(const place_case& c, const pc::crash_state& state, const job_files& old_jobs,
                          const job_files& new_jobs, const std::set<std::string>& names_after,
                          std::set<std::size_t>& rerun_seen) {
        fs::remove_all(other);
        fs::create_directory(other);
        c.before_reading();
        const run_result reading = korvix(c.reading);
        if (reading.status != 0)
            return "the next run exited with " + std::to_string(reading.status) + ": " + reading.err;
        job_files now;
        if (std::string unsound = c.jobs(now); !unsound.empty()) return "after the next run: " + unsound;
        if (std::string verdict = job_verdict(now, old_jobs, new_jobs); !verdict.empty()) return "after the next run " + verdict;
        // The report is of the players: once it is out, their job is done.
        if (state.reported && now.at("players") != new_jobs.at("players"))
            return "the report was printed, yet after the next run the players job is old";
        if (std::string wrong = c.after_reading(); !wrong.empty()) return "after the next run " + wrong;
        if (c.journal && fs::exists(*c.journal)) return "the next run left the journal";
        const pc::tree recovered = pc::scan(tree).items;

        // The same run again, once per tree the reading run left.
        std::string whole;
        for (const auto& [name, it] : recovered)
            whole += name + '\0' + std::string(it.bytes.begin(), it.bytes.end()) + '\0';
        if (!rerun_seen.insert(std::hash<std::string>{}(whole)).second) return "";
        const run_result again = korvix(c.run);
        if (again.status != 0) return "the run again exited with " + std::to_string(again.status) + ": " + again.err;
        job_files redone;
        if (std::string unsound = c.jobs(redone); !unsound.empty()) return "after the run again: " + unsound;
        if (redone != new_jobs) return "the run again did not write the jobs' files";
        const std::set<std::string> left = names_of(pc::scan(tree).items);
        if (left != names_after) return "the run again left" + listed(left) + " where a whole run leaves" + listed(names_after);
        return "";
    }

    // The jobs of an image's volume in `folder`, and the volume checked by
    // korvix and unadf.
    std::function<std::string(job_files&)> jobs_on_image(std::function<file_bytes()> volume,
                                                         std::vector<std::string> folder) {
        return [volume, folder](job_files& jobs) {
            const file_bytes disk = volume();
            if (disk.empty()) return std::string("the image is gone or unreadable");
            if (std::string why = amiga_jobs_on(disk, folder, jobs); !why.empty()) return why;
            return unadf_complaint(disk);
        };
    }

    fs::path tree, other;

private:
    std::optional<std::string> kept_home_;
};

// The Amiga files as the game leaves them, and the DOS files that dal
// writes over them.
std::map<std::string, file_bytes> game_files(const fs::path& scratch) {
    const fs::path folder = scratch / "game";
    fs::create_directories(folder);
    make_amiga_folder(folder, LEVELS);
    std::map<std::string, file_bytes> files;
    for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename().string()] = read_bytes(entry.path());
    fs::remove_all(folder);
    return files;
}

// Calls korvix does not make today are recorded too, each as the replay
// needs it to give back the tree the calls left.
TEST_F(power_cut, every_call_that_changes_a_file_is_recorded) {
    const fs::path folder = tree / "probe", record_file = root / "record";
    fs::create_directory(folder);
    const pc::scanned_tree before = pc::scan(tree);
    const run_result run = recorded({KORVIX_RECORD_SHIM_PROBE, folder.string()}, record_file);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.out, "done\n");
    const auto entries = record::read_record(record_file);
    ASSERT_TRUE(entries);
    std::set<record::kind> kinds;
    for (const record::entry& e : *entries) kinds.insert(e.what);
    for (int k = 1; k <= static_cast<int>(record::kind::output); ++k)
        EXPECT_TRUE(kinds.count(static_cast<record::kind>(k))) << "no entry of kind " << k;

    const pc::replay replay(before, *entries, tree);
    EXPECT_EQ(replay.outside(), std::vector<std::string>{});
    const pc::tree after = pc::scan(tree).items, everything = replay.everything();
    EXPECT_EQ(names_of(everything), names_of(after));
    for (const auto& [name, it] : after) {
        const auto got = everything.find(name);
        EXPECT_TRUE(got != everything.end() && got->second == it) << name << " is not what the record gives";
    }
}

class power_cut_on_a_hard_disk : public power_cut {
protected:
    // Work (DH1) holds the game in Games/Zeza, behind a small Workbench.
    place_case hard_disk_case(const std::vector<std::string>& options = {}) {
        constexpr std::uint64_t WORK_BLOCKS = 4096;  // unadf takes a smaller image for no device at all
        ib::image work(ib::FFS, WORK_BLOCKS, "Work");
        work.add_file(work.root(), "ReadMe", patterned(700, 3));
        const std::uint32_t zeza = work.add_folder(work.add_folder(work.root(), "Games"), "Zeza");
        for (const auto& [name, bytes] : game_files(scratch)) work.add_file(zeza, name, bytes);
        const std::vector<hdf_partition> partitions{
            {.drive_name = "DH0", .bytes = partition_stub(128, dos_type('D', 'O', 'S', 3), "Workbench")},
            {.drive_name = "DH1", .bytes = work.bytes()}};
        const std::size_t work_at = partition_start(partitions, 1) * HDF_BLOCK;
        old_image = build_hdf(partitions);
        image = tree / "Work.hdf";
        write_bytes(image, old_image);
        make_dos_folder(tree / "dos", LEVELS);
        const std::string inside = (image / "DH1" / "Games" / "Zeza").string();

        place_case c{.run = options, .reading = {"adl", inside, other.string()}};
        c.run.insert(c.run.end(), {"dal", inside, (tree / "dos").string()});
        c.jobs = jobs_on_image(
            [this, work_at] {
                const file_bytes now = read_bytes(image);
                // Outside the partition written, nothing may change.
                if (now.size() != old_image.size() ||
                    !std::equal(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(work_at), old_image.begin()))
                    return file_bytes{};
                return file_bytes(now.begin() + static_cast<std::ptrdiff_t>(work_at),
                                  now.begin() + static_cast<std::ptrdiff_t>(work_at + WORK_BLOCKS * HDF_BLOCK));
            },
            {"Games", "Zeza"});
        c.journal = tree / ".Work.hdf.korvix-journal";
        return c;
    }

    fs::path image;
    file_bytes old_image;
};

TEST_F(power_cut_on_a_hard_disk, dal_into_a_hard_disk_image_in_place) { expect_whole_after_any_cut(hard_disk_case()); }

// The backup is copied by the kernel before the first job's commit; once it
// stands under its name, it is the image as it was before the run.
TEST_F(power_cut_on_a_hard_disk, dal_with_a_backup_into_a_hard_disk_image) {
    place_case c = hard_disk_case({"-b"});
    c.random_states_per_flush = 12;  // the commit after the backup is the case above
    c.after_reading = [this] {
        const fs::path backup = tree / "Work.hdf~";
        return !fs::exists(backup) || read_bytes(backup) == old_image ? "" : "the backup is not the image before the run";
    };
    expect_whole_after_any_cut(c);
}

class power_cut_on_a_floppy : public power_cut {
protected:
    place_case floppy_case() {
        ib::image disk(ib::OFS, ib::DD_BLOCKS, "Game");
        for (const auto& [name, bytes] : game_files(scratch)) disk.add_file(disk.root(), name, bytes);
        const fs::path image = tree / "Game.adf";
        write_bytes(image, disk.bytes());
        make_dos_folder(tree / "dos", LEVELS);
        place_case c{.run = {"dal", image.string(), (tree / "dos").string()},
                     .reading = {"adl", image.string(), other.string()}};
        c.jobs = jobs_on_image([image] { return read_bytes(image); }, {});
        return c;
    }
};

TEST_F(power_cut_on_a_floppy, dal_into_a_floppy_image) { expect_whole_after_any_cut(floppy_case()); }

// The replay is only as good as the states it makes: without the flush of
// the new image before its rename, it must find the image that a cut
// leaves empty.
TEST_F(power_cut_on_a_floppy, a_rename_before_its_file_is_durable_is_found) {
    outcome out;
    try_every_cut(floppy_case(), out, [](std::vector<record::entry>& entries) {
        std::erase_if(entries, [](const record::entry& e) { return e.what == record::kind::fdatasync; });
    });
    EXPECT_GT(out.failed, 0u);
    EXPECT_NE(out.examples.find("the next run exited with 1"), std::string::npos) << out.examples;
}

TEST_F(power_cut, dal_through_an_emulator_overlay) {
    // The emulator has written the player file's tracks since the disk was made.
    const auto files = game_files(scratch);
    const auto disk_of = [&](bool as_now) {
        ib::image disk(ib::FFS, ib::DD_BLOCKS, "Game");
        for (auto [name, bytes] : files) {
            if (as_now && name == "ZEZA_03") bytes[10] ^= 0x01;
            disk.add_file(disk.root(), name, bytes);
        }
        return disk.bytes();
    };
    const file_bytes base = disk_of(false), now = disk_of(true);
    file_bytes overlay = empty_container(OVERLAY_TRACKS, WINUAE_SLOT);
    for (std::size_t t = 0; t < 160; ++t) {
        const auto track = [t](const file_bytes& d) { return std::span(d).subspan(t * ADF_TRACK_BYTES, ADF_TRACK_BYTES); };
        if (std::ranges::equal(track(base), track(now))) continue;
        put_container_track(overlay, t, emulator_track(track(now), static_cast<unsigned>(t)), PAL_TRACK_BITS, 1, WINUAE_SLOT);
    }
    const fs::path image = tree / "Game.adf", beside = tree / "Game_save.adf";
    write_bytes(image, base);
    write_bytes(beside, overlay);
    make_dos_folder(tree / "dos", LEVELS);

    place_case c{.run = {"dal", image.string(), (tree / "dos").string()}, .reading = {"adl", image.string(), other.string()}};
    c.jobs = jobs_on_image(
        [image, beside, base] {
            if (read_bytes(image) != base) return file_bytes{};  // the image itself is never written
            auto parsed = disk_image::extended_adf::parse(read_bytes(beside), "overlay");
            if (!parsed) return file_bytes{};
            auto disk = disk_image::merged_disk(base, parsed.value(), disk_image::container_role::overlay, "overlay");
            return disk ? disk.value() : file_bytes{};
        },
        {});
    expect_whole_after_any_cut(c);
}

// Folder jobs are renamed into place one file at a time, so a cut between
// two renames would leave a job part new but for the run's intent record,
// which the next run completes or discards.
TEST_F(power_cut, adl_into_a_dos_folder) {
    const fs::path amiga_folder = tree / "amiga", dos_folder = tree / "dos";
    fs::create_directory(amiga_folder);
    make_amiga_folder(amiga_folder, LEVELS);
    make_dos_folder(dos_folder, LEVELS + 2);  // an older save with more levels
    const fs::path template_folder = root / "amiga_template", reading_into = root / "reading";
    fs::create_directory(template_folder);
    make_amiga_folder(template_folder, LEVELS);

    place_case c{.run = {"adl", amiga_folder.string(), dos_folder.string()},
                 .reading = {"dal", reading_into.string(), dos_folder.string()}};
    c.before_reading = [=] {
        fs::remove_all(reading_into);
        fs::copy(template_folder, reading_into);
    };
    c.jobs = [=](job_files& jobs) {
        jobs = dos_jobs_of(dos_folder);
        return std::string();
    };
    expect_whole_after_any_cut(c);
}

TEST_F(power_cut, dal_into_an_amiga_folder) {
    const fs::path amiga_folder = tree / "amiga", dos_folder = tree / "dos";
    fs::create_directory(amiga_folder);
    make_amiga_folder(amiga_folder, LEVELS);
    make_dos_folder(dos_folder, LEVELS);

    place_case c{.run = {"dal", amiga_folder.string(), dos_folder.string()},
                 .reading = {"adl", amiga_folder.string(), other.string()}};
    c.jobs = [=](job_files& jobs) {
        jobs = amiga_jobs_of(amiga_folder);
        return std::string();
    };
    expect_whole_after_any_cut(c);
}

// DOSBox's overlay: the level list the game deleted from the base is marked
// so; the job's files go into the overlay, and the marker goes only after
// its file is there, so that no cut shows the base's deleted file.
TEST_F(power_cut, adl_into_a_dosbox_overlay_folder) {
    const fs::path amiga_folder = tree / "amiga", base = tree / "c" / "GAME", overlay = tree / "ovl" / "GAME";
    for (const fs::path& folder : {amiga_folder, base, overlay}) fs::create_directories(folder);
    make_amiga_folder(amiga_folder, LEVELS);
    make_dos_folder(base, LEVELS + 2);
    fs::copy_file(base / "PLAYER.LST", overlay / "PLAYER.LST");
    write_bytes(overlay / "DBOVERLAY_DEL_LEVELS.DAT", {});
    const fs::path reading_into = root / "reading", seen = root / "seen";

    place_case c{.run = {"adl", amiga_folder.string(), base.string(), "--dos-overlay", overlay.string()},
                 .reading = {"da", reading_into.string(), base.string(), "--dos-overlay", overlay.string()}};
    c.before_reading = [=] {
        fs::remove_all(reading_into);
        fs::create_directory(reading_into);
    };
    // What DOSBox shows: the overlay's file, else the base's unless marked.
    c.jobs = [=](job_files& jobs) {
        fs::remove_all(seen);
        fs::copy(base, seen);
        for (const auto& entry : fs::directory_iterator(overlay)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".")) continue;
            if (name.starts_with("DBOVERLAY_DEL_")) {
                if (!fs::exists(overlay / name.substr(14))) fs::remove(seen / name.substr(14));
                continue;
            }
            fs::copy_file(entry.path(), seen / name, fs::copy_options::overwrite_existing);
        }
        jobs = dos_jobs_of(seen);
        if (!files_in(base, {"PLAYER.LST", "HALLFAME.LST", "LEVEL.LST", "LEVELS.DAT"}).count("LEVELS.DAT"))
            return std::string("the base was written");
        return std::string();
    };
    expect_whole_after_any_cut(c);
}

// DOSBox Pure's save zip is replaced whole, as any output is.
TEST_F(power_cut, adl_into_a_dosbox_pure_save_zip) {
    if (!archive::can_read_archives()) GTEST_SKIP() << "built without libarchive";
    const fs::path amiga_folder = tree / "amiga", game = tree / "Game.zip", save = tree / "saves" / "Game.pure.zip";
    fs::create_directories(amiga_folder);
    fs::create_directories(save.parent_path());
    make_amiga_folder(amiga_folder, LEVELS);
    const fs::path dos_files = root / "dos_files";
    fs::create_directories(dos_files);
    make_dos_folder(dos_files, LEVELS);
    std::vector<archive::zip_entry> game_entries, save_entries;
    for (const char* name : {"PLAYER.LST", "HALLFAME.LST", "LEVEL.LST", "LEVELS.DAT"})
        game_entries.push_back({std::string("GAME/") + name, read_bytes(dos_files / name), 1'000'000'000});
    save_entries.push_back({"GAME/PLAYER.LST", patterned(2560, 9), 1'100'000'000});
    write_bytes(game, archive::rewrite_zip({}, "game", {}, game_entries).value());
    write_bytes(save, archive::rewrite_zip({}, "save", {}, save_entries).value());
    const file_bytes game_before = read_bytes(game);
    const fs::path reading_into = root / "reading";

    place_case c{.run = {"adl", amiga_folder.string(), (game / "GAME").string(), "--dos-overlay", save.string()},
                 .reading = {"da", reading_into.string(), game.string(), "--dos-overlay", save.string()}};
    c.before_reading = [=] {
        fs::remove_all(reading_into);
        fs::create_directory(reading_into);
    };
    // What DOSBox Pure shows: the save zip's file, else the game zip's.
    c.jobs = [=](job_files& jobs) {
        if (read_bytes(game) != game_before) return std::string("the game zip was written");
        std::map<std::string, file_bytes> seen;
        for (const fs::path& zip : {game, save}) {
            const file_bytes data = read_bytes(zip);
            auto listed = archive::list_members(data, "zip");
            if (!listed || listed.value().cut_short) return "'" + zip.string() + "' does not list";
            for (const archive::member& m : listed.value().members) {
                auto got = archive::extract_member(data, "zip", m);
                if (!got) return got.error().message;
                seen[m.path.substr(5)] = got.value();
            }
        }
        for (const auto& [job, names] : {std::pair{"players", std::vector<std::string>{"PLAYER.LST", "HALLFAME.LST"}},
                                         std::pair{"levels", std::vector<std::string>{"LEVEL.LST", "LEVELS.DAT"}}}) {
            jobs[job];
            for (const std::string& name : names) jobs[job][name] = seen.at(name);
        }
        return std::string();
    };
    expect_whole_after_any_cut(c);
}

// A FAT image on the DOS side is written in place behind the journal, as a
// hard-disk image is: after every cut each job reads old or new, and
// fsck.fat finds the volume sound.
TEST_F(power_cut, adl_into_a_fat_image) {
    KORVIX_NEED_FAT_TOOLS();
    const fs::path amiga_folder = tree / "amiga", image = tree / "dos.img", old_dos = root / "old_dos";
    fs::create_directory(amiga_folder);
    make_amiga_folder(amiga_folder, LEVELS);
    fs::create_directories(old_dos);
    make_dos_folder(old_dos, LEVELS + 2);  // an older save with more levels
    std::map<std::string, fat_bytes> files;
    for (const char* name : {"PLAYER.LST", "HALLFAME.LST", "LEVEL.LST", "LEVELS.DAT"}) {
        files[std::string("GAME/") + name] = read_bytes(old_dos / name);
    }
    write_bytes(image, make_fat_volume(scratch, 12, 1440, files));
    const fs::path reading_into = root / "reading";

    place_case c{.run = {"adl", amiga_folder.string(), (image / "GAME").string()},
                 .reading = {"da", reading_into.string(), (image / "GAME").string()}};
    c.before_reading = [=] {
        fs::remove_all(reading_into);
        fs::create_directory(reading_into);
    };
    c.jobs = [=, this](job_files& jobs) {
        const file_bytes now = read_bytes(image);
        amiga_disk::memory_source source(now);
        auto volume = fat_fs::volume::open(source, "dos.img");
        if (!volume) return volume.error().message;
        const std::string game_part[] = {"GAME"};
        auto game = volume.value().find_folder(game_part);
        if (!game) return game.error().message;
        for (const auto& [job, names] : {std::pair{"players", std::vector<std::string>{"PLAYER.LST", "HALLFAME.LST"}},
                                         std::pair{"levels", std::vector<std::string>{"LEVEL.LST", "LEVELS.DAT"}}}) {
            for (const std::string& name : names) {
                auto got = volume.value().read_file(game.value(), name, 1 << 20);
                if (!got) return got.error().message;
                jobs[job][name] = got.value();
            }
        }
        const reader_run checked = run_reader({"fsck.fat", "-n", image.string()}, scratch);
        if (checked.status != 0) return "fsck.fat finds the volume unsound: " + checked.out;
        return std::string();
    };
    c.journal = tree / ".dos.img.korvix-journal";
    expect_whole_after_any_cut(c);
}

}  // namespace
