#pragma once

// What the benchmarks share: the files of a full save, running a program as
// korvix is run, so that both sides of a comparison pay for a process, and
// the median of the runs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "levels/level_set.h"

namespace korvix::bench {

using bytes = std::vector<std::uint8_t>;
using named_files = std::map<std::string, bytes>;

inline bytes patterned(std::size_t size, unsigned seed) {
    bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + seed * 17) & 0xFF);
    return data;
}

// A failed write ends the benchmark: timing a job on half its files says nothing.
inline void put(const std::filesystem::path& file, const bytes& data) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::size_t done = 0;
    while (fd >= 0 && done < data.size()) {
        const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    if (fd < 0 || done < data.size()) {
        std::perror(file.c_str());
        std::exit(1);
    }
    ::close(fd);
}

inline void put_files(const std::filesystem::path& folder, const named_files& files) {
    std::filesystem::create_directories(folder);
    for (const auto& [name, data] : files) put(folder / name, data);
}

inline std::string level_name(std::size_t n) { return "ZEZA_" + amiga_level_suffix(n); }

// A full save with all 111 levels, as each edition keeps it.
inline named_files amiga_files() {
    named_files files{{"ZEZA_03", bytes(2048, 0)}, {"ZEZA_02", patterned(LEVEL_LIST_FILE_MIN_SIZE + 777, 1)}};
    for (std::size_t n = 1; n <= LEVEL_COUNT; ++n) files[level_name(n)] = patterned(2048, unsigned(n));
    return files;
}

// seed varies the level names and levels, so that two sets differ in every level.
inline named_files dos_files(unsigned seed = 2) {
    return {{"PLAYER.LST", bytes(2560, 0)},
            {"HALLFAME.LST", bytes(36, 0)},
            {"LEVEL.LST", patterned(LEVEL_LIST_SIZE, seed)},
            {"LEVELS.DAT", patterned(LEVEL_COUNT * LEVEL_DATA_SIZE, seed + 1)}};
}

// Runs the program with its standard output thrown away (and its standard
// error, when quiet); a failed run ends the benchmark, named by `benchmark`.
// Started by posix_spawn, which shares the benchmark's memory until the
// program starts rather than copying its page tables: a run costs what the
// program costs, however much the benchmark holds.
inline void run_and_wait(const std::vector<std::string>& command, const char* benchmark, bool quiet = false) {
    std::fflush(stdout);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0) waitpid(child, &status, 0);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string shown;
        for (const std::string& arg : command) shown += (shown.empty() ? "" : " ") + arg;
        std::fprintf(stderr, "%s: '%s' failed\n", benchmark, shown.c_str());
        std::exit(1);
    }
}

// Another program's unwritten data: `megabytes` written to `file` by a
// second process that does not flush, done before this returns. A flush
// that writes out the whole file system pays for all of it.
inline void leave_unwritten_data(const std::filesystem::path& file, std::size_t megabytes) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bytes chunk = patterned(1 << 20, 9);
        for (std::size_t n = 0; fd >= 0 && n < megabytes; ++n) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) _exit(1);
        }
        _exit(fd < 0 ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cannot write the load file '%s'\n", file.c_str());
        std::exit(1);
    }
}

// Every goal a benchmark measured, with its figure, printed together at
// the end so that a run is read at a glance: which hold, which do not.
class goal_summary {
public:
    void add(const std::string& goal, const std::string& figure, bool holds) { goals_.push_back({goal, figure, holds}); }

    void print(const char* load_note) const {
        std::size_t holding = 0;
        for (const goal& g : goals_) holding += g.holds;
        std::printf("summary (%s): %zu of %zu goals hold\n", load_note, holding, goals_.size());
        for (const goal& g : goals_)
            std::printf("  %-14s %s: %s\n", g.holds ? "holds" : "does not hold", g.goal.c_str(), g.figure.c_str());
    }

private:
    struct goal {
        std::string goal, figure;
        bool holds;
    };
    std::vector<goal> goals_;
};

// The load average as the summary states it: a goal missed on a busy
// machine may hold on an idle one.
inline std::string load_note() {
    double load[3] = {0, 0, 0};
    char text[64] = "load average unknown";
    if (::getloadavg(load, 3) > 0) std::snprintf(text, sizeof text, "load average %.1f %.1f %.1f", load[0], load[1], load[2]);
    return text;
}

inline std::string figure(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace korvix::bench
