// What a job costs on disk images, each case against its floor in the
// same run: pairs interleaved after a warm-up, the median and the min
// printed with each goal.
//
// Sparse hard-disk images of 64 MB, 1 GB and 4 GB (KORVIX_BENCH_SIZES=64,1024
// picks others, in MB): a bare FFS partition holding the game in Games/Zeza
// and nothing else but its free-block map, built in the benchmark and
// deleted after. korvix dal runs against the journaled floor
// (bench_journaled_floor, a program of its own): the blocks the dal changed,
// written in place behind one journal with the flushes an in-place commit
// needs. Each pair alternates between two DOS level sets, so that every dal
// rewrites the levels; each pair ends with a dal -n. Then korvix dal -n
// alone, run after run, whose goal is absolute, beside /bin/true and korvix
// --version: what starting and ending a program costs on the machine, and
// korvix doing nothing.
// Then a DD floppy holding the game, dal on its .adz against dal on its
// .adf, and what zlib's levels 1, 6 and 9 make of the floppy as a dal left
// it: the packed size and the time to pack and unpack it.
// Printed besides: korvix's peak RSS (a run of each under /usr/bin/time;
// KORVIX_BENCH_REFERENCE=path names an older korvix to measure beside it,
// whose figures are then the goal, else the figures recorded below are;
// its dal -n is timed too, after korvix's: the yardstick the 2 ms goal was
// set against),
// its bytes read and written, the image's allocated size before and after,
// and the load average, since times on a busy machine say little
// (instruction counts under callgrind are what can be compared there).
// It ends with a summary: every goal with its figure, and whether it holds.
//
// KORVIX_BENCH_FILLED=1 adds the older case: a 256 MB image filled with
// data, korvix adl and dal on it against the same job on a folder of files
// plus one sequential read of the image, and the commit through the library
// timed alone.
//
//   bench_image_commit [folder] [pairs] [korvix binary]
//
// KORVIX_BENCH_KEEP=1 keeps the folder it made, to run korvix on by hand.
//
// The folder (default: the system's temporary folder) decides the file
// system measured: what its flushes cost, and how a --backup of the image is
// made (a clone on btrfs or XFS, a copy that keeps the holes elsewhere).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "floppy/gzip.h"
#include "places/image.h"
#include "hdf_builder.h"
#include "image_builder.h"
#include "runs.h"

namespace fs = std::filesystem;
using namespace korvix;
using clock_type = std::chrono::steady_clock;
using namespace korvix::bench;

