#include "io/file_ops.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "io/binary_file.h"
#include "io/paths.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace korvix::io {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// At most 1 GiB a call, which an unsigned count always holds.
unsigned chunk_of(std::size_t count) { return static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)); }
long write_some(int fd, const std::uint8_t* data, std::size_t count) { return ::_write(fd, data, chunk_of(count)); }
long read_once(int fd, std::uint8_t* data, std::size_t count) { return ::_read(fd, data, chunk_of(count)); }
// A new file, private to this user, for reading and writing; fails with
// EEXIST when the name is taken.
int create_exclusive(const fs::path& path) {
    return ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int process_id() { return ::_getpid(); }
// Windows has no positioned reads; the descriptor is this process's own.
long read_at(int fd, std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    return ::_read(fd, data, chunk_of(count));
}
long write_at(int fd, const std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    return ::_write(fd, data, chunk_of(count));
}
#else
long write_some(int fd, const std::uint8_t* data, std::size_t count) { return ::write(fd, data, count); }
long read_once(int fd, std::uint8_t* data, std::size_t count) { return ::read(fd, data, count); }
int create_exclusive(const fs::path& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }
int process_id() { return ::getpid(); }
long read_at(int fd, std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    return ::pread(fd, data, count, static_cast<off_t>(offset));
}
long write_at(int fd, const std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    return ::pwrite(fd, data, count, static_cast<off_t>(offset));
}
#endif

// Moves all of count bytes, one call after another: transfer(done) moves
// some of what is left after `done` bytes.
template <typename Transfer>
bool transfer_all(std::size_t count, Transfer transfer) {
    std::size_t done = 0;
    while (done < count) {
        const long n = transfer(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

long read_some(int fd, std::uint8_t* data, std::size_t count) {
    for (;;) {
        const long got = read_once(fd, data, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

#ifdef _WIN32
int open_input(const fs::path& path) { return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY); }
int flush_to_disk(int fd) { return ::_commit(fd); }
int close_file(int fd) { return ::_close(fd); }
int check_writable(const fs::path& path) { return ::_waccess(path.c_str(), 2); }
int open_for_update(const fs::path& path) { return ::_wopen(path.c_str(), _O_RDWR | _O_BINARY); }
std::error_code move_over(const fs::path& from, const fs::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}
std::error_code flush_folder(const fs::path&) { return {}; }
#else
int open_input(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }
int flush_to_disk(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }
int check_writable(const fs::path& path) { return ::access(path.c_str(), W_OK); }
int open_for_update(const fs::path& path) { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }
std::error_code move_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return last_error();
}
std::error_code flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code error;
    // Some file systems cannot flush a folder, and say so with EINVAL.
    if (::fsync(fd) != 0 && errno != EINVAL) error = last_error();
    ::close(fd);
    return error;
}
#endif

bool write_all(int fd, std::span<const std::uint8_t> data) {
    return transfer_all(data.size(), [&](std::size_t done) { return write_some(fd, data.data() + done, data.size() - done); });
}

bool read_all_at(int fd, std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    return transfer_all(count, [&](std::size_t done) { return read_at(fd, data + done, count - done, offset + done); });
}

bool write_all_at(int fd, const std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    return transfer_all(count, [&](std::size_t done) { return write_at(fd, data + done, count - done, offset + done); });
}

int create_new_file(const fs::path& path) { return create_exclusive(path); }

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

result<fs::path> final_target(const fs::path& target, [[maybe_unused]] const std::string& what) {
#ifdef _WIN32
    return target;
#else
    // As many links as the kernel follows before it says ELOOP.
    constexpr int MOST_LINKS = 40;
    fs::path at = target;
    for (int hops = 0;; ++hops) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(at, error);
        if (error && error != std::errc::no_such_file_or_directory) return system_failure(what, target, error);
        if (!fs::is_symlink(status)) {
            if (hops > 0 && !fs::exists(status)) {
                return failure{what + " " + quoted(target) + ": it is a symbolic link to " + quoted(at) +
                               ", which does not exist"};
            }
            return at;
        }
        if (hops == MOST_LINKS) {
            return failure{what + " " + quoted(target) + ": its symbolic links lead round in a loop"};
        }
        const fs::path next = fs::read_symlink(at, error);
        if (error) return system_failure(what, target, error);
        at = next.is_absolute() || !at.has_parent_path() ? next : at.parent_path() / next;
    }
#endif
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

failure system_failure(const std::string& what, const fs::path& path, std::error_code error) {
    return {what + " " + quoted(path) + ": " + error.message(), error == std::errc::no_such_file_or_directory};
}

fs::path temporary_name(const fs::path& target, unsigned attempt) {
    static unsigned counter = 0;
    fs::path name = target;
    name.replace_filename(path_from_utf8("." + utf8_text(target.filename()) + TEMPORARY_MARK +
                                         std::to_string(process_id()) + "-" + std::to_string(counter++) + "-" +
                                         std::to_string(attempt)));
    return name;
}

result<temporary_file> create_temporary(const fs::path& target, const std::string& what) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = temporary_name(target, attempt);
        const int fd = create_exclusive(name);
        if (fd >= 0) return temporary_file{name, fd};
        if (errno != EEXIST) break;
    }
    return system_failure(what, target, last_error());
}

bool is_temporary_of(const std::string& entry, const std::string& target) {
    const std::string prefix = "." + target + TEMPORARY_MARK;
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return false;
    int groups = 0;
    bool in_number = false;
    for (std::size_t i = prefix.size(); i < entry.size(); ++i) {
        const char c = entry[i];
        if (c >= '0' && c <= '9') {
            if (!in_number) ++groups;
            in_number = true;
        } else if (c == '-' && in_number) {
            in_number = false;
        } else {
            return false;
        }
    }
    return in_number && groups == 3;
}

}  // namespace korvix::io
