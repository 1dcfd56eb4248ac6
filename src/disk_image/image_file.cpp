#include "disk_image/image_file.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "io/binary_file.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <linux/fs.h>
#include <sys/ioctl.h>
// The kernel's header names its own block size as a macro; korvix's is the
// Amiga's.
#undef BLOCK_SIZE
#include <sys/sendfile.h>
#define KORVIX_LINUX_COPY 1
#endif

namespace korvix::disk_image {

namespace {

using amiga_disk::block;
using amiga_disk::BLOCK_SIZE;

constexpr std::size_t COPY_CHUNK = 1 << 20;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

failure system_failure(const char* what, const std::filesystem::path& path, std::error_code error) {
    return failure{std::string(what) + " " + io::quoted(path) + ": " + error.message(),
                   error == std::errc::no_such_file_or_directory};
}

#ifdef _WIN32
int open_for_reading(const std::filesystem::path& path) { return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY); }
int create_exclusive(const std::filesystem::path& path) {
    return ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
// Windows has no positioned reads; the descriptor is this process's own.
long read_at(int fd, std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    return ::_read(fd, data, static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
}
long write_at(int fd, const std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
}
int flush_to_disk(int fd) { return ::_commit(fd); }
int close_file(int fd) { return ::_close(fd); }
int process_id() { return ::_getpid(); }
std::error_code move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}
void flush_folder(const std::filesystem::path&) {}
#else
int open_for_reading(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int create_exclusive(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}
long read_at(int fd, std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    return ::pread(fd, data, count, static_cast<off_t>(offset));
}
long write_at(int fd, const std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    return ::pwrite(fd, data, count, static_cast<off_t>(offset));
}
int flush_to_disk(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }
int process_id() { return ::getpid(); }
std::error_code move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return error;
}
// The rename lasts only once the folder itself is on the disk.
void flush_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
#endif

// The copy belongs to whoever runs korvix; an image of another user (one
// that root converts, say) keeps its owner where the system allows it.
void keep_owner(int from, int to) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    struct stat info {};
    if (::fstat(from, &info) == 0) (void)!::fchown(to, info.st_uid, info.st_gid);
#else
    (void)from;
    (void)to;
#endif
}

// Reads or writes all of count bytes at offset; fails with errno set, EIO
// when the file ends first.
template <typename Byte, typename Transfer>
bool transfer_all(int fd, Byte* data, std::size_t count, std::uint64_t offset, Transfer transfer) {
    std::size_t done = 0;
    while (done < count) {
        const long n = transfer(fd, data + done, count - done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// A hidden name beside the target that marks the file as korvix's.
std::filesystem::path temporary_name(const std::filesystem::path& target, unsigned attempt) {
    static unsigned counter = 0;
    std::filesystem::path name = target;
    std::filesystem::path file_name = ".";
    file_name += target.filename();
    file_name += ".korvix-" + std::to_string(process_id()) + "-" + std::to_string(counter++) + "-" +
                 std::to_string(attempt);
    name.replace_filename(file_name);
    return name;
}

struct temporary_file {
    std::filesystem::path path;
    int fd = -1;
};

result<temporary_file> create_beside(const std::filesystem::path& target) {
    temporary_file file;
    for (unsigned attempt = 0; file.fd < 0 && attempt < 100; ++attempt) {
        file.path = temporary_name(target, attempt);
        file.fd = create_exclusive(file.path);
        if (file.fd < 0 && errno != EEXIST) break;
    }
    if (file.fd < 0) return system_failure("cannot create", target, last_error());
    return file;
}

bool plain_copy(int from, int to, std::uint64_t size) {
    std::vector<std::uint8_t> buffer(COPY_CHUNK);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK, size - at));
        if (!transfer_all(from, buffer.data(), n, at, read_at)) return false;
        if (!transfer_all(to, static_cast<const std::uint8_t*>(buffer.data()), n, at, write_at)) return false;
        at += n;
    }
    return true;
}

#ifdef KORVIX_LINUX_COPY
// The kernel copies without the bytes passing through korvix; either call may
// be missing for this pair of files, which leaves the copy to the next way.
enum class attempt { done, unsupported, failed };

template <typename Step>
attempt kernel_loop(std::uint64_t size, Step step) {
    std::uint64_t copied = 0;
    while (copied < size) {
        const long n = step(static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && copied == 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
            return attempt::unsupported;
        }
        if (n <= 0) {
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
    if (::ioctl(to, FICLONE, from) == 0) return copy_method::clone;
#endif
    loff_t in = 0, out = 0;
    switch (kernel_loop(size, [&](std::size_t n) { return static_cast<long>(::copy_file_range(from, &in, to, &out, n, 0)); })) {
    case attempt::done: return copy_method::kernel_copy;
    case attempt::failed: return system_failure("cannot copy", image, last_error());
    case attempt::unsupported: break;
    }
    off_t offset = 0;
    switch (kernel_loop(size, [&](std::size_t n) { return static_cast<long>(::sendfile(to, from, &offset, n)); })) {
    case attempt::done: return copy_method::kernel_copy;
    case attempt::failed: return system_failure("cannot copy", image, last_error());
    case attempt::unsupported: break;
    }
#endif
    if (!plain_copy(from, to, size)) return system_failure("cannot copy", image, last_error());
    return copy_method::plain_copy;
}

// The old image kept as NAME~: a second link costs nothing, since the image's
// own inode is never written; a file system without links gets a copy.
result<std::filesystem::path> keep_backup(const std::filesystem::path& image, int image_fd, std::uint64_t size) {
    const std::filesystem::path backup = io::backup_name(image);
    std::error_code error;
    std::filesystem::path linked = temporary_name(backup, 0);
    std::filesystem::create_hard_link(image, linked, error);
    if (error) {
        auto copy = create_beside(backup);
        if (!copy) return copy.error();
        linked = copy.value().path;
        auto copied = clone_or_copy(image_fd, copy.value().fd, size, image);
        const bool flushed = copied && flush_to_disk(copy.value().fd) == 0;
        const std::error_code flush_error = last_error();
        close_file(copy.value().fd);
        if (!copied || !flushed) {
            std::filesystem::remove(linked, error);
            if (!copied) return copied.error();
            return system_failure("cannot back up", image, flush_error);
        }
    }
    error = move_over(linked, backup);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(linked, ignored);
        return system_failure("cannot back up", image, error);
    }
    return backup;
}

}  // namespace

failure changed_meanwhile(const std::filesystem::path& image) {
    return failure{io::quoted(image) + " changed while korvix was reading it; nothing was written, run korvix again"};
}

result<file_stamp> stamp_of(const std::filesystem::path& path) {
    std::error_code error;
    file_stamp stamp;
    stamp.size = std::filesystem::file_size(path, error);
    if (!error) stamp.modified = std::filesystem::last_write_time(path, error);
    if (error) return system_failure("cannot read", path, error);
    return stamp;
}

result<std::unique_ptr<file_blocks>> file_blocks::open(const std::filesystem::path& path, std::uint64_t first_block,
                                                       std::uint64_t block_count) {
    const int fd = open_for_reading(path);
    if (fd < 0) return system_failure("cannot open", path, last_error());
    return std::unique_ptr<file_blocks>(new file_blocks(path, fd, first_block, block_count));
}

file_blocks::~file_blocks() { release(); }

void file_blocks::release() const {
    if (fd_ >= 0) close_file(fd_);
    fd_ = -1;
}

result<block> file_blocks::read(std::uint64_t n) const {
    if (n >= count_) {
        return failure{io::quoted(path_) + " has no block " + std::to_string(n) + ": it has " +
                       std::to_string(count_)};
    }
    if (fd_ < 0) fd_ = open_for_reading(path_);
    if (fd_ < 0) return system_failure("cannot open", path_, last_error());
    block b;
    if (!transfer_all(fd_, b.data(), BLOCK_SIZE, (first_ + n) * BLOCK_SIZE, read_at)) {
        if (errno == EIO) return failure{io::quoted(path_) + " ends before block " + std::to_string(n)};
        return system_failure("cannot read", path_, last_error());
    }
    return b;
}

result<block> memory_blocks::read(std::uint64_t n) const {
    if (n >= block_count()) return failure{"no block " + std::to_string(n) + " in the image"};
    block b;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(n * BLOCK_SIZE), BLOCK_SIZE, b.begin());
    return b;
}

