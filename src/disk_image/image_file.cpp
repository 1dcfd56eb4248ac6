/*
 * Reads Amiga blocks from an image file and writes changed blocks back by replacing the whole
 * image. file_blocks reads a range of blocks through a descriptor that it can drop and reopen,
 * while memory_blocks serves them from a mapping. write_blocks_into_copy never writes into the
 * image itself: it copies it to a temporary file, patches and flushes that, keeps a backup if
 * asked, and only then moves the copy over the image. The copying tries the cheapest way first and
 * falls back step by step.
 */
#include "disk_image/image_file.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "io/binary_file.h"
#include "io/file_ops.h"

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <linux/fs.h>
#include <sys/ioctl.h>
// The kernel's header names its own block size as a macro; korvix's is the
// Amiga's.
#undef BLOCK_SIZE
#include <sys/sendfile.h>
// Compiles in the clone, copy_file_range and sendfile ways of clone_or_copy; without it only
// plain_copy is left.
#define KORVIX_LINUX_COPY 1
#endif

namespace korvix::disk_image {

namespace {

using amiga_disk::block;
using amiga_disk::BLOCK_SIZE;

constexpr std::size_t COPY_CHUNK = 1 << 20;

// The copy belongs to whoever runs korvix; an image of another user (one
// that root converts, say) keeps its owner where the system allows it.
void keep_owner(int from, int to) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    struct stat info {};
    // A failed fchown is deliberately ignored, since an ordinary user may not give files away and
    // the copy is still usable under the new owner.
    if (::fstat(from, &info) == 0) (void)!::fchown(to, info.st_uid, info.st_gid);
#else
    (void)from;
    (void)to;
#endif
}

// Copies at explicit offsets from 0, so it does not depend on where an earlier attempt left the
// file positions. An image of 2.5 MiB takes chunks of 1, 1 and 0.5 MiB.
bool plain_copy(int from, int to, std::uint64_t size) {
    std::vector<std::uint8_t> buffer(COPY_CHUNK);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK, size - at));
        if (!io::read_all_at(from, buffer.data(), n, at)) return false;
        if (!io::write_all_at(to, buffer.data(), n, at)) return false;
        at += n;
    }
    return true;
}

#ifdef KORVIX_LINUX_COPY
// The kernel copies without the bytes passing through korvix; either call may
// be missing for this pair of files, which leaves the copy to the next way.
enum class attempt { done, unsupported, failed };

// Repeats step, which returns the bytes copied or a negative number with errno set, until size
// bytes are through. A call may copy less than it was asked to, so the remainder is worked out
// again each time.
template <typename Step>
attempt kernel_loop(std::uint64_t size, Step step) {
    std::uint64_t copied = 0;
    while (copied < size) {
        const long n = step(static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        // Only a refusal before the first byte means that the method does not suit these files.
        // Once bytes have been copied, the same error is a real failure and no other way is tried.
        if (n < 0 && copied == 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
            return attempt::unsupported;
        }
        if (n <= 0) {
            // A return of 0 means that the input ended before size bytes. That sets no errno, so
            // one is supplied for the caller's message.
            if (n == 0) errno = EIO;
            return attempt::failed;
        }
        copied += static_cast<std::uint64_t>(n);
    }
    return attempt::done;
}
#endif

result<copy_method> clone_or_copy(int from, int to, std::uint64_t size, const std::filesystem::path& image) {
#ifdef KORVIX_LINUX_COPY
#ifdef FICLONE
    // A clone shares the data blocks of the image until one side is written, so it needs no
    // copying. Whatever the reason for a refusal, the next way is tried.
    if (::ioctl(to, FICLONE, from) == 0) return copy_method::clone;
#endif
    // With explicit offsets copy_file_range leaves both file positions alone. That matters for the
    // fallback, because sendfile writes at the current position of `to`.
    loff_t in = 0, out = 0;
    switch (kernel_loop(size, [&](std::size_t n) { return static_cast<long>(::copy_file_range(from, &in, to, &out, n, 0)); })) {
    case attempt::done: return copy_method::kernel_copy;
    case attempt::failed: return io::system_failure("cannot copy", image, io::last_error());
    case attempt::unsupported: break;
    }
    off_t offset = 0;
    switch (kernel_loop(size, [&](std::size_t n) { return static_cast<long>(::sendfile(to, from, &offset, n)); })) {
    case attempt::done: return copy_method::kernel_copy;
    case attempt::failed: return io::system_failure("cannot copy", image, io::last_error());
    case attempt::unsupported: break;
    }
#endif
    if (!plain_copy(from, to, size)) return io::system_failure("cannot copy", image, io::last_error());
    return copy_method::plain_copy;
}

// The old image kept as NAME~: a second link costs nothing, since the image's
// own inode is never written; a file system without links gets a copy.
result<done> keep_backup(const std::filesystem::path& image, int image_fd, std::uint64_t size) {
    const std::filesystem::path backup = io::backup_name(image);
    std::error_code error;
    // The backup is first made under a temporary name and then moved into place. create_hard_link
    // does not replace an existing file, and this way an older backup stays until the new one is
    // complete.
    std::filesystem::path linked = io::temporary_name(backup, 0);
    std::filesystem::create_hard_link(image, linked, error);
    if (error) {
        auto copy = io::create_temporary(backup, "cannot create");
        if (!copy) return copy.error();
        linked = copy.value().name;
        auto copied = clone_or_copy(image_fd, copy.value().fd, size, image);
        const bool flushed = copied && io::flush_to_disk(copy.value().fd) == 0;
        // Saved at once, because closing and removing the file below may change the last error.
        const std::error_code flush_error = io::last_error();
        io::close_file(copy.value().fd);
        if (!copied || !flushed) {
            std::filesystem::remove(linked, error);
            if (!copied) return copied.error();
            return io::system_failure("cannot back up", image, flush_error);
        }
    }
    error = io::move_over(linked, backup);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(linked, ignored);
        return io::system_failure("cannot back up", image, error);
    }
    return done{};
}

}  // namespace

