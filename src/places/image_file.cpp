#include "places/image_file.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "amiga_disk/layout.h"
#include "io/binary_file.h"
#include "io/file_ops.h"
#include "io/interruption.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <linux/fs.h>
#include <sys/ioctl.h>
// The kernel's header names its own block size as a macro; korvix's is the
// Amiga's.
#undef BLOCK_SIZE
#define KORVIX_LINUX_COPY 1
#endif

namespace korvix::disk_image {

namespace {

using amiga_disk::block;
using amiga_disk::BLOCK_SIZE;

constexpr std::size_t COPY_CHUNK = 1 << 20;

// The copy belongs to whoever runs korvix; an image of another user (one
// that root converts, say) keeps its owner where the system allows it.
void keep_owner(int from, int to) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    struct stat info {};
    if (::fstat(from, &info) == 0) (void)!::fchown(to, info.st_uid, info.st_gid);
#else
    (void)from;
    (void)to;
#endif
}

bool all_zero(const std::uint8_t* data, std::size_t n) {
    return std::all_of(data, data + n, [](std::uint8_t b) { return b == 0; });
}

// A copy of gigabytes stops within a chunk of a signal: the run then ends
// without the backup, and the older one stays.
enum class attempt { done, unsupported, failed, interrupted };

// Bytes start .. end through a buffer; chunks of zeros are not written, so
// that they stay holes in the copy, which is cut to its size at the end.
attempt plain_copy(int from, int to, std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint8_t> buffer(COPY_CHUNK);
    for (std::uint64_t at = start; at < end;) {
        if (io::interruption()) return attempt::interrupted;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK, end - at));
        if (!io::read_all_at(from, buffer.data(), n, at)) return attempt::failed;
        if (!all_zero(buffer.data(), n) && !io::write_all_at(to, buffer.data(), n, at)) return attempt::failed;
        at += n;
    }
    return attempt::done;
}

#ifdef KORVIX_LINUX_COPY
// The kernel copies without the bytes passing through korvix, a stretch of
// KERNEL_CHUNK at a time; the call may be missing for this pair of files,
// which leaves the copy to a buffer.
constexpr std::uint64_t KERNEL_CHUNK = 64u << 20;

attempt kernel_copy(int from, int to, std::uint64_t start, std::uint64_t end) {
    loff_t in = static_cast<loff_t>(start), out = static_cast<loff_t>(start);
    for (std::uint64_t at = start; at < end;) {
        if (io::interruption()) return attempt::interrupted;
        const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(std::min(end - at, KERNEL_CHUNK)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && at == start && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
            return attempt::unsupported;
        }
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return attempt::failed;
        }
        at += static_cast<std::uint64_t>(n);
    }
    return attempt::done;
}
#endif

// The next stretch of data at or after `at`, as start and end, or nullopt
// when only a hole is left. A system that cannot tell data from holes has
// one stretch: the rest of the file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> next_data(int fd, std::uint64_t at, std::uint64_t size) {
    if (at >= size) return std::nullopt;
#if defined(SEEK_DATA) && defined(SEEK_HOLE) && !defined(_WIN32)
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return std::nullopt;
    if (data >= 0) {
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        const std::uint64_t end = hole > data ? std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size) : size;
        if (static_cast<std::uint64_t>(data) >= size) return std::nullopt;
        return std::pair(static_cast<std::uint64_t>(data), end);
    }
#else
    (void)fd;
#endif
    return std::pair(at, size);
}

int cut_to_size(int fd, std::uint64_t size) {
#ifdef _WIN32
    return ::_chsize_s(fd, static_cast<__int64>(size)) == 0 ? 0 : -1;
#else
    return ::ftruncate(fd, static_cast<off_t>(size));
#endif
}

failure stopped() {
    failure why{"interrupted"};
    why.interrupted = true;
    return why;
}

// A clone where the file system makes one; else the data, stretch by
// stretch, through the kernel or a buffer, the holes kept.
result<copy_method> clone_or_copy(int from, int to, std::uint64_t size, const std::filesystem::path& image,
                                  const std::filesystem::path& backup) {
    const auto cannot_copy = [&] {
        return io::system_failure("cannot copy " + io::quoted(image) + " into its backup", backup, io::last_error());
    };
#if defined(KORVIX_LINUX_COPY) && defined(FICLONE)
    if (::ioctl(to, FICLONE, from) == 0) return copy_method::clone;
#endif
    copy_method method = copy_method::plain_copy;
    bool kernel = true;
    for (std::uint64_t at = 0;;) {
        const auto stretch = next_data(from, at, size);
        if (!stretch) break;
        const auto [start, end] = *stretch;
        attempt copied = attempt::unsupported;
#ifdef KORVIX_LINUX_COPY
        if (kernel) {
            copied = kernel_copy(from, to, start, end);
            if (copied == attempt::done) method = copy_method::kernel_copy;
            if (copied == attempt::unsupported) kernel = false;
        }
#endif
        if (copied == attempt::unsupported) copied = plain_copy(from, to, start, end);
        if (copied == attempt::interrupted) return stopped();
        if (copied == attempt::failed) return cannot_copy();
        at = end;
    }
    (void)kernel;
    if (cut_to_size(to, size) != 0) return cannot_copy();
    return method;
}

}  // namespace