result<blocks_written> write_blocks_into_copy(const std::filesystem::path& image, const file_stamp& stamp,
                                              std::uint64_t first_block, const std::map<std::uint64_t, block>& changed,
                                              bool backup) {
    for (const auto& [n, _] : changed) {
        if (first_block + n >= stamp.size / BLOCK_SIZE) {
            return failure{"cannot write block " + std::to_string(n) + " of " + io::quoted(image) +
                           ": it lies past the end"};
        }
    }
    auto now = stamp_of(image);
    if (!now) return now.error();
    if (!(now.value() == stamp)) return changed_meanwhile(image);

    const int from = open_for_reading(image);
    if (from < 0) return system_failure("cannot open", image, last_error());
    auto created = create_beside(image);
    if (!created) {
        close_file(from);
        return created.error();
    }
    temporary_file copy = created.value();
    auto abandon = [&](failure why) {
        close_file(from);
        if (copy.fd >= 0) close_file(copy.fd);
        std::error_code ignored;
        std::filesystem::remove(copy.path, ignored);
        return why;
    };

    blocks_written written;
    auto method = clone_or_copy(from, copy.fd, stamp.size, image);
    if (!method) return abandon(method.error());
    written.method = method.value();
    for (const auto& [n, b] : changed) {
        if (!transfer_all(copy.fd, b.data(), BLOCK_SIZE, (first_block + n) * BLOCK_SIZE, write_at)) {
            return abandon(system_failure("cannot write", image, last_error()));
        }
    }
    std::error_code error;
    const auto old_status = std::filesystem::status(image, error);
    if (!error) {
        std::filesystem::permissions(copy.path, old_status.permissions(), std::filesystem::perm_options::replace,
                                     error);
    }
    if (error) return abandon(system_failure("cannot set the permissions of", image, error));
    keep_owner(from, copy.fd);
    if (flush_to_disk(copy.fd) != 0) return abandon(system_failure("cannot write", image, last_error()));
    const int closed = close_file(copy.fd);
    copy.fd = -1;
    if (closed != 0) return abandon(system_failure("cannot write", image, last_error()));

    if (backup) {
        auto kept = keep_backup(image, from, stamp.size);
        if (!kept) return abandon(kept.error());
        written.backup = kept.value();
    }
    close_file(from);
    error = move_over(copy.path, image);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(copy.path, ignored);
        return system_failure("cannot replace", image, error);
    }
    flush_folder(folder_of(image));
    return written;
}

}  // namespace korvix::disk_image
