// What a job costs on hard-disk images.
//
// First, sparse images of 64 MB, 1 GB and 4 GB (KORVIX_BENCH_SIZES=64,1024
// picks others, in MB): a bare FFS partition holding the game in Games/Zeza
// and nothing else but its free-block map, built in the benchmark and
// deleted after. korvix dal runs against a journaled floor in the same run:
// the blocks the run changed, written in place behind a journal with the
// flushes an in-place commit needs (the journal with old and new bytes in
// one write, flushed with its folder, the blocks written, the image flushed,
// the journal removed and the folder flushed). Each pair alternates between
// two DOS level sets, so that every dal rewrites the levels. korvix adl on
// the image runs against adl on a folder with the same files. Printed: the
// medians and ratios, korvix's peak RSS, its bytes read and written, and
// the image's allocated size before and after.
//
// Then the older case: a 256 MB image filled with data. korvix adl and dal
// run on it against the same job on a folder of files plus one sequential
// read of the image, and the commit through the library is timed alone.
//
//   bench_image_commit [folder] [runs] [korvix binary]
//
// KORVIX_BENCH_KEEP=1 keeps the folder it made, to run korvix on by hand.
//
// The folder (default: the system's temporary folder) decides the file
// system measured: what its flushes cost, and how a --backup of the image is
// made (a clone on btrfs or XFS, a copy that keeps the holes elsewhere).
#include <fcntl.h>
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
    long peak_rss_kib = 0;
    io_counts io;  // the child's own
};

