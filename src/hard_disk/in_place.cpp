#include "hard_disk/in_place.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "hard_disk/journal.h"
#include "io/binary_file.h"
#include "io/file_ops.h"
#include "places/folder_place.h"
#include "io/interruption.h"
#include "io/paths.h"
#include "io/shown_text.h"

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/vfs.h>
#endif

namespace korvix::disk_image {

namespace {

namespace fs = std::filesystem;
using amiga_disk::block;
using amiga_disk::BLOCK_SIZE;

// The largest journal korvix writes: a job changes at most a level-list
// file of 16 MiB and its metadata. A longer file at the journal's name is no
// journal of korvix's, and is read no further than this.
constexpr std::size_t JOURNAL_MAX_BYTES = 80u << 20;

failure journal_failure(const std::string& what, const fs::path& journal) {
    return io::system_failure(what + " the journal", journal, io::last_error());
}

result<image_identity> identity_of(int fd, const fs::path& image) {
    const std::string name = io::utf8_text(image.filename());
#ifdef _WIN32
    // Windows gives no file numbers here: the size and the name tell the image.
    struct _stat64 info {};
    if (::_fstat64(fd, &info) != 0) return io::system_failure("cannot read", image, io::last_error());
    return image_identity{static_cast<std::uint64_t>(info.st_size), 0, name};
#else
    struct stat info {};
    if (::fstat(fd, &info) != 0) return io::system_failure("cannot read", image, io::last_error());
    return image_identity{static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino), name};
#endif
}

// The holes of a stretch of a file, as offset and length; none where the
// system cannot tell holes from data.
std::vector<std::pair<std::uint64_t, std::uint64_t>> holes_in([[maybe_unused]] int fd, [[maybe_unused]] std::uint64_t start,
                                                              [[maybe_unused]] std::uint64_t length) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
#if defined(SEEK_DATA) && defined(SEEK_HOLE) && !defined(_WIN32)
    const std::uint64_t end = start + length;
    for (std::uint64_t at = start; at < end;) {
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 && errno != ENXIO) break;
        const std::uint64_t data_at = data < 0 ? end : std::min<std::uint64_t>(static_cast<std::uint64_t>(data), end);
        if (data_at > at) holes.emplace_back(at, data_at - at);
        if (data_at >= end) break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole <= data) break;
        at = static_cast<std::uint64_t>(hole);
    }
#endif
    return holes;
}

// The image file open for the commit, and its journal: the protocol's medium
// over the real files. Errors name the image, or the journal.
class image_file_medium final : public commit_medium {
public:
    image_file_medium(fs::path image, fs::path journal, int fd, std::function<result<done>()> last_check,
                      std::function<result<done>()> holes_filled)
        : image_(std::move(image)), journal_(std::move(journal)), fd_(fd), last_check_(std::move(last_check)),
          holes_filled_(std::move(holes_filled)) {}
    ~image_file_medium() override {
        if (journal_fd_ >= 0) io::close_file(journal_fd_);
    }
    image_file_medium(const image_file_medium&) = delete;
    image_file_medium& operator=(const image_file_medium&) = delete;

    result<done> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
        if (known_ && into.size() == BLOCK_SIZE) {
            if (const block* found = known_(offset)) {
                std::copy(found->begin(), found->end(), into.begin());
                return done{};
            }
        }
        if (!io::read_all_at(fd_, into.data(), into.size(), offset)) {
            return io::system_failure("cannot read", image_, io::last_error());
        }
        return done{};
    }
    result<done> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        if (!io::write_all_at(fd_, bytes.data(), bytes.size(), offset)) {
            return io::system_failure("cannot write", image_, io::last_error());
        }
        return done{};
    }
    result<done> flush() override {
        if (io::flush_to_disk(fd_) != 0) return io::system_failure("cannot write", image_, io::last_error());
        return done{};
    }

    // Filling holes dates the image anew, as a write would: another
    // program's write is looked for first, and the date the filling gives
    // is then the one the last check expects.
    result<done> allocate(std::uint64_t offset, std::uint64_t length) override {
        const auto holes = holes_of(offset, length);
        if (holes.empty()) return done{};
        if (auto unchanged = last_check_(); !unchanged) return unchanged.error();
        for (const auto& [at, size] : holes) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
            if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(size)) == 0) continue;
            if (errno != EOPNOTSUPP && errno != ENOSYS) return no_room(io::last_error());
