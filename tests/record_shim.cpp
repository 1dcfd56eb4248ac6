// Preloaded into korvix by the power-cut tests: with KORVIX_TEST_RECORD=FILE
// every call that changes the file system or asks for durability is appended
// to FILE once it has returned successfully, with the identity (device and
// inode) of the file it touched and the bytes it wrote, in the format of
// tests/power_cut_record.h. Nothing a call does is changed.
//
// What is written on standard output is recorded too, as the moment the
// user is told a job is done; standard error is not, nor is anything done to
// a descriptor that is not a regular file or a folder. Calls made inside
// the C library (remove calling unlink) are not seen twice, as they do not
// go through the dynamic linker. A call that fails is not recorded, and
// its errno is left as the call set it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "power_cut_record.h"
#include "preload_open.h"

namespace {

using korvix::test::record::entry;
using korvix::test::record::kind;

pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;
int record_fd = -2;  // -2: not opened yet, -1: not recording

// The record's own descriptor, opened on first use by the system call
// itself, so that opening it is not recorded.
int record_descriptor() {
    if (record_fd == -2) {
        const char* file = getenv("KORVIX_TEST_RECORD");
        record_fd = file && *file ? static_cast<int>(syscall(SYS_openat, AT_FDCWD, file,
                                                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644))
                                  : -1;
    }
    return record_fd;
}

bool recording() {
    pthread_mutex_lock(&record_lock);
    const bool on = record_descriptor() >= 0;
    pthread_mutex_unlock(&record_lock);
    return on;
}

void put(std::string& out, const void* data, std::size_t count) { out.append(static_cast<const char*>(data), count); }

void put_string(std::string& out, const void* data, std::size_t count) {
    const std::uint64_t length = count;
    put(out, &length, sizeof length);
    put(out, data, count);
}

// One entry in one write, so that the threads of a run never interleave.
void append(const entry& e) {
    std::string out;
    put(out, &e.what, 1);
    const std::uint64_t numbers[] = {e.dev, e.ino, e.dev2, e.ino2, e.offset, e.length, e.extra};
    static_assert(std::size(numbers) == korvix::test::record::NUMBER_FIELDS);
    put(out, numbers, sizeof numbers);
    put_string(out, e.path.data(), e.path.size());
    put_string(out, e.path2.data(), e.path2.size());
    put_string(out, e.data.data(), e.data.size());
    pthread_mutex_lock(&record_lock);
    const int fd = record_descriptor();
    for (std::size_t done = 0; fd >= 0 && done < out.size();) {
        const long n = syscall(SYS_write, fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    pthread_mutex_unlock(&record_lock);
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string fd_path(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The absolute name a call meant: its folder resolved, its last name as it
// stands (a rename of a link moves the link).
std::string absolute(int dirfd, const char* name) {
    std::string full = name;
    if (full.empty() || full[0] != '/') {
        std::string base;
        if (dirfd == AT_FDCWD) {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd)) base = cwd;
        } else {
            base = fd_path(dirfd);
        }
        full = full.empty() ? base : base + "/" + full;
    }
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    const std::size_t slash = full.rfind('/');
    const std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    char resolved[PATH_MAX];
    if (!realpath(folder.c_str(), resolved)) return full;
    const std::string resolved_folder = resolved;
    return (resolved_folder == "/" ? "" : resolved_folder) + full.substr(slash);
}

struct identity {
    bool exists = false;
    bool folder = false;
    bool regular = false;
    std::uint64_t dev = 0, ino = 0, size = 0;
    unsigned mode = 0;
};

identity of_stat(int status, const struct stat& info) {
    if (status != 0) return {};
    return {true, S_ISDIR(info.st_mode), S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_dev),
            static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
            static_cast<unsigned>(info.st_mode & 07777)};
}

identity of_name(int dirfd, const char* name) {
    struct stat info {};
    return of_stat(fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW), info);
}

identity of_fd(int fd) {
    struct stat info {};
    return of_stat(fstat(fd, &info), info);
}

// Whether what a descriptor does is recorded: korvix's own files and
// folders, never the standard streams or the record itself.
bool watched(int fd, identity& id) {
    if (fd <= 2 || !recording() || fd == record_fd) return false;
    id = of_fd(fd);
    return id.exists && (id.regular || id.folder);
}

entry of(kind what, const identity& id) {
    entry e;
    e.what = what;
    e.dev = id.dev;
    e.ino = id.ino;
    return e;
}

void record_bytes(const identity& id, int fd, std::uint64_t offset, const void* data, std::size_t count) {
    entry e = of(kind::write, id);
    e.offset = offset;
    e.path = fd_path(fd);
    e.data.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + count);
    append(e);
}