result<file_stamp> stamp_of(const std::filesystem::path& path) {
    std::error_code error;
    file_stamp stamp;
    stamp.size = std::filesystem::file_size(path, error);
    if (!error) stamp.modified = std::filesystem::last_write_time(path, error);
    if (error) return io::system_failure("cannot read", path, error);
#if !defined(_WIN32)
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return io::system_failure("cannot read", path, io::last_error());
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
#endif
    return stamp;
}

failure changed_while_reading(const std::filesystem::path& image) {
    return failure{io::quoted(image) + " changed while korvix was reading it; nothing was written, run korvix again"};
}

result<done> unchanged_since(const std::filesystem::path& path, const file_stamp& stamp) {
    auto now = stamp_of(path);
    if (!now) return now.error();
    if (!(now.value() == stamp)) return changed_while_reading(path);
    return done{};
}

result<std::unique_ptr<file_blocks>> file_blocks::open(const std::filesystem::path& path, std::uint64_t first_block,
                                                       std::uint64_t block_count) {
    const int fd = io::open_input(path);
    if (fd < 0) return io::system_failure("cannot open", path, io::last_error());
    return std::unique_ptr<file_blocks>(new file_blocks(path, fd, first_block, block_count));
}

file_blocks::~file_blocks() { release(); }

void file_blocks::release() const {
    if (fd_ >= 0) io::close_file(fd_);
    fd_ = -1;
}

namespace {

// A page of the file system's cache, the least a read from the file costs.
constexpr std::uint64_t READ_AHEAD = 4096 / BLOCK_SIZE;
// A stretch read at once, whatever the caller asked for: 128 KiB.
constexpr std::uint64_t LONGEST_READ = 256;

}  // namespace

result<block> file_blocks::read(std::uint64_t n) const {
    if (const block* known = n < count_ ? cache_.find(n) : nullptr) return *known;
    if (auto loaded = load(n, 1); !loaded) return loaded.error();
    return *cache_.find(n);
}

namespace {

// Whether a block reads as a header, a file's extension block or a folder's
// cache block: those are the volume's structure, read again and again by the
// walks and the checks, where data is read once.
bool looks_like_header(const std::uint8_t* bytes) {
    const std::uint32_t type = get_u32be(std::span<const std::uint8_t>(bytes, 4), 0);
    return type == amiga_disk::T_HEADER || type == amiga_disk::T_LIST || type == amiga_disk::T_DIRCACHE;
}

}  // namespace

result<done> file_blocks::read_stretch(std::uint64_t at, std::uint64_t end, bool keep_all) const {
    if (fd_ < 0) fd_ = io::open_input(path_);
    if (fd_ < 0) return io::system_failure("cannot open", path_, io::last_error());
    const std::size_t size = static_cast<std::size_t>(end - at) * BLOCK_SIZE;
    // Not zeroed: the read fills it, or fails.
    if (size > last_room_) last_.reset(new std::uint8_t[last_room_ = size]);
    last_count_ = 0;
    ++reads_;
    if (!io::read_all_at(fd_, last_.get(), size, (first_ + at) * BLOCK_SIZE)) {
        const std::error_code error = io::last_error();
        // The blocks lay inside the file when its size was taken: a file
        // that ends before them now was cut meanwhile.
        std::error_code ignored;
        const std::uintmax_t now = std::filesystem::file_size(path_, ignored);
        if (!ignored && now < (first_ + end) * BLOCK_SIZE) return changed_while_reading(path_);
        return io::system_failure("cannot read", path_, error);
    }
    last_first_ = at;
    last_count_ = end - at;
    for (std::uint64_t n = at; n < end; ++n) {
        const std::uint8_t* bytes = last_.get() + (n - at) * BLOCK_SIZE;
        // Blocks an interrupted commit changed read as they were before it.
        if (over_) {
            if (auto laid = over_->find(first_ + n); laid != over_->end()) {
                cache_.put(n, laid->second);
                continue;
            }
        }
        if ((keep_all || looks_like_header(bytes)) && cache_.find(n) == nullptr)
            std::copy_n(bytes, BLOCK_SIZE, cache_.place(n).begin());
    }
    return done{};
}

result<done> file_blocks::fill(std::uint64_t first, std::uint64_t count, bool keep_all) const {
    for (std::uint64_t at = first; at < first + count;) {
        if (cache_.find(at) != nullptr) {
            ++at;
            continue;
        }
        std::uint64_t end = at + 1;
        while (end < first + count && end - at < LONGEST_READ && cache_.find(end) == nullptr) ++end;
        if (auto read = read_stretch(at, end, keep_all); !read) return read;
        at = end;
    }
    return done{};
}