#endif
            // A file system that cannot allocate without writing gets the
            // hole's own zero bytes, which fill it and change nothing.
            const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(size));
            if (!io::write_all_at(fd_, zeros.data(), zeros.size(), at)) return no_room(io::last_error());
        }
        return holes_filled_();
    }

    result<std::optional<std::vector<std::uint8_t>>> read_journal() override {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(journal_, error))) return std::optional<std::vector<std::uint8_t>>();
        auto bytes = io::read_file(journal_, 0, JOURNAL_MAX_BYTES);
        if (!bytes) return bytes.error();
        return std::optional(std::move(bytes.value()));
    }
    result<done> create_journal(std::span<const std::uint8_t> bytes) override {
        journal_fd_ = io::create_new_file(journal_);
        if (journal_fd_ < 0) return journal_failure("cannot create", journal_);
        if (!io::write_all(journal_fd_, bytes)) {
            failure why = journal_failure("cannot write", journal_);
            (void)remove_journal();
            return why;
        }
        return done{};
    }
    result<done> flush_journal() override {
        if (io::flush_to_disk(journal_fd_) != 0) return journal_failure("cannot write", journal_);
        // Closed now: Windows removes no file that is open.
        const int closed = io::close_file(journal_fd_);
        journal_fd_ = -1;
        if (closed != 0) return journal_failure("cannot write", journal_);
        return flush_folder();
    }
    result<done> mark_journal(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        const int fd = io::open_for_update(journal_);
        if (fd < 0) return journal_failure("cannot write", journal_);
        const bool written = io::write_all_at(fd, bytes.data(), bytes.size(), offset) && io::flush_to_disk(fd) == 0;
        failure why = journal_failure("cannot write", journal_);
        io::close_file(fd);
        if (!written) return why;
        return done{};
    }
    result<done> remove_journal() override {
        if (journal_fd_ >= 0) io::close_file(journal_fd_);
        journal_fd_ = -1;
        std::error_code error;
        fs::remove(journal_, error);
        if (error) return io::system_failure("cannot remove the journal", journal_, error);
        return done{};
    }
    result<done> flush_folder() override {
        if (auto error = io::flush_folder(io::folder_of(image_))) {
            return io::system_failure("cannot flush the folder of", image_, error);
        }
        return done{};
    }
    result<done> may_write() override { return last_check_(); }

    // The bytes the run has read already of the block at an offset, or null.
    void know(std::function<const block*(std::uint64_t offset)> known) { known_ = std::move(known); }
    // The stretch every write of the commit falls in: its holes are asked
    // once, where each run of blocks would cost two system calls.
    void will_write(std::uint64_t from, std::uint64_t to) {
        stretch_ = {from, to};
        stretch_holes_ = holes_in(fd_, from, to - from);
    }

private:
    failure no_room(std::error_code error) const {
        return io::system_failure("cannot make room for the changed blocks in", image_, error);
    }

    std::function<const block*(std::uint64_t offset)> known_;
    std::pair<std::uint64_t, std::uint64_t> stretch_{0, 0};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stretch_holes_;

    // The holes of offset .. offset + length: from those of the stretch
    // when it holds them all (nothing fills a hole before the last check
    // has seen the image unchanged since it was read), else asked.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holes_of(std::uint64_t offset, std::uint64_t length) const {
        if (offset < stretch_.first || offset + length > stretch_.second) return holes_in(fd_, offset, length);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
        const std::uint64_t end = offset + length;
        for (const auto& [at, size] : stretch_holes_) {
            const std::uint64_t from = std::max(at, offset), to = std::min(at + size, end);
            if (from < to) holes.emplace_back(from, to - from);
        }
        return holes;
    }
    fs::path image_, journal_;
    int fd_;
    int journal_fd_ = -1;
    std::function<result<done>()> last_check_, holes_filled_;
};

// Closes a descriptor however the function ends.
struct open_file {
    int fd;
    ~open_file() {
        if (fd >= 0) io::close_file(fd);
    }
};

