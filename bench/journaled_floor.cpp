// The journaled floor: only what a durable in-place change of a hard-disk
// image needs, as a program of its own, so that it pays for a process as
// korvix does. It reads the plan (the blocks to write, by number in the
// image file, with their new bytes), reads their old bytes from the image
// in runs, and then:
//   the journal (old and new bytes of every block, a checksum over the
//   whole) in one write, flushed with its folder; the new blocks written in
//   place in runs; the image flushed; the journal removed; the folder
//   flushed.
//
//   bench_journaled_floor IMAGE PLAN
//
// A plan is a sequence of records: the block number as 8 bytes, most
// significant first, then the block's 512 new bytes.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr std::size_t BLOCK = 512, RECORD = 8 + BLOCK;

[[noreturn]] void fail(const std::string& what) {
    std::perror(("bench_journaled_floor: " + what).c_str());
    std::exit(1);
}

struct change {
    std::uint64_t number;
    const std::uint8_t* new_bytes;
};

std::vector<std::uint8_t> read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) fail(path);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) fail(path);
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

// Runs of neighbouring blocks: [first, end) indices into the sorted changes.
template <typename each_run>
void for_runs(const std::vector<change>& changes, each_run&& run) {
    for (std::size_t first = 0; first < changes.size();) {
        std::size_t end = first + 1;
        while (end < changes.size() && changes[end].number == changes[end - 1].number + 1) ++end;
        run(first, end);
        first = end;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_journaled_floor IMAGE PLAN\n");
        return 2;
    }
    const std::filesystem::path image = argv[1];
    const std::filesystem::path folder = image.parent_path().empty() ? "." : image.parent_path();
    const std::filesystem::path journal = folder / ("." + image.filename().string() + ".floor-journal");
    const std::vector<std::uint8_t> plan = read_whole(argv[2]);
    std::vector<change> changes;
    for (std::size_t at = 0; at + RECORD <= plan.size(); at += RECORD) {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < 8; ++i) n = n << 8 | plan[at + i];
        changes.push_back({n, plan.data() + at + 8});
    }

    const int fd = ::open(image.c_str(), O_RDWR);
    if (fd < 0) fail(image.string());
    std::vector<std::uint8_t> record(changes.size() * (8 + 2 * BLOCK) + 4);
    for_runs(changes, [&](std::size_t first, std::size_t end) {
        std::vector<std::uint8_t> old((end - first) * BLOCK);
        if (::pread(fd, old.data(), old.size(), static_cast<off_t>(changes[first].number * BLOCK)) !=
            static_cast<ssize_t>(old.size()))
            fail(image.string());
        for (std::size_t k = first; k < end; ++k) {
            std::uint8_t* entry = record.data() + k * (8 + 2 * BLOCK);
            for (std::size_t i = 0; i < 8; ++i) entry[i] = static_cast<std::uint8_t>(changes[k].number * BLOCK >> (56 - 8 * i));
            std::copy_n(old.data() + (k - first) * BLOCK, BLOCK, entry + 8);
            std::copy_n(changes[k].new_bytes, BLOCK, entry + 8 + BLOCK);
        }
    });
    const std::size_t body = record.size() - 4;
    const auto crc = static_cast<std::uint32_t>(::crc32(0, record.data(), static_cast<uInt>(body)));
    for (std::size_t i = 0; i < 4; ++i) record[body + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));

    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const int j = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (dir < 0 || j < 0) fail(journal.string());
    if (::write(j, record.data(), record.size()) != static_cast<ssize_t>(record.size())) fail(journal.string());
    if (::fdatasync(j) != 0) fail(journal.string());
    ::close(j);
    if (::fsync(dir) != 0) fail(folder.string());
    for_runs(changes, [&](std::size_t first, std::size_t end) {
        std::vector<std::uint8_t> run;
        for (std::size_t k = first; k < end; ++k) run.insert(run.end(), changes[k].new_bytes, changes[k].new_bytes + BLOCK);
        if (::pwrite(fd, run.data(), run.size(), static_cast<off_t>(changes[first].number * BLOCK)) !=
            static_cast<ssize_t>(run.size()))
            fail(image.string());
    });
    if (::fdatasync(fd) != 0) fail(image.string());
    ::close(fd);
    if (::unlink(journal.c_str()) != 0) fail(journal.string());
    if (::fsync(dir) != 0) fail(folder.string());
    ::close(dir);
    return 0;
}