// What the kernel copied into a file, read back from it: through a
// descriptor of its own when the file was opened for writing only.
void record_written_range(int fd, std::uint64_t offset, std::size_t count) {
    identity id = of_fd(fd);
    std::vector<std::uint8_t> bytes(count);
    ssize_t n = pread(fd, bytes.data(), count, static_cast<off_t>(offset));
    if (n < 0 && errno == EBADF) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int reader = static_cast<int>(syscall(SYS_openat, AT_FDCWD, self.c_str(), O_RDONLY | O_CLOEXEC));
        if (reader >= 0) {
            n = pread(reader, bytes.data(), count, static_cast<off_t>(offset));
            syscall(SYS_close, reader);
        }
    }
    if (n > 0) record_bytes(id, fd, offset, bytes.data(), static_cast<std::size_t>(n));
}

std::uint64_t write_position(int fd, const identity& id) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND)) return id.size;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

// -- opening ------------------------------------------------------------------

int opened(int dirfd, const char* path, int flags, const identity& before, int fd) {
    if (fd < 0 || !recording()) return fd;
    const identity now = of_fd(fd);
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        entry e = of(kind::create, now);
        e.extra = now.mode;
        append(e);
    } else if ((flags & O_CREAT) && !before.exists) {
        entry e = of(kind::create, now);
        e.path = absolute(dirfd, path);
        e.extra = now.mode;
        append(e);
    }
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && before.exists && now.regular) {
        entry e = of(kind::truncate, now);
        e.path = fd_path(fd);
        append(e);
    }
    return fd;
}

using open_function = int (*)(const char*, int, ...);
using openat_function = int (*)(int, const char*, int, ...);

int open_through(const char* name, const char* path, int flags, mode_t mode) {
    const identity before = (flags & O_CREAT) ? of_name(AT_FDCWD, path) : identity{true};
    return opened(AT_FDCWD, path, flags, before, real<open_function>(name)(path, flags, mode));
}

int openat_through(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
    const identity before = (flags & O_CREAT) ? of_name(dirfd, path) : identity{true};
    return opened(dirfd, path, flags, before, real<openat_function>(name)(dirfd, path, flags, mode));
}

}  // namespace

KORVIX_PRELOADED_OPEN(open_through)

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
    KORVIX_MODE_OF(flags, mode);
    return openat_through("openat", dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...) {
    KORVIX_MODE_OF(flags, mode);
    return openat_through("openat64", dirfd, path, flags, mode);
}

extern "C" int creat(const char* path, mode_t mode) { return open_through("open", path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
extern "C" int creat64(const char* path, mode_t mode) {
    return open_through("open64", path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// -- writing ------------------------------------------------------------------

namespace {
void record_output(const void* data, std::size_t count) {
    entry e = of(kind::output, {});
    e.data.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + count);
    append(e);
}
}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t count) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    identity id;
    if (fd == 1 && recording()) {
        const ssize_t n = next(fd, data, count);
        if (n > 0) record_output(data, static_cast<std::size_t>(n));
        return n;
    }
    if (!watched(fd, id)) return next(fd, data, count);
    const std::uint64_t at = write_position(fd, id);
    const ssize_t n = next(fd, data, count);
    if (n > 0) record_bytes(id, fd, at, data, static_cast<std::size_t>(n));
    return n;
}

namespace {
ssize_t pwrite_through(const char* name, int fd, const void* data, size_t count, off_t offset) {
    const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>(name);
    identity id;
    if (!watched(fd, id)) return next(fd, data, count, offset);
    const ssize_t n = next(fd, data, count, offset);
    if (n > 0) record_bytes(id, fd, static_cast<std::uint64_t>(offset), data, static_cast<std::size_t>(n));
    return n;
}

std::vector<std::uint8_t> gathered(const struct iovec* parts, int count) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        const auto* at = static_cast<const std::uint8_t*>(parts[i].iov_base);
        bytes.insert(bytes.end(), at, at + parts[i].iov_len);
    }
    return bytes;
}
}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    return pwrite_through("pwrite", fd, data, count, offset);
}
extern "C" ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
    return pwrite_through("pwrite64", fd, data, count, offset);
}