failure stopped() {
    failure why{"interrupted"};
    why.interrupted = true;
    return why;
}

std::string blocks_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " changed block" : " changed blocks"); }

// Removes what killed runs left beside the image: copies of it (as earlier
// versions of korvix made them) and unfinished backups. Only names that
// temporary_name makes are touched, under the lock on the folder.
void remove_leftovers(const fs::path& image) {
    const std::string name = io::utf8_text(image.filename());
    std::error_code error;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator entry(io::folder_of(image), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string entry_name = io::utf8_text(entry->path().filename());
        if (io::is_temporary_of(entry_name, name) || io::is_temporary_of(entry_name, name + "~")) {
            leftovers.push_back(entry->path());
        }
    }
    for (const fs::path& leftover : leftovers) fs::remove(leftover, error);
}

bool is_journal_name(const std::string& name) {
    const std::string end = io::TEMPORARY_MARK + "journal";
    return name.size() > end.size() + 1 && name[0] == '.' && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

// The journal of this image: the one beside it under its name, or else one
// in its folder that was written for this very file under another name (the
// image renamed after the run was cut off). Only a journal's header is read
// to tell.
fs::path journal_of(const fs::path& image, const image_identity& identity) {
    const fs::path own = journal_name_of(image);
    std::error_code error;
    if (fs::exists(fs::symlink_status(own, error)) || identity.inode == 0) return own;
    for (fs::directory_iterator entry(io::folder_of(image), error), end; !error && entry != end;
         entry.increment(error)) {
        if (!is_journal_name(io::utf8_text(entry->path().filename()))) continue;
        auto head = io::read_file(entry->path(), 0, journal_header::size);
        if (!head || head.value().size() < journal_header::size) continue;
        const auto named = journal_image_of(head.value());
        if (named && named->size == identity.size && named->inode == identity.inode) return entry->path();
    }
    return own;
}

// A dry run takes no lock, but looks whether another run holds the one on
// the image's folder: a journal beside the image is then that run's live
// commit, not a cut-off one.
result<done> refuse_if_being_written([[maybe_unused]] const fs::path& image) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    const int fd = ::open(io::folder_of(image).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return done{};
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // which gives the shared lock back at once
    if (held) return failure{io::quoted(image) + " is being written by another korvix run"};
#endif
    return done{};
}

std::string run_told(const recovery& found) {
    if (found.failed) return "a korvix run that failed while writing it (" + *found.failed + ")";
    return "a korvix run that was cut off";
}

failure refused_journal(const fs::path& image, const fs::path& journal, const recovery& found,
                        const image_identity& identity) {
    const std::string head = io::quoted(image) + " is refused: its journal " + io::quoted(journal) + ", of " +
                             run_told(found) + ", ";
    if (found.what == recovery::outcome::misfit) {
        return failure{head + "no longer fits it: block " + std::to_string(found.first_misfit / BLOCK_SIZE) +
                       " of the file holds neither what it held before that run nor what the run wrote, so "
                       "another program wrote the image since; nothing was changed. Remove the journal if the "
                       "image is as it should be now, or else restore the image from a backup"};
    }
    const image_identity& was = found.journal_identity;
    return failure{head + "was written for another file ('" + io::escaped(was.name) + "', file number " +
                   std::to_string(was.inode) + ", " + io::byte_count(was.size) + "; this is file number " +
                   std::to_string(identity.inode) + ", " + io::byte_count(identity.size) +
                   "), so korvix cannot tell what to put back; nothing was changed. If this is that image, give it "
                   "its name again beside the journal; if not, remove the journal"};
}

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
// Bytes of the file system's allocation units that a stretch of bytes takes.
std::uint64_t in_units(std::uint64_t bytes, std::uint64_t unit) { return (bytes + unit - 1) / unit * unit; }

// Whether a backup here shares the image's blocks (see keep_backup).
bool clones_here([[maybe_unused]] const fs::path& folder) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return false;
    constexpr unsigned long BTRFS = 0x9123683E, XFS = 0x58465342;
    const auto type = static_cast<unsigned long>(info.f_type);
    return type == BTRFS || type == XFS;
#else
    return false;
#endif
}
#endif

}  // namespace

