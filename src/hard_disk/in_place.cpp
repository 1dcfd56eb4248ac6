#include "hard_disk/in_place.h"

#include <cerrno>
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

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#include <sys/statvfs.h>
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
#ifdef _WIN32
    // Windows gives no file numbers here: the size alone tells the image.
    struct _stat64 info {};
    if (::_fstat64(fd, &info) != 0) return io::system_failure("cannot read", image, io::last_error());
    return image_identity{static_cast<std::uint64_t>(info.st_size), 0, 0};
#else
    struct stat info {};
    if (::fstat(fd, &info) != 0) return io::system_failure("cannot read", image, io::last_error());
    return image_identity{static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_dev),
                          static_cast<std::uint64_t>(info.st_ino)};
#endif
}

// The image file open for the commit, and its journal: the protocol's medium
// over the real files. Errors name the image, or the journal.
class image_file_medium final : public commit_medium {
public:
    image_file_medium(fs::path image, int fd, std::function<result<done>()> last_check)
        : image_(std::move(image)), journal_(journal_name_of(image_)), fd_(fd), last_check_(std::move(last_check)) {}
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

private:
    std::function<const block*(std::uint64_t offset)> known_;
    fs::path image_, journal_;
    int fd_;
    int journal_fd_ = -1;
    std::function<result<done>()> last_check_;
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

}  // namespace

fs::path journal_name_of(const fs::path& image) {
    fs::path name = image;
    name.replace_filename(io::path_from_utf8("." + io::utf8_text(image.filename()) + io::TEMPORARY_MARK + "journal"));
    return name;
}

std::uint64_t journal_size(std::size_t blocks) {
    return journal_header::size + std::uint64_t{blocks} * journal_entry::size + journal_trailer::size;
}

result<done> check_room_for_journal([[maybe_unused]] const fs::path& image, [[maybe_unused]] std::size_t blocks) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    struct statvfs room {};
    if (::statvfs(io::folder_of(image).c_str(), &room) != 0 || room.f_frsize == 0) return done{};
    const std::uint64_t unit = room.f_frsize;
    // Whole allocation units, and one more for the file's own record.
    const std::uint64_t needed = (journal_size(blocks) + unit - 1) / unit * unit + unit;
    const std::uint64_t free = std::uint64_t{room.f_bavail} * unit;
    if (free < needed) {
        return failure{"no room beside " + io::quoted(image) + " for its journal: " + io::byte_count(needed) +
                       " needed, " + io::byte_count(free) + " free"};
    }
#endif
    return done{};
}

result<recovered_image> recover_image(const fs::path& image, bool dry_run) {
    const fs::path journal = journal_name_of(image);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(journal, error))) return recovered_image{};
    if (!dry_run) {
        // The journal may be another run's, in the midst of its commit.
        io::folder_place folder(image.parent_path());
        if (auto locked = folder.lock_for(image); !locked) return locked.error();
    }
    const open_file file{dry_run ? io::open_input(image) : io::open_for_update(image)};
    if (file.fd < 0) {
        failure why = io::system_failure("cannot open", image, io::last_error());
        why.message += " (to put back what the interrupted run in " + io::quoted(journal) + " changed)";
        return why;
    }
    auto identity = identity_of(file.fd, image);
    if (!identity) return identity.error();
    image_file_medium medium(image, file.fd, [] { return result<done>(done{}); });
    auto found = recover(medium, identity.value(), dry_run);
    if (!found) return found.error();

    using outcome = recovery::outcome;
    recovered_image recovered;
    switch (found.value().what) {
    case outcome::nothing:
    case outcome::removed_torn:
    case outcome::would_remove_torn:
        // Cut off before the image was written: nothing to tell.
        break;
    case outcome::rolled_back:
        recovered.notice = io::quoted(image) + " held the journal of a korvix run that was cut off; its " +
                           blocks_text(found.value().changes.size()) + " are back as they were before that run";
        break;
    case outcome::would_roll_back:
        recovered.notice = io::quoted(image) + " holds the journal of a korvix run that was cut off; a real run " +
                           "first puts its " + blocks_text(found.value().changes.size()) +
                           " back as they were before that run";
        for (const block_change& change : found.value().changes) {
            recovered.pending[change.offset / BLOCK_SIZE] = change.old_bytes;
        }
        break;
    case outcome::other_image:
        return failure{io::quoted(image) + " is refused: its journal " + io::quoted(journal) +
                       " was written for another file (a copy of the image, or one it was restored from), so "
                       "korvix cannot tell what to put back; remove the journal if the image is as it should be"};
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
    if (identity.value().size != stamp.size || identity.value().inode != stamp.inode ||
        identity.value().device != stamp.device) {
        return changed_while_reading(image);
    }
    if (io::interruption()) return stopped();
    remove_leftovers(image);

    in_place_commit commit;
    if (backup) {
        auto method = keep_backup(image, file.fd, identity.value().size);
        if (!method) return method.error();
        commit.backup = method.value();
    }
    std::map<std::uint64_t, block> by_offset;
    for (const auto& [n, bytes] : changed) by_offset.emplace((first_block + n) * BLOCK_SIZE, bytes);

    // Just before the first write: a signal until now stops the job, and a
    // write by another program since the image was read refuses it.
    const auto last_check = [&]() -> result<done> {
        if (io::interruption()) return stopped();
        return unchanged_since(image, stamp);
    };
    image_file_medium medium(image, file.fd, last_check);
    if (held) medium.know([&](std::uint64_t offset) { return held(offset / BLOCK_SIZE - first_block); });
    if (auto written = commit_in_place(medium, identity.value(), by_offset); !written) return written.error();
    return commit;
}

}  // namespace korvix::disk_image