// Runs korvix as run_and_wait does, timed, with what it read and wrote.
child_run run_child(const std::vector<std::string>& command, bool quiet = false) {
    const io_counts before = own_io();
    const auto start = clock_type::now();
    const rusage usage = run_and_wait(command, "bench_image_commit", quiet);
    child_run run;
    run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    run.peak_rss_kib = usage.ru_maxrss;
    const io_counts after = own_io();
    run.io = {after.rchar - before.rchar, after.wchar - before.wchar, after.read_bytes - before.read_bytes,
              after.write_bytes - before.write_bytes};
    return run;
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

struct change {
    block old_bytes, new_bytes;
};

void fsync_or_fail(int fd, const fs::path& what) {
    if (::fsync(fd) != 0) fail(what.string());
}

// The floor: the changed blocks written in place behind a journal, with the
// flushes that make that safe.
void journaled_floor(const fs::path& image, const std::map<std::uint64_t, change>& changed) {
    const fs::path folder = image.parent_path(), journal = folder / ".Work.hdf.floor-journal";
    std::vector<std::uint8_t> record;
    record.reserve(changed.size() * (8 + 1024));
    for (const auto& [n, c] : changed) {
        for (int i = 7; i >= 0; --i) record.push_back(static_cast<std::uint8_t>(n * 512 >> (8 * i)));
        record.insert(record.end(), c.old_bytes.begin(), c.old_bytes.end());
        record.insert(record.end(), c.new_bytes.begin(), c.new_bytes.end());
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const int j = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (dir < 0 || j < 0) fail(journal.string());
    if (::write(j, record.data(), record.size()) != static_cast<ssize_t>(record.size())) fail(journal.string());
    fsync_or_fail(j, journal);
    ::close(j);
    fsync_or_fail(dir, folder);
    const int fd = ::open(image.c_str(), O_WRONLY);
    if (fd < 0) fail(image.string());
    // Neighbouring blocks go out in one write.
    std::vector<std::uint8_t> run;
    std::uint64_t run_start = 0;
    auto flush_run = [&] {
        if (!run.empty() && ::pwrite(fd, run.data(), run.size(), static_cast<off_t>(run_start * 512)) !=
                                static_cast<ssize_t>(run.size()))
            fail(image.string());
        run.clear();
    };
    for (const auto& [n, c] : changed) {
        if (run.empty() || n != run_start + run.size() / 512) {
            flush_run();
            run_start = n;
        }
        run.insert(run.end(), c.new_bytes.begin(), c.new_bytes.end());
    }
    flush_run();
    fsync_or_fail(fd, image);
    ::close(fd);
    if (::unlink(journal.c_str()) != 0) fail(journal.string());
    fsync_or_fail(dir, folder);
    ::close(dir);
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

struct sparse_figures {
    double dal = 0;
};

// One size: the image built, adl and dal timed against their floors.
sparse_figures bench_sparse(const fs::path& root, const std::string& korvix, std::uint64_t megabytes, int runs) {
    const fs::path image = root / "Work.hdf", out = root / "out";
    std::set<std::uint64_t> candidates;  // the blocks a dal may change
    {
        // Gone before korvix runs: a child forked while the benchmark holds
        // the volume would count it in its peak RSS.
        image_builder::image volume(image_builder::FFS, megabytes * 2048, "Work");
        const std::uint32_t zeza = volume.add_folder(volume.add_folder(volume.root(), "Games"), "Zeza");
        for (const auto& [name, data] : amiga_files()) volume.add_file(zeza, name, data);
        const std::map<std::uint64_t, block> filled = volume.filled_blocks();
        for (const auto& [n, b] : filled) candidates.insert(n);
        write_sparse(image, volume.block_count(), filled);
    }
    fs::create_directories(out);
    const std::string in_image = (image / "Games" / "Zeza").string();
    const std::uint64_t allocated_before = allocated(image);

    std::vector<double> adl_image, adl_folder;
    for (int run = 0; run < runs; ++run) {
        adl_folder.push_back(run_child({korvix, "adl", (root / "amiga").string(), out.string()}).seconds);
        adl_image.push_back(run_child({korvix, "adl", in_image, out.string()}).seconds);
    }

    // Once untimed, so that the timed runs start from a converted disk.
    run_child({korvix, "dal", in_image, (root / "dos_b").string()});
    std::vector<double> dal, floor;
    long peak = 0;
    io_counts io;
    std::size_t blocks_changed = 0;
    for (int run = 0; run < runs; ++run) {
        const fs::path dos = root / (run % 2 == 0 ? "dos" : "dos_b");
        // Dates count in seconds: a run in the second of the one before would
        // write its headers' bytes unchanged, and the floor would not see them.
        for (const std::time_t last = std::time(nullptr); std::time(nullptr) == last;) ::usleep(5000);
        const std::map<std::uint64_t, block> before = read_blocks(image, candidates);
        const child_run k = run_child({korvix, "dal", in_image, dos.string()});
        const std::map<std::uint64_t, block> after = read_blocks(image, candidates);
        std::map<std::uint64_t, change> changed;
        for (const auto& [n, b] : after)
            if (b != before.at(n)) changed[n] = {before.at(n), b};
        dal.push_back(k.seconds);
        floor.push_back(seconds_of([&] { journaled_floor(image, changed); }));
        peak = std::max(peak, k.peak_rss_kib);
        io = k.io;
        blocks_changed = changed.size();
    }
    // The reads and checks alone: a dry run writes nothing.
    std::vector<double> dry;
    io_counts dry_io;
    for (int run = 0; run < runs; ++run) {
        const child_run d = run_child({korvix, "-n", "dal", in_image, (root / "dos").string()}, true);
        dry.push_back(d.seconds);
        dry_io = d.io;
    }
    const double dal_s = median(dal), floor_s = median(floor);
    std::printf("%5llu MB  dal %.1f ms  journaled floor %.1f ms (%zu blocks)  ratio %.2f (goal <= 1.5)\n",
                static_cast<unsigned long long>(megabytes), dal_s * 1e3, floor_s * 1e3, blocks_changed,
                dal_s / floor_s);
    std::printf("          adl %.1f ms  on a folder %.1f ms  ratio %.2f (goal <= 1.3)\n", median(adl_image) * 1e3,
                median(adl_folder) * 1e3, median(adl_image) / median(adl_folder));
    std::printf("          dal peak RSS %s (goal <= 16 MiB); read %s (%s from storage), wrote %s (%s to storage)\n",
                mib(std::uint64_t(peak) * 1024).c_str(), mib(io.rchar).c_str(), mib(io.read_bytes).c_str(),
                mib(io.wchar).c_str(), mib(io.write_bytes).c_str());
    std::printf("          dal -n %.1f ms, read %s\n", median(dry) * 1e3, mib(dry_io.rchar).c_str());
    std::printf("          allocated %s before, %s after\n", mib(allocated_before).c_str(), mib(allocated(image)).c_str());
    fs::remove(image);
    return {dal_s};
}

void bench_sparse_sizes(const fs::path& root, const std::string& korvix, int runs) {
    put_files(root / "dos_b", dos_files(40));
    std::printf("sparse images in %s, %d pairs a size, medians\n", root.parent_path().string().c_str(), runs);
    std::vector<std::pair<std::uint64_t, double>> dal;
    for (std::uint64_t megabytes : sizes_in_mb()) dal.emplace_back(megabytes, bench_sparse(root, korvix, megabytes, runs).dal);
    if (dal.size() > 1)
        std::printf("dal at %llu MB / dal at %llu MB: %.2f (goal <= 1.2)\n",
                    static_cast<unsigned long long>(dal.back().first),
                    static_cast<unsigned long long>(dal.front().first), dal.back().second / dal.front().second);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 7);
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string korvix = argc > 3 ? argv[3] : (fs::path(self).parent_path() / "korvix").string();

    std::string pattern = (folder / "korvix-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror(pattern.c_str());
        return 1;
    }
    const fs::path root = pattern, image = root / "Work.hdf", amiga = root / "amiga";
    put_files(amiga, amiga_files());
    put_files(root / "dos", dos_files());
    bench_sparse_sizes(root, korvix, std::max(runs, 5));
    if (std::getenv("KORVIX_BENCH_SPARSE_ONLY")) {
        if (!std::getenv("KORVIX_BENCH_KEEP")) fs::remove_all(root);
        return 0;
    }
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
