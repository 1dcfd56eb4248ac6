// Preloaded into korvix by the fault tests to make a run meet trouble at an
// exact point, the same every time. Each setting is an environment variable:
//   KORVIX_TEST_DISK_SPACE=N     the disk holds only N more bytes: a write
//                                that reaches the end is cut short, and the
//                                next one fails with ENOSPC
//   KORVIX_TEST_SIGNAL=what:K:S  signal S arrives just before the K-th
//                                write or rename (what is "write" or "rename")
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
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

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

#define KORVIX_MODE_OF(flags, mode)                                                 \
    va_list args;                                                                   \
    va_start(args, flags);                                                          \
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0; \
    va_end(args)

extern "C" int open(const char* path, int flags, ...) {
    KORVIX_MODE_OF(flags, mode);
    return open_through("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    KORVIX_MODE_OF(flags, mode);
    return open_through("open64", path, flags, mode);
}

extern "C" int fsync(int fd) {
    using fsync_function = int (*)(int);
    static fsync_function real_fsync = reinterpret_cast<fsync_function>(dlsym(RTLD_NEXT, "fsync"));
    static long long fail_at = setting("KORVIX_TEST_FAIL_FOLDER_SYNC");
    static long long folder_syncs = 0;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && ++folder_syncs == fail_at) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}
