#include "io/file_ops.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "io/binary_file.h"
#include "io/paths.h"

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <pthread.h>
#include <atomic>
#endif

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
int create_exclusive(const fs::path& path, unsigned = 0600) {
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
int create_exclusive(const fs::path& path, unsigned mode = 0600) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
}
// Asked once a run, not once for each temporary file.
int process_id() {
    static const int self = ::getpid();
    return self;
}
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

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
namespace {

// What the helpers share: they take the next file until none is left.
struct flush_round {
    std::span<const int> fds;
    std::span<std::error_code> errors;
    std::atomic<std::size_t> next{0};
};

void flush_some(flush_round& round) {
    for (std::size_t i; (i = round.next++) < round.fds.size();) {
        if (::fdatasync(round.fds[i]) != 0) round.errors[i] = last_error();
    }
}

extern "C" void* flush_helper(void* round) {
    flush_some(*static_cast<flush_round*>(round));
    return nullptr;
}

}  // namespace

// A helper that only calls fdatasync needs a few pages of stack and never
// allocates, so it gets no malloc arena: a default thread's 8 MB stack and
// its arena cost more than the wait it shares. Measured with
// bench/flush_choices.cpp on ext4 on a busy machine, 11 runs: for the 113
// files of a level set these helpers took 50 ms quiet and 50 ms under load,
// io_uring with every fdatasync in one submission 47 and 48, 16 default
// threads 45 and 40, within the noise of each other; for the 4 files of adl
// 11 and 12 ms against io_uring's 8 and 15. io_uring would add a library and
// a ring to set up for no clear gain, so the helpers stay.
void flush_files_together(std::span<const int> fds, std::span<std::error_code> errors) {
    constexpr std::size_t HELPERS = 4;
    constexpr std::size_t HELPER_STACK = 64 * 1024;
    // A failure to start writeback is told by the flush that follows.
    for (int fd : fds) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    flush_round round{fds, errors};
    pthread_attr_t small;
    pthread_t helpers[HELPERS];
    std::size_t started = 0;
    if (fds.size() > 1 && pthread_attr_init(&small) == 0) {
        (void)pthread_attr_setstacksize(&small, HELPER_STACK);
        // Without a thread to spare, this one flushes the rest.
        while (started < std::min(HELPERS, fds.size() - 1) &&
               pthread_create(&helpers[started], &small, flush_helper, &round) == 0) {
            ++started;
        }
        pthread_attr_destroy(&small);
    }
    flush_some(round);
    for (std::size_t t = 0; t < started; ++t) pthread_join(helpers[t], nullptr);
}
#else
void flush_files_together(std::span<const int> fds, std::span<std::error_code> errors) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (flush_to_disk(fds[i]) != 0) errors[i] = last_error();
    }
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
    std::string text(1, '.');
    text += utf8_text(target.filename());
    text += TEMPORARY_MARK + std::to_string(process_id()) + "-" + std::to_string(counter++) + "-" +
            std::to_string(attempt);
    name.replace_filename(path_from_utf8(text));
    return name;
}

result<temporary_file> create_temporary(const fs::path& target, const std::string& what, unsigned mode) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = temporary_name(target, attempt);
        const int fd = create_exclusive(name, mode);
        if (fd >= 0) return temporary_file{name, fd};
        if (errno != EEXIST) break;
    }
    return system_failure(what, target, last_error());
}

bool is_temporary_name(const std::string& entry) {
    const std::size_t mark = entry.rfind(TEMPORARY_MARK);
    if (entry.size() < 2 || entry[0] != '.' || mark == std::string::npos || mark < 2) return false;
    return is_temporary_of(entry, entry.substr(1, mark - 1));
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
