#include "io/holders.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "io/binary_file.h"
#include "io/file_ops.h"
#include "io/paths.h"

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#define KORVIX_PROC_HOLDERS 1
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace korvix::io {

namespace {

[[maybe_unused]] failure held_by(const std::string& shown, const std::string& program) {
    return failure{quoted(path_from_utf8(shown)) + " is open in " + program + "; close it there first, nothing was written"};
}

#ifdef KORVIX_PROC_HOLDERS
// A process's program name as the kernel keeps it (at most 15 characters).
std::string program_of(const std::string& pid) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "another program" : name;
}

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The kernel grants a write lease only while no descriptor of the file is
// open anywhere, this process's own included, so a lease granted (and given
// back at once) answers the question without searching /proc. A lease
// refused as busy means a holder, whether or not /proc can name it (it
// cannot name another user's processes to one who is not root); any other
// refusal (a file system without leases, a file this user may not lease)
// leaves it to the search alone.
enum class lease_answer { nobody, somebody, unknown };

// A program that only glances at the file (an indexer, a backup tool) has it
// open for a moment: the lease is asked for again a few times, a few tens
// of milliseconds apart, before the file counts as held.
lease_answer ask_for_lease(const std::filesystem::path& file) {
#ifdef F_SETLEASE
    constexpr int TRIES = 5;
    for (int attempt = 1;; ++attempt) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return lease_answer::unknown;
        const bool leased = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
        const int error_number = errno;
        if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::close(fd);
        if (leased) return lease_answer::nobody;
        if (error_number != EAGAIN) return lease_answer::unknown;
        if (attempt == TRIES) return lease_answer::somebody;
        const timespec pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
    }
#else
    (void)file;
    return lease_answer::unknown;
#endif
}

// The first other process with a descriptor on this device and inode. The
// descriptors of processes of other users cannot be looked at, and are
// passed over.
std::optional<std::string> other_holder(dev_t device, ino_t inode) {
    namespace fs = std::filesystem;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string pid = process->path().filename().string();
        if (!all_digits(pid) || pid == self) continue;
        std::error_code fd_error;
        for (fs::directory_iterator fd(process->path() / "fd", fd_error); !fd_error && fd != fs::directory_iterator();
             fd.increment(fd_error)) {
            struct stat target {};
            if (::stat(fd->path().c_str(), &target) == 0 && target.st_dev == device && target.st_ino == inode) {
                return program_of(pid) + " (process " + pid + ")";
            }
        }
    }
    return std::nullopt;
}
#endif

}  // namespace

result<done> refuse_if_open_elsewhere([[maybe_unused]] const std::filesystem::path& file,
                                      [[maybe_unused]] const std::string& shown) {
#ifdef KORVIX_PROC_HOLDERS
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return done{};
    const lease_answer lease = S_ISREG(status.st_mode) ? ask_for_lease(file) : lease_answer::unknown;
    if (lease == lease_answer::nobody) return done{};
    if (auto holder = other_holder(status.st_dev, status.st_ino)) return held_by(shown, *holder);
    if (lease == lease_answer::somebody) return held_by(shown, "another program that korvix cannot name");
#elif defined(_WIN32)
    // A program that has the file open for writing refuses an open that
    // does not share writing with it.
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_SHARING_VIOLATION) return held_by(shown, "another program");
        return done{};
    }
    ::CloseHandle(handle);
#endif
    return done{};
}

}  // namespace korvix::io
