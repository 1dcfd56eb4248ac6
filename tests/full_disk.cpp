// Preloaded into korvix by the fault tests: the disk holds only
// KORVIX_TEST_DISK_SPACE more bytes. A write that reaches the end is cut
// short, and the next one fails with ENOSPC, as on a disk that fills up.
// Standard output and standard error are not counted.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void* data, size_t count) {
    using write_function = ssize_t (*)(int, const void*, size_t);
    static write_function real_write = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
    static long long space = [] {
        const char* setting = getenv("KORVIX_TEST_DISK_SPACE");
        return setting ? atoll(setting) : -1;
    }();
    if (fd <= 2 || space < 0) return real_write(fd, data, count);
    if (space == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (static_cast<long long>(count) > space) count = static_cast<size_t>(space);
    const ssize_t written = real_write(fd, data, count);
    if (written > 0) space -= written;
    return written;
}
