#pragma once

// FAT images for the tests, made by dosfstools and mtools (mkfs.fat, mmd,
// mcopy) with a master boot record or a VHD footer put around them here,
// and read back by the same independent tools (fsck.fat -n, mdir, mcopy).
// A missing tool skips the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "disk_readers.h"
#include "same_bytes.h"

namespace korvix::test {

using fat_bytes = std::vector<std::uint8_t>;

// Bytes that differ from place to place, so that a shifted cluster shows.
inline fat_bytes fat_pattern(std::size_t size, unsigned seed) {
    fat_bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + i / 251) & 0xFF);
    return data;
}

inline std::string missing_fat_tools() { return missing_readers({"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdir"}); }

#define KORVIX_NEED_FAT_TOOLS()                                                        \
    do {                                                                               \
        if (const std::string missing = missing_fat_tools(); !missing.empty()) GTEST_SKIP() << missing; \
    } while (0)

inline void save_bytes(const std::filesystem::path& file, const fat_bytes& data) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline fat_bytes load_bytes(const std::filesystem::path& file) {
    const std::string text = slurp(file);
    return fat_bytes(text.begin(), text.end());
}

// A FAT volume of 12, 16 or 32 bits and this many KiB, made by mkfs.fat
// with any further options, holding the files given ("GAME/PLAYER.LST",
// folders made on the way) as mcopy writes them.
inline fat_bytes make_fat_volume(const std::filesystem::path& scratch, int bits, std::uint64_t kib,
                                 const std::map<std::string, fat_bytes>& files = {},
                                 const std::vector<std::string>& options = {}) {
    const auto file = scratch / "made.img";
    std::filesystem::remove(file);
    std::vector<std::string> mkfs{"mkfs.fat", "-F", std::to_string(bits), "-C", "-i", "12345678"};
    mkfs.insert(mkfs.end(), options.begin(), options.end());
    mkfs.push_back(file.string());
    mkfs.push_back(std::to_string(kib));
    const reader_run made = run_reader(mkfs, scratch);
    EXPECT_EQ(made.status, 0) << made.err;
    std::vector<std::string> folders_made;
    for (const auto& [path, data] : files) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string folder = path.substr(0, slash);
            if (std::find(folders_made.begin(), folders_made.end(), folder) != folders_made.end()) continue;
            folders_made.push_back(folder);
            EXPECT_EQ(run_reader({"mmd", "-i", file.string(), "::/" + folder}, scratch).status, 0) << folder;
        }
        const auto source = scratch / "source";
        save_bytes(source, data);
        const reader_run copied = run_reader({"mcopy", "-i", file.string(), source.string(), "::/" + path}, scratch);
        EXPECT_EQ(copied.status, 0) << path << copied.err;
    }
    return load_bytes(file);
}

struct mbr_partition {
    std::uint8_t type;
    fat_bytes volume;
};

// A disk with a master boot record: each partition starts on a MiB, in the
// table's order, and the disk ends a MiB after the last.
inline fat_bytes with_mbr(const std::vector<mbr_partition>& partitions) {
    constexpr std::size_t MIB = 1 << 20;
    fat_bytes disk(MIB);
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        const std::size_t start = disk.size(), sectors = partitions[i].volume.size() / 512;
        disk.insert(disk.end(), partitions[i].volume.begin(), partitions[i].volume.end());
        disk.resize((disk.size() + MIB - 1) / MIB * MIB);
        std::uint8_t* entry = disk.data() + 446 + 16 * i;
        entry[4] = partitions[i].type;
        for (int b = 0; b < 4; ++b) {
            entry[8 + b] = static_cast<std::uint8_t>((start / 512) >> (8 * b));
            entry[12 + b] = static_cast<std::uint8_t>(sectors >> (8 * b));
        }
    }
    disk.resize(disk.size() + MIB);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    return disk;
}

// The disk as a fixed VHD: the raw bytes and the 512-byte footer, its
// checksum right, its disk type 2 (3 makes the footer a dynamic disk's).
inline fat_bytes as_vhd(fat_bytes disk, std::uint32_t disk_type = 2) {
    fat_bytes footer(512);
    const std::string cookie = "conectix";
    std::copy(cookie.begin(), cookie.end(), footer.begin());
    const auto put_be = [&](std::size_t at, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) footer[at + i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
    };
    put_be(8, 2, 4);                         // features
    put_be(12, 0x00010000, 4);               // version
    put_be(16, ~std::uint64_t{0}, 8);        // no dynamic header
    put_be(40, disk.size(), 8);              // original size
    put_be(48, disk.size(), 8);              // current size
    put_be(60, disk_type, 4);
    std::uint32_t sum = 0;
    for (std::uint8_t b : footer) sum += b;
    put_be(64, ~sum, 4);
    disk.insert(disk.end(), footer.begin(), footer.end());
    return disk;
}

// The volume passes fsck.fat -n, and mcopy reads every file named back as
// given; mdir lists each of them under its 8.3 name. offset is where the
// volume starts in the image; size its bytes (0: to the image's end).
inline void expect_fat_sound(const fat_bytes& image, std::uint64_t offset,
                             const std::map<std::string, fat_bytes>& files, std::uint64_t size = 0) {
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("korvix-fat-" + std::to_string(getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    const auto volume = scratch / "volume.img";
    const auto end = size ? offset + size : image.size();
    save_bytes(volume, fat_bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                 image.begin() + static_cast<std::ptrdiff_t>(end)));
    const reader_run checked = run_reader({"fsck.fat", "-n", "-V", volume.string()}, scratch);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    for (const auto& [path, data] : files) {
        const auto out = scratch / "out";
        std::filesystem::remove(out);
        const reader_run copied = run_reader({"mcopy", "-n", "-i", volume.string(), "::/" + path, out.string()}, scratch);
        EXPECT_EQ(copied.status, 0) << path << copied.err;
        EXPECT_PRED_FORMAT2(same_bytes, slurp(out), data) << path << " as mcopy reads it";
        const std::string folder = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
        const reader_run listed = run_reader({"mdir", "-i", volume.string(), "::/" + folder}, scratch);
        EXPECT_EQ(listed.status, 0) << listed.err;
    }
    std::filesystem::remove_all(scratch);
}

}  // namespace korvix::test
