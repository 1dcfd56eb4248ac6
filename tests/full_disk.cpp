// Preloaded into korvix by the fault tests to make a run meet trouble at an
// exact point, the same every time. Each setting is an environment variable:
//   KORVIX_TEST_DISK_SPACE=N     the disk holds only N more bytes: a write
//                                that reaches the end is cut short, and the
//                                next one fails with ENOSPC; statvfs says so
//   KORVIX_TEST_SIGNAL=what:K:S  signal S arrives just before the K-th
//                                write, rename, positioned write, fsync or
//                                removal (what is "write", "rename",
//                                "pwrite", "fsync" or "remove"); S may be
//                                SIGKILL, to cut the run off right there
//   KORVIX_TEST_PAUSE=K:FILE     before the K-th write, FILE is created and
//                                the run waits until it is removed
//   KORVIX_TEST_FAIL_RENAME=K    the K-th rename fails with EIO
//   KORVIX_TEST_FAIL_FOLDER_SYNC=K  the K-th fsync of a folder fails with EIO
//   KORVIX_TEST_EMPTY_AT_OPEN=K:FILE  just before FILE (as korvix names it) is
//                                opened for the K-th time, it is emptied, as
//                                another program might empty it meanwhile
// Standard output and standard error are not counted as writes.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "preload_open.h"

namespace {

long long setting(const char* name) {
    const char* value = getenv(name);
    return value ? atoll(value) : -1;
}

struct signal_setting {
    char what[16] = "";
    long long at = -1;
    int number = 0;
};

const signal_setting& signal_at() {
    static signal_setting parsed = [] {
        signal_setting s;
        const char* value = getenv("KORVIX_TEST_SIGNAL");
        if (value) sscanf(value, "%15[a-z]:%lld:%d", s.what, &s.at, &s.number);
        return s;
    }();
    return parsed;
}

void maybe_signal(const char* what, long long count) {
    const signal_setting& s = signal_at();
    if (s.at == count && strcmp(s.what, what) == 0) kill(getpid(), s.number);
}

void maybe_pause(long long count) {
    static const char* value = getenv("KORVIX_TEST_PAUSE");
    if (!value) return;
    char* rest = nullptr;
    if (strtoll(value, &rest, 10) != count || *rest != ':') return;
    const char* file = rest + 1;
    close(open(file, O_WRONLY | O_CREAT, 0644));
    const timespec pause{0, 1000000};
    while (access(file, F_OK) == 0) nanosleep(&pause, nullptr);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t count) {
    using write_function = ssize_t (*)(int, const void*, size_t);
    static write_function real_write = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
    static long long space = setting("KORVIX_TEST_DISK_SPACE");
    static long long writes = 0;
    if (fd <= 2) return real_write(fd, data, count);
    ++writes;
    maybe_signal("write", writes);
    maybe_pause(writes);
    if (space < 0) return real_write(fd, data, count);
    if (space == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (static_cast<long long>(count) > space) count = static_cast<size_t>(space);
    const ssize_t written = real_write(fd, data, count);
    if (written > 0) space -= written;
    return written;
}

// A positioned write is what writes into a hard-disk image in place; both
// names count as one.
namespace {
using pwrite_function = ssize_t (*)(int, const void*, size_t, off_t);
long long pwrites = 0;
}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    static pwrite_function real = reinterpret_cast<pwrite_function>(dlsym(RTLD_NEXT, "pwrite"));
    maybe_signal("pwrite", ++pwrites);
    return real(fd, data, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
    static pwrite_function real = reinterpret_cast<pwrite_function>(dlsym(RTLD_NEXT, "pwrite64"));
    maybe_signal("pwrite", ++pwrites);
    return real(fd, data, count, offset);
}

extern "C" int rename(const char* from, const char* to) {
    using rename_function = int (*)(const char*, const char*);
    static rename_function real_rename = reinterpret_cast<rename_function>(dlsym(RTLD_NEXT, "rename"));
    static long long fail_at = setting("KORVIX_TEST_FAIL_RENAME");
    static long long renames = 0;
    ++renames;
    maybe_signal("rename", renames);
    if (renames == fail_at) {
        errno = EIO;
        return -1;
    }
    return real_rename(from, to);
}

namespace {

void maybe_empty(const char* path) {
    static const char* value = getenv("KORVIX_TEST_EMPTY_AT_OPEN");
    static long long opens = 0;
    if (!value) return;
    char* rest = nullptr;
    const long long at = strtoll(value, &rest, 10);
    if (*rest != ':' || strcmp(path, rest + 1) != 0) return;
    if (++opens == at) (void)!truncate(path, 0);
}

// open and open64 are the same call under two names, as glibc has them.
int open_through(const char* name, const char* path, int flags, mode_t mode) {
    using open_function = int (*)(const char*, int, ...);
    maybe_empty(path);
    return reinterpret_cast<open_function>(dlsym(RTLD_NEXT, name))(path, flags, mode);
}

}  // namespace

KORVIX_PRELOADED_OPEN(open_through)

extern "C" int fsync(int fd) {
    using fsync_function = int (*)(int);
    static fsync_function real_fsync = reinterpret_cast<fsync_function>(dlsym(RTLD_NEXT, "fsync"));
    static long long fail_at = setting("KORVIX_TEST_FAIL_FOLDER_SYNC");
    static long long folder_syncs = 0;
    static long long syncs = 0;
    maybe_signal("fsync", ++syncs);
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && ++folder_syncs == fail_at) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}

// A file removed by either name counts as one removal.
namespace {
using remove_function = int (*)(const char*);
long long removals = 0;
}  // namespace

extern "C" int unlink(const char* path) {
    static remove_function real = reinterpret_cast<remove_function>(dlsym(RTLD_NEXT, "unlink"));
    maybe_signal("remove", ++removals);
    return real(path);
}

extern "C" int remove(const char* path) {
    static remove_function real = reinterpret_cast<remove_function>(dlsym(RTLD_NEXT, "remove"));
    maybe_signal("remove", ++removals);
    return real(path);
}

// The free space a dry run asks for, as the full disk has it.
namespace {
template <typename Info>
int with_space_left(int status, Info* info) {
    static long long space = setting("KORVIX_TEST_DISK_SPACE");
    if (status == 0 && space >= 0 && info->f_frsize > 0) {
        info->f_bavail = static_cast<decltype(info->f_bavail)>(static_cast<unsigned long long>(space) / info->f_frsize);
    }
    return status;
}
}  // namespace

extern "C" int statvfs(const char* path, struct statvfs* info) {
    using statvfs_function = int (*)(const char*, struct statvfs*);
    static statvfs_function real = reinterpret_cast<statvfs_function>(dlsym(RTLD_NEXT, "statvfs"));
    return with_space_left(real(path, info), info);
}

extern "C" int statvfs64(const char* path, struct statvfs64* info) {
    using statvfs_function = int (*)(const char*, struct statvfs64*);
    static statvfs_function real = reinterpret_cast<statvfs_function>(dlsym(RTLD_NEXT, "statvfs64"));
    return with_space_left(real(path, info), info);
}