extern "C" ssize_t writev(int fd, const struct iovec* parts, int count) {
    static auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    identity id;
    if (fd == 1 && recording()) {
        const ssize_t n = next(fd, parts, count);
        if (n > 0) record_output(gathered(parts, count).data(), static_cast<std::size_t>(n));
        return n;
    }
    if (!watched(fd, id)) return next(fd, parts, count);
    const std::uint64_t at = write_position(fd, id);
    const ssize_t n = next(fd, parts, count);
    if (n > 0) record_bytes(id, fd, at, gathered(parts, count).data(), static_cast<std::size_t>(n));
    return n;
}

namespace {
ssize_t pwritev_through(const char* name, int fd, const struct iovec* parts, int count, off_t offset) {
    const auto next = real<ssize_t (*)(int, const struct iovec*, int, off_t)>(name);
    identity id;
    if (!watched(fd, id)) return next(fd, parts, count, offset);
    const ssize_t n = next(fd, parts, count, offset);
    if (n > 0) record_bytes(id, fd, static_cast<std::uint64_t>(offset), gathered(parts, count).data(), static_cast<std::size_t>(n));
    return n;
}
}  // namespace

extern "C" ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
    return pwritev_through("pwritev", fd, parts, count, offset);
}
extern "C" ssize_t pwritev64(int fd, const struct iovec* parts, int count, off_t offset) {
    return pwritev_through("pwritev64", fd, parts, count, offset);
}

namespace {
template <typename Call>
int resized(int fd, std::uint64_t size, Call call) {
    identity id;
    const bool watch = watched(fd, id);
    const int status = call();
    if (status == 0 && watch) {
        entry e = of(kind::truncate, id);
        e.length = size;
        e.path = fd_path(fd);
        append(e);
    }
    return status;
}

int truncate_named(const char* name, const char* path, off_t size) {
    const auto next = real<int (*)(const char*, off_t)>(name);
    const int status = next(path, size);
    if (status != 0) return status;
    const identity id = of_name(AT_FDCWD, path);
    if (recording() && id.regular) {
        entry e = of(kind::truncate, id);
        e.length = static_cast<std::uint64_t>(size);
        e.path = absolute(AT_FDCWD, path);
        append(e);
    }
    return status;
}

int allocated(const char* name, int fd, int mode, off_t offset, off_t length) {
    const auto next = real<int (*)(int, int, off_t, off_t)>(name);
    identity id;
    const bool watch = watched(fd, id);
    const int status = next(fd, mode, offset, length);
    if (status == 0 && watch) {
        entry e = of(kind::fallocate, id);
        e.offset = static_cast<std::uint64_t>(offset);
        e.length = static_cast<std::uint64_t>(length);
        e.extra = static_cast<std::uint64_t>(mode);
        e.path = fd_path(fd);
        append(e);
    }
    return status;
}

// posix_fallocate returns the error rather than setting errno.
int allocated_posix(const char* name, int fd, off_t offset, off_t length) {
    const auto next = real<int (*)(int, off_t, off_t)>(name);
    identity id;
    const bool watch = watched(fd, id);
    const int status = next(fd, offset, length);
    if (status == 0 && watch) {
        entry e = of(kind::fallocate, id);
        e.offset = static_cast<std::uint64_t>(offset);
        e.length = static_cast<std::uint64_t>(length);
        e.path = fd_path(fd);
        append(e);
    }
    return status;
}
}  // namespace

extern "C" int ftruncate(int fd, off_t size) {
    static auto next = real<int (*)(int, off_t)>("ftruncate");
    return resized(fd, static_cast<std::uint64_t>(size), [&] { return next(fd, size); });
}
extern "C" int ftruncate64(int fd, off_t size) {
    static auto next = real<int (*)(int, off_t)>("ftruncate64");
    return resized(fd, static_cast<std::uint64_t>(size), [&] { return next(fd, size); });
}
extern "C" int truncate(const char* path, off_t size) { return truncate_named("truncate", path, size); }
extern "C" int truncate64(const char* path, off_t size) { return truncate_named("truncate64", path, size); }
extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
    return allocated("fallocate", fd, mode, offset, length);
}
extern "C" int fallocate64(int fd, int mode, off_t offset, off_t length) {
    return allocated("fallocate64", fd, mode, offset, length);
}
extern "C" int posix_fallocate(int fd, off_t offset, off_t length) {
    return allocated_posix("posix_fallocate", fd, offset, length);
}
extern "C" int posix_fallocate64(int fd, off_t offset, off_t length) {
    return allocated_posix("posix_fallocate64", fd, offset, length);
}

