// Times korvix against an I/O floor: the same files opened, read and written
// in place, with no temporary files, no flush and no conversion. Each case
// runs both side by side several times and prints the median of each and
// their ratio. Run it on an idle machine:
//   build/korvix_bench [korvix binary] [runs] [load megabytes]
// A case is a job word, the folders it works on and its floor. The same
// cases then run under load: just before each timed run another process
// leaves 3 GB (by default) unwritten on the same file system, and the floor
// makes its files durable the cheapest way, an fsync of each file and of the
// folder, which pays for none of that data. Then the same jobs on a floppy
// image are timed against a folder holding the same files. A summary of
// every goal, its figure and whether it holds ends the run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image_builder.h"
#include "runs.h"

namespace fs = std::filesystem;
using korvix::LEVEL_COUNT;
using namespace korvix::bench;

namespace {

constexpr const char* BENCHMARK = "korvix_bench";

// Reads at most `size` bytes, as korvix reads an input.
std::vector<std::uint8_t> take(const fs::path& file, std::size_t size) {
    std::vector<std::uint8_t> data(size);
    const int fd = ::open(file.c_str(), O_RDONLY);
    const ssize_t got = fd < 0 ? -1 : ::read(fd, data.data(), size);
    if (got < 0) {
        std::perror(file.c_str());
        std::exit(1);
    }
    data.resize(static_cast<std::size_t>(got));
    ::close(fd);
    return data;
}

// Both editions' files of a full save with all 111 levels.
void arrange_folders(const fs::path& amiga, const fs::path& dos) {
    put_files(amiga, amiga_files());
    put_files(dos, dos_files());
}

// The floor's files, flushed when it is to be durable: an fsync of each file
// written and of its folder.
bool durable = false;
std::vector<fs::path> written;

void put_file(const fs::path& file, const std::vector<std::uint8_t>& data) {
    put(file, data);
    if (durable) written.push_back(file);
}

void make_durable() {
    for (const fs::path& file : written) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0 || ::fsync(fd) != 0) {
            std::perror(file.c_str());
            std::exit(1);
        }
        ::close(fd);
    }
    if (written.empty()) return;
    const int folder = ::open(written.front().parent_path().c_str(), O_RDONLY);
    if (folder < 0 || ::fsync(folder) != 0) {
        std::perror(written.front().parent_path().c_str());
        std::exit(1);
    }
    ::close(folder);
}

void floor_adl(const fs::path& amiga, const fs::path& dos) {
    take(amiga / "ZEZA_03", 2048);
    put_file(dos / "PLAYER.LST", std::vector<std::uint8_t>(2560, 0));
    put_file(dos / "HALLFAME.LST", std::vector<std::uint8_t>(36, 0));
    take(amiga / "ZEZA_02", korvix::LEVEL_LIST_FILE_MIN_SIZE);
    std::vector<std::uint8_t> levels;
    for (std::size_t n = 1; n <= LEVEL_COUNT; ++n) {
        const auto level = take(amiga / level_name(n), korvix::LEVEL_DATA_SIZE);
        levels.insert(levels.end(), level.begin(), level.end());
    }
    put_file(dos / "LEVEL.LST", std::vector<std::uint8_t>(korvix::LEVEL_LIST_SIZE, 0));
    put_file(dos / "LEVELS.DAT", levels);
}

void floor_dal(const fs::path& amiga, const fs::path& dos) {
    take(dos / "PLAYER.LST", 2560);
    take(dos / "HALLFAME.LST", 36);
    put_file(amiga / "ZEZA_03", std::vector<std::uint8_t>(2048, 0));
    take(dos / "LEVEL.LST", korvix::LEVEL_LIST_SIZE);
    put_file(amiga / "ZEZA_02", take(amiga / "ZEZA_02", korvix::LEVEL_LIST_FILE_MIN_SIZE + 1024));
    const auto data = take(dos / "LEVELS.DAT", LEVEL_COUNT * korvix::LEVEL_DATA_SIZE);
    for (std::size_t n = 1; n <= LEVEL_COUNT; ++n) put_file(amiga / level_name(n), std::vector<std::uint8_t>(2048, 0));
}

struct bench_case {
    const char* word;
    void (*floor)(const fs::path& amiga, const fs::path& dos);
};

