// Makes, in the folder it is given, one of each call that changes a file or
// makes it durable, by every name the C library gives it, so that the
// power-cut tests can see the recording shim take down calls korvix may
// come to use. Exits 1 at the first call that fails.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

namespace {

const char* failed_call = nullptr;

void check(bool ok, const char* call) {
    if (!ok && !failed_call) failed_call = call;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string d = argv[1];
    const int dir = open(d.c_str(), O_RDONLY | O_DIRECTORY);
    check(dir >= 0, "open folder");

    check(mkdir((d + "/sub").c_str(), 0755) == 0, "mkdir");
    const int a = open((d + "/sub/a").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    check(a >= 0, "open");
    check(write(a, "hello", 5) == 5, "write");
    check(pwrite(a, "x", 1, 100) == 1, "pwrite");
    char one[] = "one", two[] = "two";
    iovec parts[] = {{one, 3}, {two, 3}};
    check(writev(a, parts, 2) == 6, "writev");
    check(fallocate(a, FALLOC_FL_KEEP_SIZE, 0, 8192) == 0, "fallocate keeping the size");
    check(fallocate(a, 0, 0, 300) == 0, "fallocate");
    check(ftruncate(a, 250) == 0, "ftruncate");
    check(posix_fallocate(a, 0, 260) == 0, "posix_fallocate");
    check(fsync(a) == 0 && fdatasync(a) == 0, "fsync");

    const int b = openat(dir, "b", O_CREAT | O_RDWR, 0600);
    check(b >= 0, "openat");
    check(pwritev(b, parts, 2, 1000) == 6, "pwritev");
    check(fchmod(b, 0640) == 0, "fchmod");
    check(fchmodat(dir, "b", 0604, 0) == 0 && chmod((d + "/b").c_str(), 0644) == 0, "chmod");

    // A file made without a name, then given one.
    const int t = open(d.c_str(), O_TMPFILE | O_RDWR, 0644);
    check(t >= 0 && write(t, "nameless", 8) == 8, "O_TMPFILE");
    check(linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(t)).c_str(), AT_FDCWD, (d + "/t").c_str(),
                 AT_SYMLINK_FOLLOW) == 0,
          "linkat");

    // Copies the kernel makes.
    const int c = creat((d + "/c").c_str(), 0644);
    loff_t from = 0;
    check(c >= 0 && copy_file_range(a, &from, c, nullptr, 200, 0) == 200, "copy_file_range");
    off_t at = 0;
    check(sendfile(c, a, &at, 50) == 50, "sendfile");

    check(symlink("a", (d + "/sub/l").c_str()) == 0 && symlinkat("b", dir, "lb") == 0, "symlink");
    check(link((d + "/sub/a").c_str(), (d + "/hard").c_str()) == 0, "link");
    check(renameat2(dir, "b", dir, "sub/b2", RENAME_NOREPLACE) == 0, "renameat2");
    check(rename((d + "/c").c_str(), (d + "/c2").c_str()) == 0 && renameat(dir, "c2", dir, "c3") == 0, "rename");
    check(renameat2(dir, "hard", dir, "t", RENAME_EXCHANGE) == 0, "renameat2 exchanging");
    check(unlinkat(dir, "sub/l", 0) == 0 && unlink((d + "/lb").c_str()) == 0, "unlink");
    check(mkdirat(dir, "empty", 0755) == 0 && unlinkat(dir, "empty", AT_REMOVEDIR) == 0, "unlinkat a folder");
    check(mkdir((d + "/gone").c_str(), 0755) == 0 && rmdir((d + "/gone").c_str()) == 0, "rmdir");
    const int made = open((d + "/removed").c_str(), O_CREAT | O_WRONLY, 0644);
    check(made >= 0 && remove((d + "/removed").c_str()) == 0, "remove");
    check(truncate((d + "/t").c_str(), 3) == 0, "truncate");
    const int again = open((d + "/sub/b2").c_str(), O_WRONLY | O_TRUNC);
    check(again >= 0 && write(again, "new", 3) == 3, "open with O_TRUNC");
    check(sync_file_range(again, 0, 0, SYNC_FILE_RANGE_WRITE) == 0, "sync_file_range");
    check(syncfs(dir) == 0, "syncfs");
    sync();
    check(fsync(dir) == 0, "fsync of the folder");
    check(write(1, "done\n", 5) == 5, "write on standard output");

    if (failed_call) {
        fprintf(stderr, "record_shim_probe: %s failed\n", failed_call);
        return 1;
    }
    return 0;
}