// -- copies the kernel makes --------------------------------------------------

extern "C" ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t count, unsigned flags) {
    static auto next = real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
    identity id;
    if (!watched(out, id)) return next(in, in_at, out, out_at, count, flags);
    const std::uint64_t at = out_at ? static_cast<std::uint64_t>(*out_at) : write_position(out, id);
    const ssize_t n = next(in, in_at, out, out_at, count, flags);
    if (n > 0) record_written_range(out, at, static_cast<std::size_t>(n));
    return n;
}

namespace {
ssize_t sendfile_through(const char* name, int out, int in, off_t* in_at, size_t count) {
    const auto next = real<ssize_t (*)(int, int, off_t*, size_t)>(name);
    identity id;
    if (!watched(out, id)) return next(out, in, in_at, count);
    const std::uint64_t at = write_position(out, id);
    const ssize_t n = next(out, in, in_at, count);
    if (n > 0) record_written_range(out, at, static_cast<std::size_t>(n));
    return n;
}
}  // namespace

extern "C" ssize_t sendfile(int out, int in, off_t* in_at, size_t count) {
    return sendfile_through("sendfile", out, in, in_at, count);
}
extern "C" ssize_t sendfile64(int out, int in, off_t* in_at, size_t count) {
    return sendfile_through("sendfile64", out, in, in_at, count);
}

// A clone shares blocks: recorded as the whole file it leaves.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    static auto next = real<int (*)(int, unsigned long, void*)>("ioctl");
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    const int status = next(fd, request, argument);
    identity id;
    if (status == 0 && (request == FICLONE || request == FICLONERANGE) && watched(fd, id)) {
        entry e = of(kind::truncate, id);
        e.length = id.size;
        e.path = fd_path(fd);
        append(e);
        record_written_range(fd, 0, id.size);
    }
    return status;
}

// -- names --------------------------------------------------------------------

namespace {
int renamed(int from_dir, const char* from, int to_dir, const char* to, unsigned flags, int (*call)(int, const char*, int, const char*, unsigned)) {
    const identity moved = of_name(from_dir, from), replaced = of_name(to_dir, to);
    const int status = call(from_dir, from, to_dir, to, flags);
    if (status == 0 && recording() && moved.exists) {
        entry e = of(kind::rename, moved);
        e.dev2 = replaced.dev;
        e.ino2 = replaced.ino;
        e.extra = flags;
        e.path = absolute(from_dir, from);
        e.path2 = absolute(to_dir, to);
        append(e);
    }
    return status;
}

int removed(int dirfd, const char* path, int status_of_call, const identity& gone) {
    if (status_of_call == 0 && recording() && gone.exists) {
        entry e = of(kind::unlink, gone);
        e.extra = gone.folder ? 1 : 0;
        e.path = absolute(dirfd, path);
        append(e);
    }
    return status_of_call;
}

int made(kind what, int dirfd, const char* path, int status, std::string held = {}) {
    if (status == 0 && recording()) {
        const identity id = of_name(dirfd, path);
        entry e = of(what, id);
        e.extra = id.mode;
        if (what == kind::mkdir) {
            e.path = absolute(dirfd, path);
        } else {
            e.path = std::move(held);
            e.path2 = absolute(dirfd, path);
        }
        append(e);
    }
    return status;
}
}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("rename");
    return renamed(AT_FDCWD, from, AT_FDCWD, to, 0, [](int, const char* a, int, const char* b, unsigned) { return next(a, b); });
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    return renamed(from_dir, from, to_dir, to, 0,
                   [](int fd, const char* a, int td, const char* b, unsigned) { return next(fd, a, td, b); });
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return renamed(from_dir, from, to_dir, to, flags, next);
}

extern "C" int unlink(const char* path) {
    static auto next = real<int (*)(const char*)>("unlink");
    const identity gone = of_name(AT_FDCWD, path);
    return removed(AT_FDCWD, path, next(path), gone);
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
    static auto next = real<int (*)(int, const char*, int)>("unlinkat");
    const identity gone = of_name(dirfd, path);
    return removed(dirfd, path, next(dirfd, path, flags), gone);
}

