// What committing a job costs on a 256 MB hard-disk image: the image is
// copied (cloned where the file system can), the changed blocks are written
// into the copy, and the copy is flushed and renamed over the image. The
// floor is one sequential read of the same image in the same run.
//
//   bench_image_commit [folder] [megabytes]
//
// The folder (default: the system's temporary folder) decides the file
// system measured: a clone on btrfs or XFS costs next to nothing, a copy on
// ext4 costs a write of the whole image.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "disk_image/image.h"
#include "hdf_builder.h"

namespace fs = std::filesystem;
using namespace korvix;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int RUNS = 5;
constexpr std::size_t CHANGED_BLOCKS = 40;  // about what a level-set job changes

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Reads the whole file once, as the floor a commit is measured against.
double sequential_read(const fs::path& image) {
    const auto start = clock_type::now();
    std::ifstream in(image, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    std::uint64_t sum = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        sum += static_cast<unsigned char>(buffer[0]);
        if (in.eof()) break;
    }
    const double took = seconds_since(start);
    if (sum == 42) std::puts("");  // keeps the reads from being optimised away
    return took;
}

const char* method_name(disk_image::copy_method method) {
    switch (method) {
    case disk_image::copy_method::clone: return "a clone (FICLONE)";
    case disk_image::copy_method::kernel_copy: return "a copy in the kernel (copy_file_range)";
    case disk_image::copy_method::plain_copy: return "a plain copy";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
    const fs::path image = folder / ("korvix-bench-" + std::to_string(std::random_device{}()) + ".hdf");

    // One partition filling the image but for the partition table's 64 blocks,
    // with data in every block so that no file system can skip holes.
    const std::size_t blocks = megabytes * 2048 - 64;
    std::vector<std::uint8_t> partition = test::partition_stub(blocks, test::dos_type('D', 'O', 'S', 3), "Work");
    for (std::size_t i = 1024; i < partition.size(); i += 97) partition[i] = static_cast<std::uint8_t>(i >> 9);
    {
        const std::vector<std::uint8_t> hdf = test::build_hdf({{.drive_name = "DH0", .bytes = std::move(partition)}});
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(hdf.data()),
                                                     static_cast<std::streamsize>(hdf.size()));
    }

    std::map<std::uint64_t, amiga_disk::block> changed;
    for (std::size_t i = 0; i < CHANGED_BLOCKS; ++i) {
        amiga_disk::block b;
        b.fill(static_cast<std::uint8_t>(i));
        changed[(i * 7919 + 881) % blocks] = b;
    }

    std::vector<double> reads, commits;
    disk_image::copy_method method = disk_image::copy_method::plain_copy;
    for (int run = 0; run < RUNS; ++run) {
        reads.push_back(sequential_read(image));
        const auto start = clock_type::now();
        auto opened = disk_image::open_image(image, {});
        auto committed = opened ? disk_image::commit_image(opened.value(), changed, {}) : opened.error();
        commits.push_back(seconds_since(start));
        if (!committed) {
            std::fprintf(stderr, "bench_image_commit: %s\n", committed.error().message.c_str());
            fs::remove(image);
            return 1;
        }
        method = *committed.value().method;
    }
    fs::remove(image);

    const double read = median(reads), commit = median(commits);
    std::printf("image of %zu MB in %s, committed through %s\n", megabytes, folder.string().c_str(),
                method_name(method));
    std::printf("sequential read (floor): %.3f s\n", read);
    std::printf("commit of %zu blocks:    %.3f s\n", CHANGED_BLOCKS, commit);
    std::printf("ratio commit / read:     %.1f\n", commit / read);
    return 0;
}
