#pragma once

// Hard-disk images run to gigabytes, so they are never read whole: their
// blocks are read as asked for, and a commit writes the changed blocks into
// the image itself (see hard_disk/in_place.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "amiga_disk/block_cache.h"
#include "amiga_disk/volume.h"
#include "io/result.h"

namespace korvix::disk_image {

// How a file stood when the job read it, so that a commit can refuse to
// replace an image that something else changed meanwhile.
struct file_stamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    std::uint64_t device = 0, inode = 0;  // 0 where the system has no such numbers
    bool operator==(const file_stamp&) const = default;
};
result<file_stamp> stamp_of(const std::filesystem::path& path);

// The refusal of an image that another program changed (or emptied) while
// korvix was reading it or working on it.
failure changed_while_reading(const std::filesystem::path& image);
// Refuses a file whose stamp is no longer the one taken when it was read.
result<done> unchanged_since(const std::filesystem::path& path, const file_stamp& stamp);

// Blocks first_block .. first_block + block_count - 1 of a file, numbered
// from 0. Each block is read from the file once a run and kept: both jobs of
// a run and the journal's old side are served from what was read. A block
// asked for alone comes with its neighbours up to a page of the file, in the
// one read the page costs anyway; blocks missing from a run asked for are
// read in one read each stretch.
//
// Files' data is the exception: it is read in passing, copied out or
// compared once, and kept only in the last stretch read. A level set's data
// is most of the blocks a job reads, and keeping it would cost the run a
// fresh page of memory for every eight blocks. A stretch read for data or
// read ahead of a folder's entries keeps the headers it meets.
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
    void prefetch(std::uint64_t first, std::uint64_t count) const override;
    result<done> glance(std::uint64_t n, amiga_disk::block& into) const override;

    // Closes the file until the next read opens it again, so that the
    // commit alone holds it open.
    void release() const;

    // These blocks (numbered as read() numbers them) now hold these bytes
    // in the file: a commit wrote them.
    void note_written(const std::map<std::uint64_t, amiga_disk::block>& blocks) const;
    // Reads the blocks of the map's keys that are not held yet, a run of
    // neighbours at once; then held() has each of them.
    result<done> hold(const std::map<std::uint64_t, amiga_disk::block>& blocks) const;
    // A block as the run read it, or null.
    const amiga_disk::block* held(std::uint64_t n) const override { return n < count_ ? cache_.find(n) : nullptr; }
    // How many reads of the file this source made, for the tests.
    std::uint64_t reads_made() const { return reads_; }

    // Blocks read from here instead of the file, numbered from the file's
    // start: a dry run sees the image as a pending journal's roll-back
    // would leave it.
    void lay_over(std::shared_ptr<const std::map<std::uint64_t, amiga_disk::block>> blocks) {
        over_ = std::move(blocks);
        last_count_ = 0;
    }

private:
    file_blocks(std::filesystem::path path, int fd, std::uint64_t first, std::uint64_t count)
        : path_(std::move(path)), fd_(fd), first_(first), count_(count) {}
    // Reads the blocks of first .. first + count - 1 that are not held yet,
    // keeping them all or (keep_all false) the headers among them.
    result<done> fill(std::uint64_t first, std::uint64_t count, bool keep_all) const;
    // Reads blocks at .. end - 1 in one read into the last stretch's buffer,
    // and keeps those that an interrupted commit laid over, and the others
    // all (keep_all) or the headers among them.
    result<done> read_stretch(std::uint64_t at, std::uint64_t end, bool keep_all) const;
    // Brings blocks first .. first + count - 1 into the cache, with the rest
    // of their page when the run is short.
    result<done> load(std::uint64_t first, std::uint64_t count) const;

    std::filesystem::path path_;
    mutable int fd_;
    std::uint64_t first_, count_;
    std::shared_ptr<const std::map<std::uint64_t, amiga_disk::block>> over_;
    mutable amiga_disk::block_cache cache_;  // as read() hands the blocks out, by number
    // The last stretch read, as the file holds it: blocks last_first_ ..
    // last_first_ + last_count_ - 1 in last_'s first bytes.
    mutable std::unique_ptr<std::uint8_t[]> last_;
    mutable std::size_t last_room_ = 0;
    mutable std::uint64_t last_first_ = 0, last_count_ = 0;
    mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> swept_;  // stretches read ahead, first to end
    mutable std::uint64_t reads_ = 0;
};

// A whole floppy held in memory, unpacked when it was packed. It is read
// into memory rather than mapped: another program (an emulator saving, a
// sync tool) may truncate or rewrite the image while korvix runs, and a
// mapping would then fault where a read only comes up short.
class memory_blocks final : public amiga_disk::block_source {
public:
    explicit memory_blocks(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::uint64_t block_count() const override { return bytes_.size() / amiga_disk::BLOCK_SIZE; }
    result<amiga_disk::block> read(std::uint64_t n) const override;
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    // Blocks that came from another file (an overlay's tracks over the
    // floppy), each with the words naming where.
    void trace_origins(std::function<std::string(std::uint64_t)> origin) { origin_ = std::move(origin); }
    std::string origin(std::uint64_t n) const override { return origin_ ? origin_(n) : std::string(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::function<std::string(std::uint64_t)> origin_;
};

// How a backup of a hard-disk image was made: a clone shares the image's
// blocks until either is written; a copy holds the image's data, its holes
// left as holes.
enum class copy_method { clone, kernel_copy, plain_copy };

// Keeps the image as it is as NAME~ (flushed, with the image's permission
// bits), made through a temporary file and renamed. image_fd is the image,
// open; size its size.
result<copy_method> keep_backup(const std::filesystem::path& image, int image_fd, std::uint64_t size);

}  // namespace korvix::disk_image
