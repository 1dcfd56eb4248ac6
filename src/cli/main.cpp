#include <string>
#include <vector>

#include "cli/dispatch.h"

#ifdef _WIN32
#include <iostream>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Windows hands the arguments over wide, so any folder name arrives whole;
// they are turned into UTF-8 once, here. Output stays binary: the report's
// lines end in a line feed on every system.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::ios::sync_with_stdio(false);
    return korvix::cli::exit_status_of(
        [&] {
            std::vector<std::string> args;
            for (int i = 1; i < argc; ++i) {
                const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
                std::string arg(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
                if (size > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
                args.push_back(arg);
            }
            return korvix::cli::run_command_line(args, std::cout, std::cerr);
        },
        std::cerr);
}
#else
#include <csignal>
#include <ostream>

#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "io/descriptor_stream.h"

namespace {

// A standard stream that was closed gets a descriptor that refuses writes,
// so the first file korvix opens can never take its place and receive the
// report; writing to it fails as writing to a closed stream should.
void hold_closed_standard_streams() {
#ifndef __EMSCRIPTEN__
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            const int held = open("/dev/null", O_RDONLY);
            if (held >= 0 && held != fd) close(held);
        }
    }
#endif
}

// A run lasts milliseconds and its buffers come and go: a level set read,
// converted and laid into blocks. glibc hands a buffer of 128 KiB or more
// pages of its own and gives them back when it is freed, so the next one
// faults its pages in afresh, at a few microseconds each; kept in the heap
// instead, a freed buffer's pages serve the next. Nothing is given back
// before the run ends, when all of it is.
void keep_freed_memory() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 1 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    keep_freed_memory();
#ifndef __EMSCRIPTEN__
    // A reader that goes away fails the printing with EPIPE, which the
    // jobs report, instead of ending the run between two jobs.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    hold_closed_standard_streams();
    // Not std::cout and std::cerr: see io/descriptor_stream.h.
    korvix::io::descriptor_buffer out_buffer(STDOUT_FILENO), err_buffer(STDERR_FILENO);
    std::ostream out(&out_buffer), err(&err_buffer);
    err.setf(std::ios::unitbuf);  // a message is out before the next step starts, as std::cerr's
    const int status = korvix::cli::exit_status_of(
        [&] {
            const std::vector<std::string> args(argv + 1, argv + argc);
            return korvix::cli::run_command_line(args, out, err);
        },
        err);
    out.flush();
    return status;
}
#endif