fs::path journal_name_of(const fs::path& image) {
    fs::path name = image;
    name.replace_filename(io::path_from_utf8("." + io::utf8_text(image.filename()) + io::TEMPORARY_MARK + "journal"));
    return name;
}

std::uint64_t journal_size(std::size_t blocks, const fs::path& image) {
    return journal_header::size + io::utf8_text(image.filename()).size() + std::uint64_t{blocks} * journal_entry::size +
           journal_trailer::size + journal_note::size;
}

result<done> check_journal_can_be_made(const fs::path& image) {
    const fs::path folder = io::folder_of(image);
    if (io::check_writable(folder) != 0) {
        return io::system_failure("cannot create the journal", journal_name_of(image), io::last_error());
    }
    return done{};
}

result<done> check_room_for_commit([[maybe_unused]] const fs::path& image,
                                   [[maybe_unused]] const std::map<std::uint64_t, block>& changed,
                                   [[maybe_unused]] std::uint64_t first_block, [[maybe_unused]] bool backup) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    struct statvfs room {};
    if (::statvfs(io::folder_of(image).c_str(), &room) != 0 || room.f_frsize == 0) return done{};
    const std::uint64_t unit = room.f_frsize;
    // Whole allocation units, and one more for the file's own record.
    std::uint64_t needed = in_units(journal_size(changed.size(), image), unit) + unit;
    std::vector<std::string> what{"its journal"};
    const open_file file{io::open_input(image)};
    if (file.fd >= 0) {
        std::uint64_t holes = 0;
        if (!changed.empty()) {
            // The file's holes over the whole stretch the commit touches, asked
            // once: one question a changed block would cost a system call each.
            const std::uint64_t from = (first_block + changed.begin()->first) * BLOCK_SIZE;
            const std::uint64_t to = (first_block + changed.rbegin()->first + 1) * BLOCK_SIZE;
            const auto gaps = holes_in(file.fd, from, to - from);
            std::uint64_t last_unit = UINT64_MAX;
            auto gap = gaps.begin();
            for (const auto& [n, _] : changed) {
                const std::uint64_t offset = (first_block + n) * BLOCK_SIZE;
                // A unit that holds several changed blocks is filled once.
                if (offset / unit == last_unit) continue;
                while (gap != gaps.end() && gap->first + gap->second <= offset) ++gap;
                if (gap != gaps.end() && gap->first < offset + BLOCK_SIZE) {
                    holes += unit;
                    last_unit = offset / unit;
                }
            }
        }
        if (holes > 0) what.push_back("the holes of the image the job fills");
        needed += holes;
        struct stat info {};
        if (backup && ::fstat(file.fd, &info) == 0 && !clones_here(io::folder_of(image))) {
            what.push_back("its backup copy");
            needed += static_cast<std::uint64_t>(info.st_blocks) * 512;
        }
    }
    const std::uint64_t free = std::uint64_t{room.f_bavail} * unit;
    if (free < needed) {
        std::string listed = what.front();
        for (std::size_t i = 1; i < what.size(); ++i) listed += (i + 1 == what.size() ? " and " : ", ") + what[i];
        return failure{"no room beside " + io::quoted(image) + " for " + listed + ": " + io::byte_count(needed) +
                       " needed, " + io::byte_count(free) + " free"};
    }
#endif
    return done{};
}