result<done> file_blocks::glance(std::uint64_t n, block& into) const {
    if (n >= count_) return block_source::glance(n, into);
    const block* known = cache_.find(n);
    if (!known && (n < last_first_ || n >= last_first_ + last_count_)) {
        // Data is mostly read in order, a file's blocks in a row: a read
        // that goes on from the last stretch (past the headers held between)
        // reads twice as far, up to the longest read, and one that does not
        // reads its page.
        const std::uint64_t last_end = last_first_ + last_count_;
        const bool goes_on = last_count_ > 0 && n >= last_end && n - last_end < READ_AHEAD;
        const std::uint64_t ahead = goes_on ? std::min(std::max(last_count_, READ_AHEAD) * 2, LONGEST_READ) : READ_AHEAD;
        if (auto read = read_stretch(n, std::min(count_, n + ahead), false); !read) return read;
        known = cache_.find(n);  // a header, or a block a pending journal laid over
    }
    if (known)
        into = *known;
    else
        std::copy_n(last_.get() + (n - last_first_) * BLOCK_SIZE, BLOCK_SIZE, into.begin());
    return done{};
}

result<std::vector<block>> file_blocks::read_run(std::uint64_t first, std::uint64_t count) const {
    if (auto loaded = load(first, count); !loaded) return loaded.error();
    std::vector<block> run(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < run.size(); ++k) run[k] = *cache_.find(first + k);
    return run;
}

result<done> file_blocks::load(std::uint64_t first, std::uint64_t count) const {
    if (first >= count_ || count > count_ - first) {
        return failure{io::quoted(path_) + " has no block " + std::to_string(first >= count_ ? first : count_) +
                       ": it has " + std::to_string(count_)};
    }
    // A short run takes the rest of its page with it: the next block asked
    // for is most often a neighbour (a file's header and then its data).
    std::uint64_t from = first, to = first + count;
    if (count < READ_AHEAD) {
        from = std::max(first_, (first_ + first) / READ_AHEAD * READ_AHEAD) - first_;
        to = std::max(first + count, std::min(count_, from + READ_AHEAD));
    }
    bool all_known = true;
    for (std::uint64_t n = first; n < first + count && all_known; ++n) all_known = cache_.find(n) != nullptr;
    if (!all_known) return fill(from, to - from, true);
    return done{};
}

void file_blocks::prefetch(std::uint64_t first, std::uint64_t count) const {
    if (first >= count_ || count > count_ - first) return;
    // A stretch read ahead once holds its headers: its data is read in
    // passing, and would be read again for nothing.
    for (const auto& [from, to] : swept_)
        if (from <= first && first + count <= to) return;
    if (fill(first, count, false)) swept_.emplace_back(first, first + count);
}

result<done> file_blocks::hold(const std::map<std::uint64_t, block>& blocks) const {
    for (auto from = blocks.begin(); from != blocks.end();) {
        auto to = std::next(from);
        std::uint64_t count = 1;
        while (to != blocks.end() && to->first == from->first + count) ++to, ++count;
        if (from->first >= count_ || count > count_ - from->first)
            return failure{io::quoted(path_) + " has no block " + std::to_string(from->first + count - 1) +
                           ": it has " + std::to_string(count_)};
        if (auto filled = fill(from->first, count, true); !filled) return filled;
        from = to;
    }
    return done{};
}

void file_blocks::note_written(const std::map<std::uint64_t, block>& blocks) const {
    last_count_ = 0;
    for (const auto& [n, b] : blocks)
        if (n < count_ && cache_.find(n) != nullptr) cache_.put(n, b);
}

result<block> memory_blocks::read(std::uint64_t n) const { return amiga_disk::memory_source(bytes_).read(n); }

result<copy_method> keep_backup(const std::filesystem::path& image, int image_fd, std::uint64_t size) {
    const std::filesystem::path backup = io::backup_name(image);
    auto created = io::create_temporary(backup, "cannot keep the old image as");
    if (!created) return created.error();
    io::temporary_file copy = created.value();
    const auto abandon = [&](failure why) {
        if (copy.fd >= 0) io::close_file(copy.fd);
        std::error_code ignored;
        std::filesystem::remove(copy.name, ignored);
        return why;
    };
    auto method = clone_or_copy(image_fd, copy.fd, size, image, backup);
    if (!method) return abandon(method.error());
    std::error_code error;
    const auto old_status = std::filesystem::status(image, error);
    if (!error) {
        std::filesystem::permissions(copy.name, old_status.permissions(), std::filesystem::perm_options::replace,
                                     error);
    }
    if (error) return abandon(io::system_failure("cannot keep the old image as", backup, error));
    keep_owner(image_fd, copy.fd);
    if (io::flush_to_disk(copy.fd) != 0) return abandon(io::system_failure("cannot keep the old image as", backup, io::last_error()));
    const int closed = io::close_file(copy.fd);
    copy.fd = -1;
    if (closed != 0) return abandon(io::system_failure("cannot keep the old image as", backup, io::last_error()));
    // The older backup is replaced only by a whole copy, and only while the
    // run goes on.
    if (io::interruption()) return abandon(stopped());
    error = io::move_over(copy.name, backup);
    if (error) return abandon(io::system_failure("cannot keep the old image as", backup, error));
    return method;
}

}  // namespace korvix::disk_image