result<file_stamp> stamp_of(const std::filesystem::path& path) {
    std::error_code error;
    file_stamp stamp;
    stamp.size = std::filesystem::file_size(path, error);
    // Skipped after a failed size query: a successful call here would clear the error and hide
    // that failure.
    if (!error) stamp.modified = std::filesystem::last_write_time(path, error);
    if (error) return io::system_failure("cannot read", path, error);
    return stamp;
}

// The range is not compared with the file's size here; a file that is too short shows up when
// read_run reaches the missing blocks. The returned object owns the descriptor and closes it in
// its destructor.
result<std::unique_ptr<file_blocks>> file_blocks::open(const std::filesystem::path& path, std::uint64_t first_block,
                                                       std::uint64_t block_count) {
    const int fd = io::open_input(path);
    if (fd < 0) return io::system_failure("cannot open", path, io::last_error());
    return std::unique_ptr<file_blocks>(new file_blocks(path, fd, first_block, block_count));
}

file_blocks::~file_blocks() { release(); }

// Closes the descriptor without ending the object's use: the next read_run opens the path again,
// and so sees whatever file then has that name. Calling it twice does no harm.
void file_blocks::release() const {
    if (fd_ >= 0) io::close_file(fd_);
    fd_ = -1;
}

result<block> file_blocks::read(std::uint64_t n) const {
    auto run = read_run(n, 1);
    if (!run) return run.error();
    return run.value().front();
}

result<std::vector<block>> file_blocks::read_run(std::uint64_t first, std::uint64_t count) const {
    // Written as a subtraction so that first + count cannot overflow. With 10 blocks, a run of 3
    // from block 8 fails because only 2 remain, and the message names block 10, the first one
    // missing.
    if (first >= count_ || count > count_ - first) {
        return failure{io::quoted(path_) + " has no block " + std::to_string(first >= count_ ? first : count_) +
                       ": it has " + std::to_string(count_)};
    }
    if (fd_ < 0) fd_ = io::open_input(path_);
    if (fd_ < 0) return io::system_failure("cannot open", path_, io::last_error());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * BLOCK_SIZE);
    // Block numbers are relative to first_: if the range starts at block 2 of the file, block 3 of
    // the range is read from block 5.
    if (!io::read_all_at(fd_, bytes.data(), bytes.size(), (first_ + first) * BLOCK_SIZE)) {
        if (errno == EIO) return failure{io::quoted(path_) + " ends before block " + std::to_string(first + count - 1)};
        return io::system_failure("cannot read", path_, io::last_error());
    }
    std::vector<block> run(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < run.size(); ++k)
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(k * BLOCK_SIZE), BLOCK_SIZE, run[k].begin());
    return run;
}