// Each run starts with nothing of the one before still waiting to be
// written: the floor leaves its files for the kernel to write later, and
// korvix's flush would otherwise pay for them.
double milliseconds_of(const std::function<void()>& run, const std::function<void()>& before = ::sync) {
    before();
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A floppy holding the Amiga edition's files of a full save, in its root.
void put_image(const fs::path& image) {
    namespace ib = korvix::image_builder;
    ib::image disk(ib::OFS, ib::DD_BLOCKS);
    for (const auto& [name, data] : amiga_files()) disk.add_file(disk.root(), name, data);
    put(image, disk.bytes());
}

// The same jobs on an OFS floppy holding a full save and on a folder holding
// the same files: the image is read and written whole, once a job, and
// should cost no more than the folder's many files.
void image_against_folder(const std::string& korvix, const fs::path& root, int runs, goal_summary& goals) {
    const fs::path amiga = root / "amiga", dos = root / "dos", image = root / "Game.adf";
    for (const char* word : {"adl", "dal"}) {
        fs::remove_all(amiga);
        fs::remove_all(dos);
        arrange_folders(amiga, dos);
        put_image(image);
        std::vector<double> on_image, on_folder;
        for (int i = 0; i < runs; ++i) {
            on_image.push_back(milliseconds_of([&] { run_and_wait({korvix, word, image, dos}, BENCHMARK); }));
            on_folder.push_back(milliseconds_of([&] { run_and_wait({korvix, word, amiga, dos}, BENCHMARK); }));
        }
        const double ratio = median(on_image) / median(on_folder);
        std::printf("%-4s image  %7.2f ms  folder %7.2f ms  ratio %.2f%s\n", word, median(on_image), median(on_folder),
                    ratio, ratio <= 1.0 ? "" : "  (goal 1.0)");
        goals.add(std::string(".adf ") + word + " <= 1.0x the same job on a folder", figure("%.2f", ratio), ratio <= 1.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = fs::canonical("/proc/self/exe").string();
    if (argc == 5 && (std::string(argv[1]) == "--floor" || std::string(argv[1]) == "--durable-floor")) {
        durable = std::string(argv[1]) == "--durable-floor";
        (std::string(argv[2]) == "adl" ? floor_adl : floor_dal)(argv[3], argv[4]);
        make_durable();
        return 0;
    }
    const std::string korvix = argc > 1 ? argv[1] : (fs::path(self).parent_path() / "korvix").string();
    const int runs = argc > 2 ? std::atoi(argv[2]) : 21;
    const std::size_t load_megabytes = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 3072;

    char name[] = "/tmp/korvix-bench-XXXXXX";
    if (!mkdtemp(name)) return 1;
    const fs::path root = name, amiga = root / "amiga", dos = root / "dos";

    const std::string load_before = load_note();
    goal_summary goals;
    const bench_case cases[] = {
        {"adl", floor_adl},
        {"dal", floor_dal},
    };
    for (const bench_case& c : cases) {
        fs::remove_all(amiga);
        fs::remove_all(dos);
        arrange_folders(amiga, dos);
        std::vector<double> tool, floor;
        for (int i = 0; i < runs; ++i) {
            tool.push_back(milliseconds_of([&] { run_and_wait({korvix, c.word, amiga, dos}, BENCHMARK); }));
            floor.push_back(milliseconds_of([&] { run_and_wait({self, "--floor", c.word, amiga, dos}, BENCHMARK); }));
        }
        const double ratio = median(tool) / median(floor);
        std::printf("%-4s korvix %7.2f ms  floor %7.2f ms  ratio %.2f%s\n", c.word, median(tool), median(floor), ratio,
                    ratio <= 1.3 ? "" : "  (goal 1.3)");
        goals.add(std::string("folder ") + c.word + " <= 1.3x the I/O floor", figure("%.2f", ratio), ratio <= 1.3);
    }
    // Five pairs are enough: each costs two loads of the disk.
    const fs::path load = root / "load";
    const auto loaded = [&] { leave_unwritten_data(load, load_megabytes); };
    std::error_code error;
    const bool room = fs::space(root, error).available / 2 > (std::uintmax_t{load_megabytes} << 20);
    if (!room) std::printf("no room for %zu MB of load beside '%s': the runs under load are left out\n", load_megabytes, name);
    for (const bench_case& c : cases) {
        if (!room) break;
        fs::remove_all(amiga);
        fs::remove_all(dos);
        arrange_folders(amiga, dos);
        std::vector<double> tool, floor;
        for (int i = 0; i < 5; ++i) {
            tool.push_back(milliseconds_of([&] { run_and_wait({korvix, c.word, amiga, dos}, BENCHMARK); }, loaded));
            floor.push_back(milliseconds_of(
                [&] { run_and_wait({self, "--durable-floor", c.word, amiga, dos}, BENCHMARK); }, loaded));
        }
        const double ratio = median(tool) / median(floor);
        std::printf("%-4s under load  korvix %7.2f ms  floor %7.2f ms  ratio %.2f%s\n", c.word, median(tool),
                    median(floor), ratio, ratio <= 1.5 ? "" : "  (goal 1.5)");
        goals.add(std::string("folder ") + c.word + " under load <= 1.5x the fsync floor", figure("%.2f", ratio),
                  ratio <= 1.5);
    }
    fs::remove(load);
    ::sync();
    image_against_folder(korvix, root, runs, goals);
    goals.print((load_before + " before, " + load_note() + " after").c_str());
    fs::remove_all(root);
    return 0;
}