namespace {

constexpr std::size_t MEGABYTES = 256;
constexpr std::size_t CHANGED_BLOCKS = 40;  // about what a level-set job changes

double seconds_of(const std::function<void()>& run) {
    const auto start = clock_type::now();
    run();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One FFS partition filling the image but for the partition table's 64
// blocks: 200 MB of other data, and the game in Games/Zeza.
void arrange_image(const fs::path& image) {
    image_builder::image volume(image_builder::FFS, MEGABYTES * 2048 - 64, "Work");
    volume.add_file(volume.root(), "Filler", patterned(200 << 20, 5));
    const std::uint32_t zeza = volume.add_folder(volume.add_folder(volume.root(), "Games"), "Zeza");
    for (const auto& [name, data] : amiga_files()) volume.add_file(zeza, name, data);
    put(image, test::build_hdf({{.drive_name = "DH0", .bytes = volume.bytes()}}));
}

// Reads the whole file once, as the floor a job on it is measured against.
void sequential_read(const fs::path& image) {
    std::ifstream in(image, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    std::uint64_t sum = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        sum += static_cast<unsigned char>(buffer[0]);
        if (in.eof()) break;
    }
    if (sum == 42) std::puts("");  // keeps the reads from being optimised away
}

const char* method_name(disk_image::copy_method method) {
    switch (method) {
    case disk_image::copy_method::clone: return "a clone (FICLONE)";
    case disk_image::copy_method::kernel_copy: return "a copy in the kernel (copy_file_range)";
    case disk_image::copy_method::plain_copy: return "a plain copy";
    }
    return "?";
}

// The commit alone, through the library: CHANGED_BLOCKS blocks written into
// the image in place, behind its journal.
disk_image::copy_method time_commit(const fs::path& image, int runs, std::vector<double>& times) {
    std::map<std::uint64_t, amiga_disk::block> changed;
    disk_image::copy_method method = disk_image::copy_method::plain_copy;
    for (int run = 0; run < runs; ++run) {
        auto opened = disk_image::open_image(image, {});
        if (!opened) break;
        // The blocks as they are: the image stays usable for the next run.
        changed.clear();
        for (std::size_t i = 0; i < CHANGED_BLOCKS; ++i) {
            const std::uint64_t n = (i * 7919 + 881) % opened.value().blocks->block_count();
            changed[n] = opened.value().blocks->read(n).value();
        }
        const auto start = clock_type::now();
        auto committed = disk_image::commit_image(opened.value(), changed, {});
        times.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
        if (!committed) {
            std::fprintf(stderr, "bench_image_commit: %s\n", committed.error().message.c_str());
            std::exit(1);
        }
        if (committed.value().method) method = *committed.value().method;
    }
    return method;
}

// ---- sparse images against a journaled floor

using block = image_builder::image::block;

[[noreturn]] void fail(const std::string& what) {
    std::perror(("bench_image_commit: " + what).c_str());
    std::exit(1);
}

constexpr int WARM_UP = 2;

// What the children reaped so far read and wrote: Linux adds a reaped
// child's counts to its parent's.
struct io_counts {
    std::uint64_t rchar = 0, wchar = 0, read_bytes = 0, write_bytes = 0;
};

io_counts own_io() {
    io_counts counts;
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") counts.rchar = value;
        if (key == "wchar:") counts.wchar = value;
        if (key == "read_bytes:") counts.read_bytes = value;
        if (key == "write_bytes:") counts.write_bytes = value;
    }
    return counts;
}

struct child_run {
    double seconds = 0;
    io_counts io;  // the child's own
};

// Runs a program as run_and_wait does, timed, with what it read and wrote.
child_run run_child(const std::vector<std::string>& command, bool quiet = false) {
    const io_counts before = own_io();
    const auto start = clock_type::now();
    run_and_wait(command, "bench_image_commit", quiet);
    child_run run;
    run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const io_counts after = own_io();
    run.io = {after.rchar - before.rchar, after.wchar - before.wchar, after.read_bytes - before.read_bytes,
              after.write_bytes - before.write_bytes};
    return run;
}

// A program's peak RSS, untimed. A child's own count starts from the
// pages of the process that started it, the benchmark with its images'
// blocks, so the program runs under /usr/bin/time, a small process, which
// tells its child's. In KiB; 0 without /usr/bin/time.
long peak_rss(const std::vector<std::string>& command, const fs::path& note) {
    if (::access("/usr/bin/time", X_OK) != 0) return 0;
    std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", note.string()};
    timed.insert(timed.end(), command.begin(), command.end());
    run_and_wait(timed, "bench_image_commit", true);
    std::ifstream in(note);
    long kib = 0;
    in >> kib;
    return kib;
}

std::string rss_text(long kib) {
    if (kib == 0) return "n/a (no /usr/bin/time)";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(kib) / 1024);
    return text;
}

// The times of one side of a comparison.
struct side {
    std::vector<double> times;
    void add(const child_run& run) { times.push_back(run.seconds); }
    double med() const { return median(times); }
    double least() const { return *std::min_element(times.begin(), times.end()); }
};

std::string ms(const side& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f ms (min %.2f)", s.med() * 1e3, s.least() * 1e3);
    return text;
}

