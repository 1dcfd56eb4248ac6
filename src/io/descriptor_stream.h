#pragma once

// An output stream straight over a file descriptor (POSIX). The command
// line's two standard streams are these: std::cout and std::cerr would
// bring the iostreams' start-up with them, which builds the eight standard
// streams and, once unsynchronised from stdio, six more buffers, on every
// run of a program that writes a report at most.

#include <cstdint>
#include <cstring>
#include <span>
#include <streambuf>

#include "io/file_ops.h"

namespace korvix::io {

// Buffers what is written and hands it to the descriptor at each flush, or
// when the buffer is full. A write that fails fails the stream and leaves
// errno set, as print_text expects.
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
        return io::write_all(fd_, std::span(reinterpret_cast<const std::uint8_t*>(text), size));
    }

    int fd_;
    char buffer_[4096];
};

}  // namespace korvix::io
