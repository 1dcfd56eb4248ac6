#pragma once

// The record that tests/record_shim.cpp appends to while korvix runs: one
// entry for each call that changed the file system or asked for durability,
// in the order the calls returned. Each entry is
//
//     u8 kind, then the u64 fields below in this order, then three byte
//     strings (u64 length, bytes): path, path2, data
//
// in the machine's own byte order (the record never leaves the machine that
// wrote it). What the fields hold depends on the kind:
//
//     create     path (absolute, empty for O_TMPFILE), dev/ino of the new file, extra the mode
//     truncate   dev/ino, length the new size
//     write      dev/ino, offset, data the bytes written; path the file's name then
//     fallocate  dev/ino, offset, length, extra the mode
//     rename     path -> path2, dev/ino what moved, dev2/ino2 what path2 held (0: nothing), extra the flags
//     unlink     path, dev/ino, extra 1 for a folder
//     mkdir      path, dev/ino, extra the mode
//     symlink    path2 the new link, path what it holds, dev/ino the link
//     link       path2 the new name, dev/ino the file it names
//     chmod      dev/ino, extra the mode, path the file's name
//     fsync, fdatasync  dev/ino, path the file's name, extra 1 for a folder
//     syncfs, sync_all  nothing: the whole file system
//     sync_range dev/ino, offset, length, extra the flags (a hint, never durability)
//     output     data what was written on standard output (the report)
//
// Copies made by the kernel (copy_file_range, sendfile, FICLONE) are
// recorded as the writes of the bytes they left in the target.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace korvix::test::record {

enum class kind : std::uint8_t {
    create = 1,
    truncate,
    write,
    fallocate,
    rename,
    unlink,
    mkdir,
    symlink,
    link,
    chmod,
    fsync,
    fdatasync,
    syncfs,
    sync_all,
    sync_range,
    output,
};

constexpr std::size_t NUMBER_FIELDS = 7;  // dev, ino, dev2, ino2, offset, length, extra

struct entry {
    kind what{};
    std::uint64_t dev = 0, ino = 0, dev2 = 0, ino2 = 0, offset = 0, length = 0, extra = 0;
    std::string path, path2;
    std::vector<std::uint8_t> data;
};

// The entries of a record; nullopt when it ends inside an entry (a record is
// only read after the run that wrote it has exited).
inline std::optional<std::vector<entry>> read_record(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<entry> entries;
    std::size_t at = 0;
    const auto take = [&](void* into, std::size_t count) {
        if (bytes.size() - at < count) return false;
        std::memcpy(into, bytes.data() + at, count);
        at += count;
        return true;
    };
    const auto take_string = [&](auto& into) {
        std::uint64_t length = 0;
        if (!take(&length, sizeof length) || bytes.size() - at < length) return false;
        into.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        return true;
    };
    while (at < bytes.size()) {
        entry e;
        std::uint64_t numbers[NUMBER_FIELDS];
        if (!take(&e.what, 1) || !take(numbers, sizeof numbers)) return std::nullopt;
        e.dev = numbers[0], e.ino = numbers[1], e.dev2 = numbers[2], e.ino2 = numbers[3];
        e.offset = numbers[4], e.length = numbers[5], e.extra = numbers[6];
        if (!take_string(e.path) || !take_string(e.path2) || !take_string(e.data)) return std::nullopt;
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace korvix::test::record