std::uint64_t allocated(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) fail(file.string());
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// The volume written as a sparse file: only the blocks that hold anything.
void write_sparse(const fs::path& image, std::uint64_t blocks, const std::map<std::uint64_t, block>& filled) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(blocks * 512)) != 0) fail(image.string());
    for (const auto& [n, b] : filled)
        if (::pwrite(fd, b.data(), b.size(), static_cast<off_t>(n * 512)) != static_cast<ssize_t>(b.size()))
            fail(image.string());
    ::close(fd);
}

std::map<std::uint64_t, block> read_blocks(const fs::path& image, const std::set<std::uint64_t>& numbers) {
    const int fd = ::open(image.c_str(), O_RDONLY);
    if (fd < 0) fail(image.string());
    std::map<std::uint64_t, block> blocks;
    for (std::uint64_t n : numbers)
        if (::pread(fd, blocks[n].data(), 512, static_cast<off_t>(n * 512)) != 512) fail(image.string());
    ::close(fd);
    return blocks;
}

// The floor's plan: each block that differs, by number, with its new bytes.
std::size_t write_plan(const fs::path& plan, const std::map<std::uint64_t, block>& before,
                       const std::map<std::uint64_t, block>& after) {
    bytes record;
    std::size_t count = 0;
    for (const auto& [n, b] : after) {
        if (b == before.at(n)) continue;
        for (int i = 7; i >= 0; --i) record.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        record.insert(record.end(), b.begin(), b.end());
        ++count;
    }
    put(plan, record);
    return count;
}

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}


std::vector<std::uint64_t> sizes_in_mb() {
    const char* asked = std::getenv("KORVIX_BENCH_SIZES");
    std::vector<std::uint64_t> sizes;
    std::stringstream list(asked ? asked : "64,1024,4096");
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) sizes.push_back(std::strtoull(item.c_str(), nullptr, 10));
    return sizes;
}

// Dates count in seconds: a run in the second of the one before would write
// its headers' bytes unchanged, and the floor would not see them.
void next_second() {
    for (const std::time_t last = std::time(nullptr); std::time(nullptr) == last;) ::usleep(2000);
}

// A bare FFS partition of the size holding the game in Games/Zeza; the
// blocks it fills, which are those a dal may change.
std::set<std::uint64_t> build_sparse(const fs::path& image, std::uint64_t megabytes) {
    // The volume is gone before korvix runs: a child started while the
    // benchmark holds it would count it in its peak RSS.
    image_builder::image volume(image_builder::FFS, megabytes * 2048, "Work");
    const std::uint32_t zeza = volume.add_folder(volume.add_folder(volume.root(), "Games"), "Zeza");
    for (const auto& [name, data] : amiga_files()) volume.add_file(zeza, name, data);
    const std::map<std::uint64_t, block> filled = volume.filled_blocks();
    std::set<std::uint64_t> candidates;
    for (const auto& [n, b] : filled) candidates.insert(n);
    write_sparse(image, volume.block_count(), filled);
    return candidates;
}

struct programs {
    std::string korvix, floor;
    std::string reference;  // an older korvix whose peak RSS is the goal, or empty
};

// Peak RSS of korvix at the commit before the block cache and the one
// flush round (d81aab8), measured on the 64 MB image: the goal where no
// older korvix is named to measure in the same run.
constexpr long RECORDED_DRY_RUN_KIB = 4710, RECORDED_DAL_KIB = 5427;

// What dal -n of d81aab8 took where its 2 ms goal was set, at the sizes
// measured there, in ms; 0 at other sizes.
double d81aab8_dry_run_ms(std::uint64_t megabytes) {
    switch (megabytes) {
    case 64: return 7.6;
    case 1024: return 9.3;
    case 4096: return 11.6;
    default: return 0;
    }
}

// The RSS goal: no more than the older korvix, measured now or recorded.
void rss_goal(goal_summary& goals, const std::string& what, long kib, long reference_kib, bool measured) {
    if (kib == 0) return;
    goals.add(what + " peak RSS unchanged or lower",
              rss_text(kib) + (measured ? " against " : " against (recorded) ") + rss_text(reference_kib),
              kib <= reference_kib);
}