extern "C" int remove(const char* path) {
    static auto next = real<int (*)(const char*)>("remove");
    const identity gone = of_name(AT_FDCWD, path);
    return removed(AT_FDCWD, path, next(path), gone);
}

extern "C" int rmdir(const char* path) {
    static auto next = real<int (*)(const char*)>("rmdir");
    const identity gone = of_name(AT_FDCWD, path);
    return removed(AT_FDCWD, path, next(path), gone);
}

extern "C" int mkdir(const char* path, mode_t mode) {
    static auto next = real<int (*)(const char*, mode_t)>("mkdir");
    return made(kind::mkdir, AT_FDCWD, path, next(path, mode));
}

extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) {
    static auto next = real<int (*)(int, const char*, mode_t)>("mkdirat");
    return made(kind::mkdir, dirfd, path, next(dirfd, path, mode));
}

extern "C" int symlink(const char* target, const char* path) {
    static auto next = real<int (*)(const char*, const char*)>("symlink");
    return made(kind::symlink, AT_FDCWD, path, next(target, path), target);
}

extern "C" int symlinkat(const char* target, int dirfd, const char* path) {
    static auto next = real<int (*)(const char*, int, const char*)>("symlinkat");
    return made(kind::symlink, dirfd, path, next(target, dirfd, path), target);
}

extern "C" int link(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("link");
    return made(kind::link, AT_FDCWD, to, next(from, to));
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    return made(kind::link, to_dir, to, next(from_dir, from, to_dir, to, flags));
}

// -- permission bits ----------------------------------------------------------

namespace {
int mode_changed(int status, const identity& id, unsigned mode, std::string name) {
    if (status == 0 && recording() && id.exists) {
        entry e = of(kind::chmod, id);
        e.extra = mode & 07777;
        e.path = std::move(name);
        append(e);
    }
    return status;
}
}  // namespace

extern "C" int chmod(const char* path, mode_t mode) {
    static auto next = real<int (*)(const char*, mode_t)>("chmod");
    const int status = next(path, mode);
    struct stat info {};
    if (status != 0) return status;
    return mode_changed(status, of_stat(stat(path, &info), info), mode, absolute(AT_FDCWD, path));
}

extern "C" int fchmod(int fd, mode_t mode) {
    static auto next = real<int (*)(int, mode_t)>("fchmod");
    const int status = next(fd, mode);
    identity id;
    return status == 0 && watched(fd, id) ? mode_changed(status, id, mode, fd_path(fd)) : status;
}

extern "C" int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    static auto next = real<int (*)(int, const char*, mode_t, int)>("fchmodat");
    const int status = next(dirfd, path, mode, flags);
    struct stat info {};
    if (status != 0) return status;
    return mode_changed(status, of_stat(fstatat(dirfd, path, &info, flags & AT_SYMLINK_NOFOLLOW), info), mode,
                        absolute(dirfd, path));
}

// -- durability ---------------------------------------------------------------

namespace {
int flushed(kind what, int fd, int status) {
    identity id;
    if (status == 0 && watched(fd, id)) {
        entry e = of(what, id);
        e.path = fd_path(fd);
        e.extra = id.folder ? 1 : 0;
        append(e);
    }
    return status;
}
}  // namespace

extern "C" int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    return flushed(kind::fsync, fd, next(fd));
}

extern "C" int fdatasync(int fd) {
    static auto next = real<int (*)(int)>("fdatasync");
    return flushed(kind::fdatasync, fd, next(fd));
}

extern "C" int syncfs(int fd) {
    static auto next = real<int (*)(int)>("syncfs");
    const int status = next(fd);
    if (status == 0 && recording()) append(of(kind::syncfs, {}));
    return status;
}

extern "C" void sync() {
    static auto next = real<void (*)()>("sync");
    next();
    if (recording()) append(of(kind::sync_all, {}));
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t length, unsigned flags) {
    static auto next = real<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
    const int status = next(fd, offset, length, flags);
    identity id;
    if (status == 0 && watched(fd, id)) {
        entry e = of(kind::sync_range, id);
        e.offset = static_cast<std::uint64_t>(offset);
        e.length = static_cast<std::uint64_t>(length);
        e.extra = flags;
        e.path = fd_path(fd);
        append(e);
    }
    return status;
}
