#pragma once

// Hard-disk images run to hundreds of megabytes, so they are never read
// whole: their blocks are read as asked for, and a commit writes the changed
// blocks into a copy of the image (a clone where the file system can make
// one) that is then renamed over it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "amiga_disk/volume.h"
#include "io/result.h"

namespace korvix::disk_image {

// How a file stood when the job read it, so that a commit can refuse to
// replace an image that something else changed meanwhile.
struct file_stamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const file_stamp&) const = default;
};
result<file_stamp> stamp_of(const std::filesystem::path& path);

// Blocks first_block .. first_block + block_count - 1 of a file, read one at
// a time, numbered from 0.
class file_blocks final : public amiga_disk::block_source {
public:
    static result<std::unique_ptr<file_blocks>> open(const std::filesystem::path& path, std::uint64_t first_block,
                                                     std::uint64_t block_count);
    ~file_blocks() override;
    file_blocks(const file_blocks&) = delete;
    file_blocks& operator=(const file_blocks&) = delete;

    std::uint64_t block_count() const override { return count_; }
    result<amiga_disk::block> read(std::uint64_t n) const override;
    result<std::vector<amiga_disk::block>> read_run(std::uint64_t first, std::uint64_t count) const override;

    // Closes the file until the next read opens it again: Windows cannot
    // rename a file over one that is open.
    void release() const;

private:
    file_blocks(std::filesystem::path path, int fd, std::uint64_t first, std::uint64_t count)
        : path_(std::move(path)), fd_(fd), first_(first), count_(count) {}
    std::filesystem::path path_;
    mutable int fd_;
    std::uint64_t first_, count_;
};

// A whole image held in memory: a floppy, unpacked when it was packed, or
// the image file mapped where the system can map it, so that a job that only
// reads copies nothing.
class memory_blocks final : public amiga_disk::block_source {
public:
    explicit memory_blocks(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)), view_(owned_) {}
    // The file of that size mapped read-only; nullptr where it cannot be (no
    // mappings on this system, or the file is not what it was).
    static std::unique_ptr<memory_blocks> map_file(const std::filesystem::path& path, std::uint64_t size);
    ~memory_blocks() override;
    memory_blocks(const memory_blocks&) = delete;
    memory_blocks& operator=(const memory_blocks&) = delete;

    std::uint64_t block_count() const override { return view_.size() / amiga_disk::BLOCK_SIZE; }
    result<amiga_disk::block> read(std::uint64_t n) const override;
    std::span<const std::uint8_t> bytes() const { return view_; }

private:
    memory_blocks() = default;
    std::vector<std::uint8_t> owned_;
    [[maybe_unused]] void* mapping_ = nullptr;  // no mappings on Windows and in the browser
    std::span<const std::uint8_t> view_;
};

// How the copy of an image was made: the benchmark reports it.
enum class copy_method { clone, kernel_copy, plain_copy };

// Replaces the image by a copy of it with the changed blocks (numbered from
// first_block) written in: the copy is made beside the image, flushed and
// renamed over it, so the image is always either wholly old or wholly new.
// The copy keeps the image's permission bits; a backup keeps the old image as
// NAME~ (a second link to it where the file system allows, else a copy).
// size is the image's size as it was read; every changed block lies inside it.
result<copy_method> write_blocks_into_copy(const std::filesystem::path& image, std::uint64_t size,
                                           std::uint64_t first_block,
                                           const std::map<std::uint64_t, amiga_disk::block>& changed, bool backup);

}  // namespace korvix::disk_image