// The benchmark and the programs it starts held to the processor it runs
// on, while this lives.
class on_one_processor {
public:
    on_one_processor() {
        cpu_set_t one;
        CPU_ZERO(&one);
        const int cpu = sched_getcpu();
        if (cpu < 0 || sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        CPU_SET(cpu, &one);
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~on_one_processor() {
        if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
    }
    on_one_processor(const on_one_processor&) = delete;
    on_one_processor& operator=(const on_one_processor&) = delete;

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

// One size: the image built, dal timed against the floor, then dal -n.
double bench_sparse(const fs::path& root, const programs& run, std::uint64_t megabytes, int pairs, goal_summary& goals) {
    const fs::path image = root / "Work.hdf", plan = root / "plan";
    const std::set<std::uint64_t> candidates = build_sparse(image, megabytes);
    const std::string in_image = (image / "Games" / "Zeza").string();
    const std::uint64_t allocated_before = allocated(image);

    side dal, floor, dry_after, dry, bare, started;
    io_counts io, dry_io;
    std::size_t blocks_changed = 0;
    for (int pair = -WARM_UP; pair < pairs; ++pair) {
        const fs::path dos = root / (pair % 2 == 0 ? "dos" : "dos_b");
        next_second();
        const std::map<std::uint64_t, block> before = read_blocks(image, candidates);
        const child_run k = run_child({run.korvix, "dal", in_image, dos.string()});
        blocks_changed = write_plan(plan, before, read_blocks(image, candidates));
        const child_run f = run_child({run.floor, image.string(), plan.string()});
        const child_run d = run_child({run.korvix, "-n", "dal", in_image, dos.string()}, true);
        if (pair < 0) continue;
        dal.add(k);
        floor.add(f);
        dry_after.add(d);
        io = k.io;
    }
    // dal -n alone: run after run, with the level set the last pair did not
    // write, so that every level would change; interleaved with what any
    // program costs to start and end here, and korvix doing nothing. Right
    // after the flushes of a pair (above) a run starts on a processor gone
    // idle, and pays for waking it; and a run the scheduler moves to another
    // processor than the last one's pays for its caches: on one processor,
    // run after run, a run costs what it does.
    const fs::path unwritten = root / ((pairs - 1) % 2 == 0 ? "dos_b" : "dos");
    const on_one_processor pinned;
    for (int run_number = -WARM_UP; run_number < pairs; ++run_number) {
        const child_run d = run_child({run.korvix, "-n", "dal", in_image, unwritten.string()}, true);
        const child_run t = run_child({"/bin/true"});
        const child_run v = run_child({run.korvix, "--version"});
        if (run_number < 0) continue;
        dry.add(d);
        bare.add(t);
        started.add(v);
        dry_io = d.io;
    }
    // The older korvix's dal -n the same way, after. The 2 ms goal was set
    // where d81aab8's took 7.6 to 11.6 ms, so the ratio of the two in one
    // run says how near the goal is on whatever machine the run is.
    side dry_reference_run;
    if (!run.reference.empty()) {
        for (int run_number = -WARM_UP; run_number < pairs; ++run_number) {
            const child_run d = run_child({run.reference, "-n", "dal", in_image, unwritten.string()}, true);
            if (run_number >= 0) dry_reference_run.add(d);
        }
    }
    const double ratio = dal.med() / floor.med();
    std::printf("%5llu MB  dal %s  journaled floor %s (%zu blocks)  ratio %.2f (goal <= 1.5)\n",
                static_cast<unsigned long long>(megabytes), ms(dal).c_str(), ms(floor).c_str(), blocks_changed, ratio);
    std::printf("          dal -n alone on one processor %s (goal <= 2 ms), read %s; right after each pair %s\n",
                ms(dry).c_str(), mib(dry_io.rchar).c_str(), ms(dry_after).c_str());
    std::printf("          started and ended: /bin/true %s, korvix --version %s; dal -n beyond --version %.2f ms\n",
                ms(bare).c_str(), ms(started).c_str(), (dry.med() - started.med()) * 1e3);
    if (!run.reference.empty()) {
        std::printf("          dal -n of %s %s, korvix's %.2f of it", run.reference.c_str(),
                    ms(dry_reference_run).c_str(), dry.med() / dry_reference_run.med());
        if (const double issue_ms = d81aab8_dry_run_ms(megabytes); issue_ms > 0)
            std::printf(" (2 ms against d81aab8's %.1f ms where the goal was set: %.2f)", issue_ms, 2 / issue_ms);
        std::printf("\n");
    }
    const std::string size = std::to_string(megabytes) + " MB";
    goals.add(".hdf dal <= 1.5x the journaled floor at " + size,
              figure("%.2f", ratio) + figure(" (min %.2f)", dal.least() / floor.least()), ratio <= 1.5);
    goals.add(".hdf dal -n <= 2 ms at " + size, ms(dry), dry.med() <= 2e-3);
    // Peak RSS with the same set: each dal rewrites every level (the older
    // korvix's with the set the last pair wrote).
    const fs::path note = root / "rss";
    next_second();
    const bool measured = !run.reference.empty();
    long dry_reference = RECORDED_DRY_RUN_KIB, dal_reference = RECORDED_DAL_KIB;
    const long dry_kib = peak_rss({run.korvix, "-n", "dal", in_image, unwritten.string()}, note);
    if (measured) dry_reference = peak_rss({run.reference, "-n", "dal", in_image, unwritten.string()}, note);
    const long dal_kib = peak_rss({run.korvix, "dal", in_image, unwritten.string()}, note);
    if (measured) {
        next_second();
        const fs::path last = root / ((pairs - 1) % 2 == 0 ? "dos" : "dos_b");
        dal_reference = peak_rss({run.reference, "dal", in_image, last.string()}, note);
    }
    std::printf("          peak RSS: dal -n %s, dal %s, floor %s\n", rss_text(dry_kib).c_str(),
                rss_text(dal_kib).c_str(), rss_text(peak_rss({run.floor, image.string(), plan.string()}, note)).c_str());
    if (measured)
        std::printf("          peak RSS of %s: dal -n %s, dal %s\n", run.reference.c_str(), rss_text(dry_reference).c_str(),
                    rss_text(dal_reference).c_str());
    if (measured || megabytes == 64) {
        rss_goal(goals, ".hdf dal -n at " + size, dry_kib, dry_reference, measured);
        rss_goal(goals, ".hdf dal at " + size, dal_kib, dal_reference, measured);
    }
    std::printf("          dal read %s (%s from storage), wrote %s (%s to storage)\n", mib(io.rchar).c_str(),
                mib(io.read_bytes).c_str(), mib(io.wchar).c_str(), mib(io.write_bytes).c_str());
    std::printf("          allocated %s before, %s after\n", mib(allocated_before).c_str(), mib(allocated(image)).c_str());
    if (std::getenv("KORVIX_BENCH_KEEP")) fs::rename(image, root / ("Work-" + std::to_string(megabytes) + ".hdf"));
    fs::remove(image);
    fs::remove(plan);
    return dal.med();
}

void bench_sparse_sizes(const fs::path& root, const programs& run, int pairs, goal_summary& goals) {
    std::printf("sparse images in %s, %d pairs a size after %d to warm up, medians (min)\n",
                root.parent_path().string().c_str(), pairs, WARM_UP);
    std::vector<std::pair<std::uint64_t, double>> dal;
    for (std::uint64_t megabytes : sizes_in_mb())
        dal.emplace_back(megabytes, bench_sparse(root, run, megabytes, pairs, goals));
    if (dal.size() > 1) {
        const double growth = dal.back().second / dal.front().second;
        std::printf("dal at %llu MB / dal at %llu MB: %.2f (goal <= 1.2)\n",
                    static_cast<unsigned long long>(dal.back().first),
                    static_cast<unsigned long long>(dal.front().first), growth);
        goals.add(".hdf dal at " + std::to_string(dal.back().first) + " MB <= 1.2x at " +
                      std::to_string(dal.front().first) + " MB",
                  figure("%.2f", growth), growth <= 1.2);
    }
}

// ---- packed floppies

template <typename work>
double best_of(int runs, work&& w) {
    double best = 1e9;
    for (int run = 0; run < runs; ++run) best = std::min(best, seconds_of(w));
    return best;
}

void bench_floppies(const fs::path& root, const programs& run, int pairs, goal_summary& goals) {
    const fs::path adf = root / "Game.adf", adz = root / "Game.adz";
    {
        image_builder::image disk(image_builder::OFS, image_builder::DD_BLOCKS);
        for (const auto& [name, data] : amiga_files()) disk.add_file(disk.root(), name, data);
        put(adf, disk.bytes());
    }
    // The floppy as a dal leaves it, packed at each level.
    run_child({run.korvix, "dal", adf.string(), (root / "dos").string()});
    const bytes plain = [&] {
        std::ifstream in(adf, std::ios::binary);
        return bytes{std::istreambuf_iterator<char>(in), {}};
    }();
    // The benchmark's files are regular patterns, which pack far better than
    // a game's levels: the same disk with files of random bytes of 16
    // values, which pack to about half, shows the levels on plainer data.
    const bytes noisy = [] {
        image_builder::image disk(image_builder::OFS, image_builder::DD_BLOCKS);
        std::uint32_t seed = 12345;
        for (const auto& [name, data] : amiga_files()) {
            bytes random(data.size());
            for (std::uint8_t& b : random) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 28);
            disk.add_file(disk.root(), name, random);
        }
        return disk.bytes();
    }();
    std::printf("a DD floppy of %zu bytes packed by zlib (best of 5 each; zlib's state is the same at every level):\n",
                plain.size());
    for (const auto& [what, floppy] : {std::pair<const char*, const bytes*>{"as a dal leaves it", &plain},
                                       {"with files of random bytes", &noisy}}) {
        std::printf("  %s:\n", what);
        for (int level : {1, 6, 9}) {
            bytes packed;
            const double pack = best_of(5, [&] { packed = disk_image::gzip_pack(*floppy, "bench", level).value(); });
            const double unpack = best_of(5, [&] { (void)disk_image::gunzip_bounded(packed, floppy->size(), "bench"); });
            std::printf("    level %d: %zu bytes (%.2f%% of the floppy), packed in %.2f ms, unpacked in %.2f ms%s\n",
                        level, packed.size(),
                        100.0 * static_cast<double>(packed.size()) / static_cast<double>(floppy->size()), pack * 1e3,
                        unpack * 1e3, level == disk_image::GZIP_LEVEL ? "  <- korvix's" : "");
            if (floppy == &plain && level == disk_image::GZIP_LEVEL) put(adz, packed);
        }
    }

    side on_adz, on_adf;
    for (int pair = -WARM_UP; pair < pairs; ++pair) {
        const std::string dos = (root / (pair % 2 == 0 ? "dos_b" : "dos")).string();
        const child_run z = run_child({run.korvix, "dal", adz.string(), dos});
        const child_run f = run_child({run.korvix, "dal", adf.string(), dos});
        if (pair < 0) continue;
        on_adz.add(z);
        on_adf.add(f);
    }
    const double ratio = on_adz.med() / on_adf.med();
    std::printf("floppy: .adz dal %s  .adf dal %s  ratio %.2f (goal <= 1.5)\n", ms(on_adz).c_str(), ms(on_adf).c_str(),
                ratio);
    goals.add(".adz dal <= 1.5x .adf dal", figure("%.2f", ratio) + figure(" (min %.2f)", on_adz.least() / on_adf.least()),
              ratio <= 1.5);
    const fs::path note = root / "rss", other = root / ((pairs - 1) % 2 == 0 ? "dos" : "dos_b");
    std::printf("        peak RSS: .adz dal %s, .adf dal %s\n",
                rss_text(peak_rss({run.korvix, "dal", adz.string(), other.string()}, note)).c_str(),
                rss_text(peak_rss({run.korvix, "dal", adf.string(), other.string()}, note)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // The images alone, to run korvix on by hand or under a profiler:
    //   bench_image_commit --build DIR MB  (DIR/Work.hdf, DIR/amiga, DIR/dos, DIR/dos_b)
    if (argc == 4 && std::string(argv[1]) == "--build") {
        const fs::path dir = argv[2];
        fs::create_directories(dir);
        put_files(dir / "amiga", amiga_files());
        put_files(dir / "dos", dos_files());
        put_files(dir / "dos_b", dos_files(40));
        (void)build_sparse(dir / "Work.hdf", std::strtoull(argv[3], nullptr, 10));
        return 0;
    }
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const int pairs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 15);
    const std::string self = fs::canonical("/proc/self/exe").string();
    const char* reference = std::getenv("KORVIX_BENCH_REFERENCE");
    const programs run{argc > 3 ? argv[3] : (fs::path(self).parent_path() / "korvix").string(),
                       (fs::path(self).parent_path() / "bench_journaled_floor").string(),
                       reference ? reference : ""};

    std::string pattern = (folder / "korvix-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror(pattern.c_str());
        return 1;
    }
    const fs::path root = pattern, image = root / "Work.hdf", amiga = root / "amiga";
    put_files(amiga, amiga_files());
    put_files(root / "dos", dos_files());
    put_files(root / "dos_b", dos_files(40));
    const std::string load_before = load_note();
    std::printf("%s\n", load_before.c_str());
    goal_summary goals;
    bench_sparse_sizes(root, run, pairs, goals);
    bench_floppies(root, run, pairs, goals);
    goals.print((load_before + " before, " + load_note() + " after").c_str());
    if (!std::getenv("KORVIX_BENCH_FILLED")) {
        if (!std::getenv("KORVIX_BENCH_KEEP")) fs::remove_all(root);
        return 0;
    }
    const std::string korvix = run.korvix;
    const int runs = pairs;
    arrange_image(image);
    const std::string in_image = (image / "DH0" / "Games" / "Zeza").string();

    std::printf("image of %zu MB (200 MB of it other data) in %s, %d runs, medians\n", MEGABYTES,
                folder.string().c_str(), runs);
    std::vector<double> reads;
    for (const char* word : {"adl", "dal"}) {
        const std::vector<std::string> on_image{korvix, word, in_image, (root / "dos").string()},
            on_folder{korvix, word, amiga.string(), (root / "dos").string()};
        std::vector<double> image_times, folder_times;
        for (int run = 0; run < runs; ++run) {
            reads.push_back(seconds_of([&] { sequential_read(image); }));
            folder_times.push_back(seconds_of([&] { bench::run_and_wait(on_folder, "bench_image_commit"); }));
            image_times.push_back(seconds_of([&] { bench::run_and_wait(on_image, "bench_image_commit"); }));
        }
        const double on_image_s = bench::median(image_times), floor_s = bench::median(folder_times) + bench::median(reads);
        std::printf("%s  on the image %.3f s  floor %.3f s (on a folder %.3f s + read %.3f s)  ratio %.1f\n", word,
                    on_image_s, floor_s, bench::median(folder_times), bench::median(reads), on_image_s / floor_s);
    }

    std::vector<double> commits;
    const disk_image::copy_method method = time_commit(image, runs, commits);
    std::printf("one commit of %zu blocks through %s: %.3f s, %.1f sequential reads of the image\n", CHANGED_BLOCKS,
                method_name(method), bench::median(commits), bench::median(commits) / bench::median(reads));
    if (!std::getenv("KORVIX_BENCH_KEEP")) fs::remove_all(root);
    return 0;
}