// Returns null whenever the file cannot be mapped, with no reason given, so a caller needs another
// way to read it. The file must be a regular one of exactly the expected size, and not empty,
// since mmap refuses a length of 0.
std::unique_ptr<memory_blocks> memory_blocks::map_file([[maybe_unused]] const std::filesystem::path& path,
                                                       [[maybe_unused]] std::uint64_t size) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    const int fd = io::open_input(path);
    if (fd < 0) return nullptr;
    struct stat status {};
    void* mapping = MAP_FAILED;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) == size &&
        size > 0) {
#ifdef MAP_POPULATE
        constexpr int flags = MAP_PRIVATE | MAP_POPULATE;  // the job reads all of a floppy: fault it in at once
#else
        constexpr int flags = MAP_PRIVATE;
#endif
        mapping = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, flags, fd, 0);
    }
    // The mapping stays valid after its descriptor is closed.
    io::close_file(fd);
    if (mapping == MAP_FAILED) return nullptr;
    std::unique_ptr<memory_blocks> blocks(new memory_blocks());
    blocks->mapping_ = mapping;
    blocks->view_ = std::span(static_cast<const std::uint8_t*>(mapping), static_cast<std::size_t>(size));
    return blocks;
#else
    return nullptr;
#endif
}

memory_blocks::~memory_blocks() {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    // view_ supplies the length to unmap, so it must go on spanning the whole mapping for the
    // object's lifetime.
    if (mapping_) ::munmap(mapping_, view_.size());
#endif
}

result<block> memory_blocks::read(std::uint64_t n) const { return amiga_disk::memory_source(view_).read(n); }

result<copy_method> write_blocks_into_copy(const std::filesystem::path& image, std::uint64_t size,
                                           std::uint64_t first_block, const std::map<std::uint64_t, block>& changed,
                                           bool backup) {
    const int from = io::open_input(image);
    if (from < 0) return io::system_failure("cannot open", image, io::last_error());
    auto created = io::create_temporary(image, "cannot create");
    if (!created) {
        io::close_file(from);
        return created.error();
    }
    io::temporary_file copy = created.value();
    // Cleans up on any failure before the move, leaving the image as it was. The failure is passed
    // in ready-made, so its error is read before the closing and removing here can change it.
    auto abandon = [&](failure why) {
        io::close_file(from);
        if (copy.fd >= 0) io::close_file(copy.fd);
        std::error_code ignored;
        std::filesystem::remove(copy.name, ignored);
        return why;
    };

    auto method = clone_or_copy(from, copy.fd, size, image);
    if (!method) return abandon(method.error());
    for (const auto& [n, b] : changed) {
        // The keys of `changed` count from first_block, as in file_blocks, not from the start of
        // the image.
        if (!io::write_all_at(copy.fd, b.data(), BLOCK_SIZE, (first_block + n) * BLOCK_SIZE)) {
            return abandon(io::system_failure("cannot write", image, io::last_error()));
        }
    }
    std::error_code error;
    const auto old_status = std::filesystem::status(image, error);
    if (!error) {
        std::filesystem::permissions(copy.name, old_status.permissions(), std::filesystem::perm_options::replace,
                                     error);
    }
    if (error) return abandon(io::system_failure("cannot set the permissions of", image, error));
    keep_owner(from, copy.fd);
    // The data must reach the disk before the move; otherwise a power cut could leave the image's
    // name on a file with missing contents.
    if (io::flush_to_disk(copy.fd) != 0) return abandon(io::system_failure("cannot write", image, io::last_error()));
    const int closed = io::close_file(copy.fd);
    // Marks the descriptor as closed so that abandon does not close it a second time. The result
    // of closing is checked because some file systems report a write error only then.
    copy.fd = -1;
    if (closed != 0) return abandon(io::system_failure("cannot write", image, io::last_error()));

    if (backup) {
        // Done only once the copy is complete, so a failed write does not touch an earlier backup.
        // `from` is still open because keep_backup may have to copy from it.
        auto kept = keep_backup(image, from, size);
        if (!kept) return abandon(kept.error());
    }
    // From here on abandon must not be used, as it would close `from` again; a failed move
    // therefore removes the copy itself.
    io::close_file(from);
    error = io::move_over(copy.name, image);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(copy.name, ignored);
        return io::system_failure("cannot replace", image, error);
    }
    // The image is replaced by now; a folder that cannot be flushed is still
    // told, since a power cut could then bring back the old image.
    if (auto error = io::flush_folder(io::folder_of(image))) {
        return failure{"cannot flush the folder of " + io::quoted(image) + " (the image is replaced): " + error.message()};
    }
    return method;
}

}  // namespace korvix::disk_image