result<recovered_image> recover_image(const fs::path& image, bool dry_run) {
    // Told by its name and status, without opening it: an image that cannot
    // be read has no journal to act on, and the caller tells why.
    image_identity named;
    {
        std::error_code error;
        named.size = fs::file_size(image, error);
        if (error) return recovered_image{};
        named.name = io::utf8_text(image.filename());
#ifndef _WIN32
        struct stat info {};
        if (::stat(image.c_str(), &info) == 0) named.inode = static_cast<std::uint64_t>(info.st_ino);
#endif
    }
    const fs::path journal = journal_of(image, named);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(journal, error))) return recovered_image{};
    if (!dry_run) {
        // The journal may be another run's, in the midst of its commit.
        io::folder_place folder(image.parent_path());
        if (auto locked = folder.lock_for(image); !locked) return locked.error();
    } else if (auto alone = refuse_if_being_written(image); !alone) {
        return alone.error();
    }
    const open_file file{dry_run ? io::open_input(image) : io::open_for_update(image)};
    if (file.fd < 0) {
        failure why = io::system_failure("cannot open", image, io::last_error());
        why.message += " (to put back what the interrupted run in " + io::quoted(journal) + " changed)";
        return why;
    }
    auto identity = identity_of(file.fd, image);
    if (!identity) return identity.error();
    const auto nothing_to_check = [] { return result<done>(done{}); };
    image_file_medium medium(image, journal, file.fd, nothing_to_check, nothing_to_check);
    auto found = recover(medium, identity.value(), dry_run);
    if (!found) {
        failure why = found.error();
        why.message = "cannot put back what the korvix run of the journal " + io::quoted(journal) + " changed in " +
                      io::quoted(image) + ": " + why.message + "; the journal is kept: mend that and run korvix again";
        return why;
    }

    using outcome = recovery::outcome;
    recovered_image recovered;
    switch (found.value().what) {
    case outcome::nothing:
    case outcome::removed:
    case outcome::would_remove:
        // Cut off before the image was written: nothing to tell.
        break;
    case outcome::rolled_back:
        recovered.notice = io::quoted(image) + " held the journal of " + run_told(found.value()) + "; its " +
                           blocks_text(found.value().changes.size()) +
                           (found.value().changes.size() == 1 ? " is back as it was" : " are back as they were") +
                           " before that run";
        break;
    case outcome::would_roll_back:
        recovered.notice = io::quoted(image) + " holds the journal of " + run_told(found.value()) +
                           "; a real run first puts its " + blocks_text(found.value().changes.size()) + " back as " +
                           (found.value().changes.size() == 1 ? "it was" : "they were") + " before that run";
        for (const block_change& change : found.value().changes) {
            recovered.pending[change.offset / BLOCK_SIZE] = change.old_bytes;
        }
        break;
    case outcome::other_image:
    case outcome::misfit:
        return refused_journal(image, journal, found.value(), identity.value());
    case outcome::unknown_version:
        return failure{io::quoted(image) + " is refused: its journal " + io::quoted(journal) +
                       " was written by another version of korvix; run that version on the image, or remove the "
                       "journal if the image is as it should be"};
    }
    return recovered;
}

result<in_place_commit> write_blocks_in_place(const fs::path& image, const file_stamp& stamp,
                                              std::uint64_t first_block, const std::map<std::uint64_t, block>& changed,
                                              bool backup, const held_blocks& held) {
    const open_file file{io::open_for_update(image)};
    if (file.fd < 0) return io::system_failure("cannot open", image, io::last_error());
    auto identity = identity_of(file.fd, image);
    if (!identity) return identity.error();
    // The file opened is the file read, not one renamed over it meanwhile.
    if (identity.value().size != stamp.size || identity.value().inode != stamp.inode) return changed_while_reading(image);
    if (io::interruption()) return stopped();
    remove_leftovers(image);

    in_place_commit commit;
    if (backup) {
        auto method = keep_backup(image, file.fd, identity.value().size);
        if (!method) return method.error();
        commit.backup = method.value();
    }
    std::vector<new_block> changes;
    changes.reserve(changed.size());
    for (const auto& [n, bytes] : changed) changes.push_back({(first_block + n) * BLOCK_SIZE, &bytes});

    // Just before the first write: a signal until now stops the job, and a
    // write by another program since the image was read refuses it.
    file_stamp expected = stamp;
    const auto last_check = [&]() -> result<done> {
        if (io::interruption()) return stopped();
        return unchanged_since(image, expected);
    };
    const auto holes_filled = [&]() -> result<done> {
        auto now = stamp_of(image);
        if (!now) return now.error();
        expected = now.value();
        return done{};
    };
    image_file_medium medium(image, journal_name_of(image), file.fd, last_check, holes_filled);
    if (held) medium.know([&](std::uint64_t offset) { return held(offset / BLOCK_SIZE - first_block); });
    if (!changes.empty()) medium.will_write(changes.front().offset, changes.back().offset + BLOCK_SIZE);
    if (auto written = commit_in_place(medium, identity.value(), changes); !written) return written.error();
    return commit;
}

}  // namespace korvix::disk_image
