// What a job costs on a 256 MB hard-disk image. korvix adl and dal run on a
// folder of a partition filled with data, against a floor measured in the
// same run: the same job on a folder of files plus one sequential read of
// the image. A commit copies the image (a clone where the file system can
// make one), writes the changed blocks into the copy, flushes it and renames
// it over the image; the commit alone is timed too.
//
//   bench_image_commit [folder] [runs] [korvix binary]
//
// KORVIX_BENCH_KEEP=1 keeps the folder it made, to run korvix on by hand.
//
// The folder (default: the system's temporary folder) decides the file
// system measured: a clone on btrfs or XFS costs next to nothing, a copy on
// ext4 costs a write of the whole image.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "disk_image/image.h"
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
// a copy of the image.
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
