#pragma once

// The Amiga's standard file system (OFS and FFS, with or without the
// international case rule, with or without directory caches) over blocks in
// memory: no device, no file access. A volume reads its blocks from a source
// and keeps every block it changes apart, so that the caller can write the
// changed blocks back, or the whole image, once the job is checked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "amiga_disk/block_bits.h"
#include "io/result.h"

namespace korvix::amiga_disk {

constexpr std::size_t BLOCK_SIZE = 512;
using block = std::array<std::uint8_t, BLOCK_SIZE>;

// Where a volume's blocks come from: a floppy image held in memory, or one
// partition of a hard-disk image read block by block. Numbers are the
// volume's own: block 0 is its boot block.
class block_source {
public:
    virtual ~block_source() = default;
    virtual std::uint64_t block_count() const = 0;
    // Fails only when the blocks cannot be had (a read error, past the end).
    virtual result<block> read(std::uint64_t n) const = 0;
    // Blocks first .. first + count - 1, in one read where the source can:
    // the free-block map of a large volume is read this way.
    virtual result<std::vector<block>> read_run(std::uint64_t first, std::uint64_t count) const;
    // Where block n was read from, as a message names it ("track 99 of the
    // overlay 'Game.sdf'"), when that is not the volume's own file: a
    // damaged block is blamed on the file that holds it. Empty by default.
    virtual std::string origin(std::uint64_t) const { return {}; }
    // The blocks will be read one by one soon: a source that reads from a
    // file may read them now, in one read. A failure is told by the reads.
    virtual void prefetch(std::uint64_t, std::uint64_t) const {}
    // Block n into `into`, for a reader that takes its bytes at once and
    // does not come back for them (a file's data, copied out or compared):
    // a source that keeps what it reads need not keep this one.
    virtual result<done> glance(std::uint64_t n, block& into) const;
    // Block n as the source keeps it once read, good for the source's life
    // and reading as read(n) does; none where it keeps no blocks or has not
    // read this one yet.
    virtual const block* held(std::uint64_t) const { return nullptr; }
    // Counts the times blocks were laid over the source since it was made:
    // a reader that keeps blocks starts again when it moves.
    virtual std::uint64_t generation() const { return 0; }
};

// Blocks held in memory: a whole image, or a window of one.
class memory_source final : public block_source {
public:
    explicit memory_source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t block_count() const override { return bytes_.size() / BLOCK_SIZE; }
    result<block> read(std::uint64_t n) const override;

private:
    std::span<const std::uint8_t> bytes_;
};

// A source with blocks laid over it: an image as a run has changed it so
// far, whether those changes reached the image file or (on a dry run) not.
class layered_source final : public block_source {
public:
    explicit layered_source(const block_source& base) : base_(&base) {}
    std::uint64_t block_count() const override { return base_->block_count(); }
    result<block> read(std::uint64_t n) const override;
    result<done> glance(std::uint64_t n, block& into) const override;
    result<std::vector<block>> read_run(std::uint64_t first, std::uint64_t count) const override;
    std::string origin(std::uint64_t n) const override { return laid_.count(n) ? std::string() : base_->origin(n); }
    void prefetch(std::uint64_t first, std::uint64_t count) const override { base_->prefetch(first, count); }
    const block* held(std::uint64_t n) const override;
    std::uint64_t generation() const override { return generation_; }

    // These blocks now read as given. Taken by value: a caller done with its
    // map moves it in, and its blocks are not copied again.
    void lay(std::map<std::uint64_t, block> blocks);
    const std::map<std::uint64_t, block>& laid() const { return laid_; }

private:
    const block_source* base_;
    std::map<std::uint64_t, block> laid_;
    std::uint64_t generation_ = 0;
};

// Days since 1978-01-01, minutes since midnight, ticks of 1/50 s: local time.
struct amiga_date {
    std::uint32_t days = 0, minutes = 0, ticks = 0;
};
// From seconds since 1970-01-01 in local time (the caller adds its offset).
amiga_date amiga_date_from_seconds(std::int64_t local_seconds);

struct new_file {
    std::string name;                    // as the job names it; a replaced file keeps its stored name
    std::span<const std::uint8_t> data;
};

struct written_file {
    std::string stored_name;  // the name the file goes by on the disk
    bool replaced = false;    // false: created
};

// A folder of the volume: the number of its header block (the root for the top).
using folder_id = std::uint64_t;

class bitmap;
class block_view;
class held_blocks;
struct listed_folder;

class volume {
public:
    // Reads and checks the boot block and the root block; the bitmap is
    // read when a write or a commit's check first needs it. shown
    // names the image in messages ('Game.adf', 'Work.hdf/DH0'). The source
    // must outlive the volume.
    static result<volume> open(const block_source& source, std::string shown);

