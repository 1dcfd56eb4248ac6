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
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <streambuf>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The two standard streams straight over their descriptors. std::cout and
// std::cerr would bring the iostreams' start-up with them, which builds the
// eight standard streams and, once unsynchronised from stdio, six more
// buffers, on every run of a program that writes a report at most; a write
// that fails leaves errno set for the caller, as print_text expects.
class descriptor_buffer final : public std::streambuf {
public:
    explicit descriptor_buffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
    descriptor_buffer(const descriptor_buffer&) = delete;
    descriptor_buffer& operator=(const descriptor_buffer&) = delete;

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

    // Text longer than the room left goes out in one write of its own
    // rather than in pieces of the buffer's size.
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        if (size <= epptr() - pptr()) {
            std::memcpy(pptr(), text, static_cast<std::size_t>(size));
            pbump(static_cast<int>(size));
            return size;
        }
        if (!drain() || !write_all(text, static_cast<std::size_t>(size))) return 0;
        return size;
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const bool written = write_all(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(buffer_, buffer_ + sizeof buffer_);
        return written;
    }

    bool write_all(const char* text, std::size_t size) const {
        while (size > 0) {
            const ssize_t n = ::write(fd_, text, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    char buffer_[4096];
};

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

}  // namespace

int main(int argc, char** argv) {
#ifndef __EMSCRIPTEN__
    // A reader that goes away fails the printing with EPIPE, which the
    // jobs report, instead of ending the run between two jobs.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    hold_closed_standard_streams();
    descriptor_buffer out_buffer(STDOUT_FILENO), err_buffer(STDERR_FILENO);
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
