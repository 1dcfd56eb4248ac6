// The ways to make a job's new files durable, timed on the files of adl (4
// DOS files) and dal (113 Amiga files): each file written to a temporary
// file, flushed one way, renamed over its target, and the folder flushed.
// Quiet, and with another program's unwritten data on the same file system
// (written just before each timed run), where a flush of the whole file
// system pays for that data too. Each way is shown against the first, one
// fsync a file.
//   build/bench_flush_choices [folder] [runs] [load megabytes]
// The folder decides the file system measured (default: /tmp); it needs room
// for the load.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "io/file_ops.h"
#include "runs.h"

#ifdef KORVIX_HAVE_LIBURING
#include <liburing.h>
#endif

namespace fs = std::filesystem;
using namespace korvix::bench;

namespace {

void fail(const fs::path& file) {
    std::perror(file.c_str());
    std::exit(1);
}

void flush_each(const std::vector<int>& fds) {
    for (int fd : fds) {
        if (::fsync(fd) != 0) fail("fsync");
    }
}

void data_flush_each(const std::vector<int>& fds) {
    for (int fd : fds) {
        if (::fdatasync(fd) != 0) fail("fdatasync");
    }
}

void start_writeback(const std::vector<int>& fds) {
    for (int fd : fds) {
        if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) fail("sync_file_range");
    }
}

// The files shared out over `threads` threads, each flushing its share one
// after the other: the file system can join their waits into one commit.
void flush_in_threads(const std::vector<int>& fds, std::size_t threads) {
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (std::size_t i = t; i < fds.size(); i += threads) {
                if (::fdatasync(fds[i]) != 0) fail("fdatasync");
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
}

// korvix's own helpers: a few small-stack threads that never allocate.
void korvix_helpers(const std::vector<int>& fds) {
    std::vector<std::error_code> errors(fds.size());
    korvix::io::flush_files_together(fds, errors);
    for (const std::error_code& error : errors) {
        if (error) fail("fdatasync");
    }
}

#ifdef KORVIX_HAVE_LIBURING
// Every fdatasync submitted in one call, then every completion waited for.
void through_io_uring(const std::vector<int>& fds) {
    start_writeback(fds);
    io_uring ring;
    if (io_uring_queue_init(static_cast<unsigned>(std::max<std::size_t>(fds.size(), 1)), &ring, 0) != 0) {
        fail("io_uring_queue_init");
    }
    for (int fd : fds) io_uring_prep_fsync(io_uring_get_sqe(&ring), fd, IORING_FSYNC_DATASYNC);
    if (io_uring_submit_and_wait(&ring, static_cast<unsigned>(fds.size())) < 0) fail("io_uring_submit");
    for (std::size_t i = 0; i < fds.size(); ++i) {
        io_uring_cqe* done = nullptr;
        if (io_uring_wait_cqe(&ring, &done) != 0 || done->res < 0) fail("io_uring fdatasync");
        io_uring_cqe_seen(&ring, done);
    }
    io_uring_queue_exit(&ring);
}
#endif

struct choice {
    const char* name;
    std::function<void(const std::vector<int>&)> flush;
};

const choice CHOICES[] = {
    {"fsync each", flush_each},
    {"syncfs", [](const std::vector<int>& fds) { if (::syncfs(fds[0]) != 0) fail("syncfs"); }},
    {"writeback, then fdatasync each", [](const std::vector<int>& fds) { start_writeback(fds); data_flush_each(fds); }},
    {"fdatasync in 4 threads", [](const std::vector<int>& fds) { flush_in_threads(fds, 4); }},
    {"writeback, then 4 threads", [](const std::vector<int>& fds) { start_writeback(fds); flush_in_threads(fds, 4); }},
    {"writeback, then 16 threads", [](const std::vector<int>& fds) { start_writeback(fds); flush_in_threads(fds, 16); }},
    {"writeback, then 32 threads", [](const std::vector<int>& fds) { start_writeback(fds); flush_in_threads(fds, 32); }},
    {"korvix's small-stack helpers", korvix_helpers},
#ifdef KORVIX_HAVE_LIBURING
    {"writeback, then io_uring", through_io_uring},
#endif
};

// One job's commit with the flush chosen, in milliseconds.
double commit_ms(const fs::path& folder, const named_files& files, const choice& how) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> fds;
    std::vector<fs::path> names;
    for (const auto& [name, data] : files) {
        const fs::path temporary = folder / ("." + name + ".tmp");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) fail(temporary);
        fds.push_back(fd);
        names.push_back(temporary);
    }
    how.flush(fds);
    for (int fd : fds) ::close(fd);
    std::size_t i = 0;
    for (const auto& [name, data] : files) {
        if (::rename(names[i++].c_str(), (folder / name).c_str()) != 0) fail(folder / name);
    }
    const int dir = ::open(folder.c_str(), O_RDONLY);
    if (dir < 0 || ::fsync(dir) != 0) fail(folder);
    ::close(dir);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? argv[1] : "/tmp";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
    const std::size_t load = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 3072;
    std::string pattern = (base / "korvix-flush-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail(pattern);
    const fs::path root = pattern, folder = root / "folder", load_file = root / "load";
    fs::create_directory(folder);

    const std::pair<const char*, named_files> jobs[] = {{"adl", dos_files()}, {"dal", amiga_files()}};
    for (const bool loaded : {false, true}) {
        for (const auto& [word, files] : jobs) {
            std::printf("%s, %s:\n", word, loaded ? "under load" : "quiet");
            // The ways take turns, so that a machine that gets busier part
            // way through weighs on all of them alike.
            constexpr std::size_t COUNT = std::size(CHOICES);
            std::vector<double> times[COUNT];
            for (int i = 0; i < (loaded ? std::max(1, runs / 2) : runs); ++i) {
                for (std::size_t k = 0; k < COUNT; ++k) {
                    if (loaded) leave_unwritten_data(load_file, load);
                    else ::sync();
                    times[k].push_back(commit_ms(folder, files, CHOICES[k]));
                }
            }
            for (std::size_t k = 0; k < COUNT; ++k) {
                std::printf("  %-32s %8.2f ms  %.2f\n", CHOICES[k].name, median(times[k]),
                            median(times[k]) / median(times[0]));
            }
        }
    }
    fs::remove_all(root);
    ::sync();
    return 0;
}