    volume(volume&&) noexcept;
    volume& operator=(volume&&) noexcept;
    ~volume();

    bool ffs() const;
    bool intl() const;       // the international case rule (INTL and DIRCACHE disks)
    bool dircache() const;
    std::uint64_t root_block() const;

    // Whether write_files may change this volume at all, and if not, why
    // not and what to do: an invalid or damaged bitmap, directory caches.
    result<done> writable() const;
    // Free blocks now (after the writes so far); fails as writable does.
    result<std::uint64_t> free_blocks() const;

    // A folder by its path parts inside the volume (none for the root),
    // matched with the volume's case rule.
    result<folder_id> find_folder(std::span<const std::string> parts) const;

    // A file of a folder, at most max_size bytes of it. A missing file is a
    // failure with not_found set; two entries that match the name, a link or
    // a folder in its place, or a damaged block on its way are refused.
    result<std::vector<std::uint8_t>> read_file(folder_id folder, const std::string& name,
                                                std::size_t max_size) const;

    // Replaces or creates these files in the folder, all or none: the room
    // they need is counted first (the blocks a replaced file frees count as
    // free), and a refusal changes nothing. A replaced file keeps its header
    // block, stored name, place in its hash chain, comment and protection
    // bits but for the archived bit; a new file goes at the head of its
    // bucket. Blocks are taken as AmigaDOS takes them, from the root upwards,
    // then from block 2. Dates of the files, the folder and the volume become
    // now. Refused: what writable() refuses, a link in a file's place or a
    // file that links point to, a folder in a file's place, two job files
    // with one name, a name the disk cannot hold. May be called again on the
    // same volume; each call works on the blocks the earlier ones changed.
    result<std::vector<written_file>> write_files(folder_id folder, std::span<const new_file> files,
                                                  amiga_date now);

    // Every block changed so far, by number, with its new bytes.
    const std::map<std::uint64_t, block>& changed_blocks() const;
    // Lays the changed blocks over the layers this volume reads from (its
    // source), moving them rather than copying: the volume starts again
    // from there, keeping its free-block map, and the next write and check
    // are counted from it.
    void lay_changes(layered_source& layers);

    // The whole volume with its changes, checked: checksums, bitmap equal to
    // the blocks in use, parents, hash placement, and every file that no
    // write touched unchanged from the source. It reads the metadata of the
    // whole volume, but on volumes larger than a floppy the data blocks of
    // the written files only.
    result<done> check() const;

    // What a commit checks, in reads that do not grow with the volume
    // beyond a floppy's size (where both are the whole check):
    // check_before, the source as it was before the writes, over the
    // folders written into and their files, the bitmap marking their blocks
    // in use; it fails with the bare reason, damage that korvix did not
    // make. check_changes, the same folders after the writes, and against
    // the source: every block taken was free, every block given up is free,
    // no other bitmap bit, entry or block changed.
    result<done> check_before() const;
    result<done> check_changes() const;
    // What a job that reads can check at no cost that grows with the
    // volume: a volume of a floppy's size whole, as the source holds it,
    // failing with the bare reason; a larger one not at all, its files
    // being checked as they are read.
    result<done> check_read() const;

private:
    volume() = default;
    block_view view() const;         // with the changes so far
    block_view source_view() const;  // the source alone
    result<const block*> folder_block(folder_id folder) const;
    std::string path_of(folder_id folder, const std::string& name) const;
    failure unwritable(const failure& why) const;
    // The folder as the source holds it, walked as check_before walks it and
    // kept for it; none where a write cannot use it (a floppy, changes not
    // yet laid over the source, damage the walk found).
    const listed_folder* walk_source(folder_id folder) const;

    const block_source* source_ = nullptr;
    std::string shown_;
    std::uint8_t flags_ = 0;
    std::uint64_t root_ = 0;
    std::map<std::uint64_t, block> changed_;
    mutable std::unique_ptr<held_blocks> held_;  // the source's blocks read so far
    // The free-block map, read when a job first needs it: a job that only
    // reads never does.
    void read_bitmap() const;
    mutable bool bitmap_read_ = false;
    mutable std::unique_ptr<bitmap> bitmap_;  // none when the bitmap cannot be used
    mutable std::string bitmap_problem_;      // why not
    block_bits written_files_, written_folders_;
    mutable block_bits read_from_;  // the folders whose entries were read ahead
    // What check_before found, for check_changes; gone with the next write.
    mutable std::shared_ptr<const void> before_side_;
    // What check_changes found, for the next job's check_before once the
    // changes are laid over the source.
    mutable std::shared_ptr<void> after_side_;
    void carry_walk_over();
};

}  // namespace korvix::amiga_disk
