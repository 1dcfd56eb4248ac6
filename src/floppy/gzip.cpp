#include "floppy/gzip.h"

#include <limits>

#include "io/binary_file.h"

#ifdef KORVIX_HAVE_ZLIB
#include <zlib.h>
#endif

namespace korvix::disk_image {

// Level 1, measured by bench/image_commit.cpp on a DD floppy: three times
// as fast to pack as level 6 and ten times as fast as 9, and the stream a few
// percent larger (on files of random bytes of 16 values, 287 KB against 279
// and 278 KB), a few kilobytes on a disk that holds 880.
const int GZIP_LEVEL = 1;

#ifdef KORVIX_HAVE_ZLIB

namespace {

// zlib counts in unsigned int; larger inputs are fed in slices.
constexpr std::size_t SLICE = std::numeric_limits<unsigned>::max() / 2;
// gzip's window bits with 16 added: a gzip header and trailer, not zlib's.
constexpr int GZIP_WINDOW_BITS = 15 + 16;
constexpr std::size_t CHUNK = 64 * 1024;

unsigned slice(std::size_t left) { return static_cast<unsigned>(left < SLICE ? left : SLICE); }

}  // namespace

bool have_gzip() { return true; }

result<std::vector<std::uint8_t>> gunzip_bounded(std::span<const std::uint8_t> packed, std::size_t max_size,
                                                 const std::string& shown) {
    auto damaged = [&](const char* why) {
        return failure{io::quoted(shown) + " is a damaged gzip file: " + why};
    };
    z_stream stream{};
    if (inflateInit2(&stream, GZIP_WINDOW_BITS) != Z_OK) return damaged("zlib cannot start");
    std::vector<std::uint8_t> data;
    std::size_t consumed = 0;
    int status = Z_OK;
    // One byte past the limit is enough to know the stream is too large.
    while (data.size() <= max_size) {
        if (stream.avail_in == 0) {
            stream.next_in = const_cast<Bytef*>(packed.data() + consumed);
            stream.avail_in = slice(packed.size() - consumed);
            consumed += stream.avail_in;
        }
        const std::size_t had = data.size();
        const std::size_t room = std::min(CHUNK, max_size + 1 - had);
        data.resize(had + room);
        stream.next_out = data.data() + had;
        stream.avail_out = static_cast<unsigned>(room);
        status = inflate(&stream, Z_NO_FLUSH);
        data.resize(had + room - stream.avail_out);
        if (status == Z_STREAM_END) {
            // gzip allows several members one after another (gzip -c a b).
            if (stream.avail_in == 0 && consumed == packed.size()) break;
            if (inflateReset(&stream) != Z_OK) break;
            continue;
        }
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && consumed == packed.size()) break;
        if (status != Z_OK) break;
    }
    const char* message = stream.msg;
    inflateEnd(&stream);
    if (data.size() > max_size) {
        return failure{io::quoted(shown) + " unpacks to more than " + std::to_string(max_size) +
                       " bytes, larger than any floppy"};
    }
    if (status == Z_STREAM_END) return data;
    if (status == Z_OK || status == Z_BUF_ERROR) return damaged("it ends before its last byte");
    return damaged(message ? message : "its data cannot be unpacked");
}

result<std::vector<std::uint8_t>> gzip_pack(std::span<const std::uint8_t> data, const std::string& shown,
                                            int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return failure{"cannot pack " + io::quoted(shown) + ": zlib cannot start"};
    }
    std::vector<std::uint8_t> packed(deflateBound(&stream, static_cast<uLong>(data.size())));
    std::size_t fed = 0;
    int status = Z_OK;
    stream.next_out = packed.data();
    stream.avail_out = slice(packed.size());
    while (status == Z_OK) {
        if (stream.avail_in == 0 && fed < data.size()) {
            stream.next_in = const_cast<Bytef*>(data.data() + fed);
            stream.avail_in = slice(data.size() - fed);
            fed += stream.avail_in;
        }
        status = deflate(&stream, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
    }
    const std::size_t size = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return failure{"cannot pack " + io::quoted(shown) + ": zlib failed"};
    packed.resize(size);
    return packed;
}

#else

namespace {

failure no_gzip(const std::string& shown) {
    return failure{io::quoted(shown) +
                   " is packed with gzip, and this build of korvix cannot unpack it; unpack it to a plain .adf first"};
}

}  // namespace

bool have_gzip() { return false; }

result<std::vector<std::uint8_t>> gunzip_bounded(std::span<const std::uint8_t>, std::size_t, const std::string& shown) {
    return no_gzip(shown);
}

result<std::vector<std::uint8_t>> gzip_pack(std::span<const std::uint8_t>, const std::string& shown, int) {
    return no_gzip(shown);
}

#endif

}  // namespace korvix::disk_image
