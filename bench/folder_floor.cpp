// Times folder adl and dal against their durable floor: a small program that
// does only what a whole, durable job needs for the same files. It reads the
// same inputs, writes each output to a temporary beside its target and the
// run's intent record beside them, starts their writeback and waits for all
// of them in one round (korvix's own flush helper), flushes the folder,
// renames, flushes the folder again and removes the record: every flush the
// commit protocol needs and nothing else. korvix and the floor run in
// interleaved pairs, each after a sync, after a warm-up; the median and the
// minimum of each are printed with their ratio and the goal, and at the end
// a summary of the goals with the load before and after.
//   build/bench_folder_floor [korvix binary] [pairs] [folder]
// The folder decides the file system measured (default: /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "io/file_ops.h"
#include "levels/level_set.h"
#include "runs.h"

namespace fs = std::filesystem;
using namespace korvix::bench;
using korvix::LEVEL_COUNT;

namespace {

constexpr const char* BENCHMARK = "bench_folder_floor";
constexpr double GOAL = 1.10;

void fail(const fs::path& file) {
    std::perror(file.c_str());
    std::exit(1);
}

void read_input(const fs::path& file, std::size_t size) {
    std::vector<std::uint8_t> data(size);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, data.data(), size) < 0) fail(file);
    ::close(fd);
}

// The outputs of a job, committed as the protocol commits them.
void commit(const fs::path& folder, const std::vector<std::pair<std::string, std::size_t>>& outputs) {
    std::vector<int> fds;
    std::vector<fs::path> temporaries;
    std::string record;
    for (const auto& [name, size] : outputs) {
        const fs::path temporary = folder / ("." + name + ".korvix-1-2-3");
        const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const bytes data = patterned(size, 3);
        if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) fail(temporary);
        fds.push_back(fd);
        temporaries.push_back(temporary);
        record += temporary.filename().string() + name + std::string(16, '\0');
    }
    const fs::path record_file = folder / ".korvix-intent";
    const int record_fd = ::open(record_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (record_fd < 0 || ::write(record_fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
        fail(record_file);
    }
    fds.push_back(record_fd);
    std::vector<std::error_code> errors(fds.size());
    korvix::io::flush_files_together(fds, errors);
    for (int fd : fds) ::close(fd);
    if (korvix::io::flush_folder(folder)) fail(folder);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (::rename(temporaries[i].c_str(), (folder / outputs[i].first).c_str()) != 0) fail(temporaries[i]);
    }
    if (korvix::io::flush_folder(folder)) fail(folder);
    ::unlink(record_file.c_str());
}

void floor_adl(const fs::path& amiga, const fs::path& dos) {
    read_input(amiga / "ZEZA_03", 2048);
    read_input(amiga / "ZEZA_02", korvix::LEVEL_LIST_FILE_MIN_SIZE);
    for (std::size_t n = 1; n <= LEVEL_COUNT; ++n) read_input(amiga / level_name(n), korvix::LEVEL_DATA_SIZE);
    commit(dos, {{"PLAYER.LST", 2560},
                 {"HALLFAME.LST", 36},
                 {"LEVEL.LST", korvix::LEVEL_LIST_SIZE},
                 {"LEVELS.DAT", LEVEL_COUNT * korvix::LEVEL_DATA_SIZE}});
}

void floor_dal(const fs::path& amiga, const fs::path& dos) {
    read_input(dos / "PLAYER.LST", 2560);
    read_input(dos / "HALLFAME.LST", 36);
    read_input(dos / "LEVEL.LST", korvix::LEVEL_LIST_SIZE);
    read_input(amiga / "ZEZA_02", korvix::LEVEL_LIST_FILE_MIN_SIZE + 1024);
    read_input(dos / "LEVELS.DAT", LEVEL_COUNT * korvix::LEVEL_DATA_SIZE);
    std::vector<std::pair<std::string, std::size_t>> outputs = {{"ZEZA_03", 2048},
                                                                 {"ZEZA_02", korvix::LEVEL_LIST_FILE_MIN_SIZE + 777}};
    for (std::size_t n = 1; n <= LEVEL_COUNT; ++n) outputs.emplace_back(level_name(n), 2048);
    commit(amiga, outputs);
}

double milliseconds_of(const std::function<void()>& run) {
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

}  // namespace

int main(int argc, char** argv) {
    const std::string self = fs::canonical("/proc/self/exe").string();
    if (argc == 5 && std::string(argv[1]) == "--floor") {
        (std::string(argv[2]) == "adl" ? floor_adl : floor_dal)(argv[3], argv[4]);
        return 0;
    }
    const std::string korvix = argc > 1 ? argv[1] : (fs::path(self).parent_path() / "korvix").string();
    const int pairs = std::max(15, argc > 2 ? std::atoi(argv[2]) : 21);
    const fs::path base = argc > 3 ? argv[3] : "/tmp";
    std::string pattern = (base / "korvix-floor-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail(pattern);
    const fs::path root = pattern, amiga = root / "amiga", dos = root / "dos";

    const std::string load_before = load_note();
    std::printf("folder jobs against their durable floor, %d interleaved pairs after 3 of warm-up (%s):\n", pairs,
                load_before.c_str());
    goal_summary goals;
    for (const char* word : {"adl", "dal"}) {
        fs::remove_all(amiga);
        fs::remove_all(dos);
        put_files(amiga, amiga_files());
        put_files(dos, dos_files());
        const auto tool = [&] { run_and_wait({korvix, word, amiga, dos}, BENCHMARK); };
        const auto floor = [&] { run_and_wait({self, "--floor", word, amiga, dos}, BENCHMARK); };
        for (int i = 0; i < 3; ++i) {
            tool();
            floor();
        }
        std::vector<double> tool_ms, floor_ms;
        for (int i = 0; i < pairs; ++i) {
            // Each side goes first in every other pair.
            if (i % 2) floor_ms.push_back(milliseconds_of(floor));
            tool_ms.push_back(milliseconds_of(tool));
            if (!(i % 2)) floor_ms.push_back(milliseconds_of(floor));
        }
        const double ratio = median(tool_ms) / median(floor_ms);
        std::printf("%-4s korvix %7.2f ms (min %6.2f)  floor %7.2f ms (min %6.2f)  ratio %.2f (min %.2f)  goal <= %.2f%s\n",
                    word, median(tool_ms), minimum(tool_ms), median(floor_ms), minimum(floor_ms), ratio,
                    minimum(tool_ms) / minimum(floor_ms), GOAL, ratio <= GOAL ? "" : "  (missed)");
        goals.add(std::string("folder ") + word + figure(" <= %.2fx the durable floor", GOAL),
                  figure("%.2f", ratio) + figure(" (min %.2f)", minimum(tool_ms) / minimum(floor_ms)), ratio <= GOAL);
    }
    goals.print((load_before + " before, " + load_note() + " after").c_str());
    fs::remove_all(root);
    return 0;
}
