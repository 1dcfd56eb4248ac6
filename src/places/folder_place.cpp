#include "places/folder_place.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "io/file_ops.h"
#include "io/interruption.h"
#include "io/paths.h"

#ifndef _WIN32
#include <unistd.h>
#endif
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#include <sys/file.h>
#endif
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <atomic>
#include <thread>
#endif

namespace korvix::io {

namespace fs = std::filesystem;

namespace {

// Whether a descriptor holds a regular file, told the same way on every system.
#ifdef _WIN32
using file_status = struct _stat64;
int status_of(int fd, file_status& status) { return ::_fstat64(fd, &status); }
bool is_regular(const file_status& status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }
#else
using file_status = struct stat;
int status_of(int fd, file_status& status) { return ::fstat(fd, &status); }
bool is_regular(const file_status& status) { return S_ISREG(status.st_mode); }
#endif

const std::error_code IS_A_DIRECTORY = std::make_error_code(std::errc::is_a_directory);

bool is_folder(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

// Reads up to max_size bytes. What the file system claims, up to 16 MiB, is
// read into a buffer of just that size, and only bytes that turn out to be
// there past it grow the buffer, chunk by chunk: a file that holds what it
// claims is read without a copy, and a false claim costs no more than 16 MiB.
result<bytes> read_up_to(int fd, const fs::path& path, std::uint64_t size_hint, std::size_t max_size) {
    constexpr std::size_t CHUNK = 256 * 1024;
    bytes data(static_cast<std::size_t>(std::min<std::uint64_t>({size_hint, max_size, 16u << 20})));
    std::size_t had = 0;
    while (had < data.size()) {
        const long got = read_some(fd, data.data() + had, data.size() - had);
        if (got < 0) return system_failure("cannot read", path, last_error());
        if (got == 0) break;
        had += static_cast<std::size_t>(got);
    }
    if (had < data.size() || had == max_size) {
        data.resize(had);
        return data;
    }
    // The file holds at least what it claims: one byte more says whether it
    // holds more.
    std::uint8_t next = 0;
    const long more = read_some(fd, &next, 1);
    if (more < 0) return system_failure("cannot read", path, last_error());
    if (more == 0) return data;
    data.push_back(next);
    while (data.size() < max_size) {
        had = data.size();
        const std::size_t want = std::min(CHUNK, max_size - had);
        data.resize(had + want);
        const long got = read_some(fd, data.data() + had, want);
        if (got < 0) return system_failure("cannot read", path, last_error());
        data.resize(had + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    return data;
}

// ---- Temporary files ----

// Flushes each file to the disk, its error beside it. On Linux the writeback
// of every file starts first, and then up to 16 threads wait for the files
// at once, so that the file system joins their journal commits and the disk
// its cache flushes, where one fsync after another pays for both once a
// file. Measured by bench/flush_choices.cpp on ext4: for the 113 files of a
// level set about half the time of one fsync after another, near one syncfs
// (which would also write out every other program's unwritten data); for a
// few files all the ways cost about the same.
void flush_files(const std::vector<int>& fds, std::vector<std::error_code>& errors) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    constexpr std::size_t THREADS = 16;
    // A failure to start writeback is told by the flush that follows.
    for (int fd : fds) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    std::atomic<std::size_t> next{0};
    const auto flush_some = [&] {
        for (std::size_t i; (i = next++) < fds.size();) {
            if (::fdatasync(fds[i]) != 0) errors[i] = last_error();
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < std::min(THREADS, fds.size()); ++t) {
        // Without a thread to spare, this one flushes the rest.
        try {
            helpers.emplace_back(flush_some);
        } catch (const std::system_error&) {
            break;
        }
    }
    flush_some();
    for (std::thread& helper : helpers) helper.join();
#else
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (flush_to_disk(fds[i]) != 0) errors[i] = last_error();
    }
#endif
}

// A file being written beside its target; removed unless it was renamed.
struct temporary {
    fs::path name;
    int fd = -1;
    fs::path target;   // what a failure names
    std::string what;  // how a failure begins: "cannot write", "cannot keep the old file as"
};

class temporaries {
public:
    temporaries() = default;
    temporaries(const temporaries&) = delete;
    temporaries& operator=(const temporaries&) = delete;
    ~temporaries() {
        for (temporary& file : files_) {
            if (file.fd >= 0) close_file(file.fd);
            std::error_code ignored;
            if (!file.name.empty()) fs::remove(file.name, ignored);
        }
    }

    // A new temporary file beside the file it will replace, open for
    // writing; `what` begins every failure that concerns it, which names the
    // target as the user named it.
    result<std::size_t> create(const fs::path& beside, const fs::path& target, const std::string& what) {
        auto created = create_temporary(beside, what);
        if (!created) return created.error();
        files_.push_back({created.value().name, created.value().fd, target, what});
        return files_.size() - 1;
    }

    temporary& operator[](std::size_t i) { return files_[i]; }

    // Makes every file durable and closes it; the first failure is told.
    // Only korvix's own files are flushed: a flush of the whole file system
    // (syncfs) would wait for every other program's unwritten data too.
    result<done> flush_all() {
        std::vector<std::error_code> errors(files_.size());
        std::vector<int> fds;
        for (const temporary& file : files_) fds.push_back(file.fd);
        flush_files(fds, errors);
        std::optional<failure> first;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            temporary& file = files_[i];
            if (close_file(file.fd) != 0 && !errors[i]) errors[i] = last_error();
            file.fd = -1;
            if (errors[i] && !first) first = system_failure(file.what, file.target, errors[i]);
        }
        if (first) return *first;
        return done{};
    }

    // The file now goes by its target's name.
    void renamed(std::size_t i) { files_[i].name.clear(); }

private:
    std::vector<temporary> files_;
};

// ---- One file of a commit, once checked ----

struct checked_file {
    const staged_file* file = nullptr;
    fs::path target;   // the name it goes by in the folder, found by the case rule
    fs::path written;  // the file replaced: the target, or the file a linked target leads to
    bool replaces = false;
    fs::perms mode = fs::perms::none;
    fs::path backup;  // where the old file is kept; empty for none
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    uid_t owner = 0;
    gid_t group = 0;
#endif
    std::size_t temporary = 0, backup_temporary = 0;
};

fs::path folder_or_dot(const fs::path& folder) { return folder.empty() ? fs::path(".") : folder; }

// A rename that replaces a file in a folder with the sticky bit (as /tmp
// has) is refused unless the file or the folder is this user's; root may
// always. Told before anything is written, since the rename loop would
// otherwise stop half way. The file need not exist.
std::optional<failure> kept_by_sticky_bit([[maybe_unused]] const fs::path& file,
                                          [[maybe_unused]] const std::string& refusal) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    struct stat folder {}, owned {};
    if (::stat(folder_of(file).c_str(), &folder) != 0 || !(folder.st_mode & S_ISVTX)) return std::nullopt;
    if (::lstat(file.c_str(), &owned) != 0) return std::nullopt;
    const uid_t self = ::geteuid();
    if (self == 0 || owned.st_uid == self || folder.st_uid == self) return std::nullopt;
    return failure{refusal + ": it belongs to another user, in a folder with the sticky bit"};
#else
    return std::nullopt;
#endif
}

// Whether a new file may be made in the folder a linked target leads to;
// the place's own folder is checked once for the whole commit.
result<done> check_folder_of(const fs::path& written, const fs::path& shown) {
    const fs::path folder = folder_of(written);
    if (!is_folder(folder)) return system_failure("cannot replace", shown, std::make_error_code(std::errc::not_a_directory));
    if (check_writable(folder) != 0) return system_failure("cannot replace", shown, last_error());
    return done{};
}

// Everything that can be known about one output before a byte is written.
result<checked_file> check_output(const fs::path& folder, const staged_file& file, bool backup) {
    auto resolved = resolve_name(folder / path_from_utf8(file.name));
    if (!resolved) return resolved.error();
    checked_file checked;
    checked.file = &file;
    checked.target = resolved.value();
    auto written = final_target(checked.target, "cannot replace");
    if (!written) return written.error();
    checked.written = written.value();
    if (checked.written != checked.target) {
        if (auto writable = check_folder_of(checked.written, checked.target); !writable) return writable.error();
    }

    std::error_code error;
    const fs::file_status old = fs::status(checked.written, error);
    if (fs::is_directory(old)) return system_failure("cannot replace", checked.target, IS_A_DIRECTORY);
    if (fs::exists(old)) {
        if (!fs::is_regular_file(old)) return failure{"cannot replace " + quoted(checked.target) + ": it is not a regular file"};
        // A user who write-protects a save means it, as Windows holds; a
        // rename over the file would succeed on POSIX systems all the same.
        // A file nobody may write is read-only for root too.
        constexpr fs::perms ANY_WRITE = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        const bool no_write_bit = (old.permissions() & ANY_WRITE) == fs::perms::none;
        if (no_write_bit) return failure{"cannot replace " + quoted(checked.target) + ": the file is read-only"};
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
        struct stat owner_of {};
        if (::stat(checked.written.c_str(), &owner_of) == 0) {
            checked.owner = owner_of.st_uid;
            checked.group = owner_of.st_gid;
        }
        // The owner's write bit settles it for the owner; anyone else asks.
        const bool writable_by_owner = checked.owner == ::geteuid() && (owner_of.st_mode & S_IWUSR);
#else
        const bool writable_by_owner = false;
#endif
        if (!writable_by_owner && check_writable(checked.written) != 0) {
            if (errno == EACCES || errno == EPERM) {
                return failure{"cannot replace " + quoted(checked.target) + ": the file is read-only"};
            }
            return system_failure("cannot replace", checked.target, last_error());
        }
        if (auto kept = kept_by_sticky_bit(checked.written, "cannot replace " + quoted(checked.target))) return *kept;
        checked.replaces = true;
        checked.mode = old.permissions();
        if (backup) {
            checked.backup = backup_name(checked.written);
            if (is_folder(checked.backup)) {
                return failure{"cannot keep the old file as " + quoted(checked.backup) + ": " + IS_A_DIRECTORY.message()};
            }
            if (auto kept = kept_by_sticky_bit(checked.backup, "cannot keep the old file as " + quoted(checked.backup))) {
                return *kept;
            }
        }
    }
    return checked;
}

// The temporary file is made private while it is written; a new file then
// gets the mode any program's new file gets, as the user's umask has it.
std::error_code give_new_file_mode([[maybe_unused]] int fd) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return last_error();
#endif
    return {};
}

// The old file's permission bits and, where korvix may set them, its owner
// and group, so that the game's user can still save.
std::error_code keep_attributes(int fd, const fs::path& name, const checked_file& old) {
    std::error_code error;
    fs::permissions(name, old.mode, fs::perm_options::replace, error);
    if (error) return error;
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    if (old.owner != ::geteuid() || old.group != ::getegid()) {
        if (::fchown(fd, old.owner, old.group) != 0 && errno != EPERM) return last_error();
    }
#else
    (void)fd;
#endif
    return {};
}

// Copies the old file into a temporary file, chunk by chunk: the backup is a
// copy, not a link, since the folders of emulators and of DOS disks often
// lie on file systems without links.
std::error_code copy_into(const fs::path& from, int to) {
    const int fd = open_input(from);
    if (fd < 0) return last_error();
    std::vector<std::uint8_t> chunk(256 * 1024);
    std::error_code error;
    for (;;) {
        const long got = read_some(fd, chunk.data(), chunk.size());
        if (got < 0) error = last_error();
        if (got <= 0) break;
        if (!write_all(to, std::span(chunk.data(), static_cast<std::size_t>(got)))) {
            error = last_error();
            break;
        }
    }
    close_file(fd);
    return error;
}

std::string list_of(const std::vector<fs::path>& names) {
    if (names.empty()) return "none";
    std::string text;
    for (const fs::path& name : names) text += (text.empty() ? "" : ", ") + quoted(name);
    return text;
}

// Removes what killed runs left beside the targets. Only names that
// temporary_name makes are touched, and only while this run holds the lock,
// so no other run's file is taken.
void remove_leftovers(const std::vector<checked_file>& outputs) {
    std::map<fs::path, std::vector<std::string>> targets_by_folder;
    for (const checked_file& output : outputs) {
        targets_by_folder[folder_of(output.written)].push_back(utf8_text(output.written.filename()));
    }
    std::error_code error;
    std::vector<fs::path> leftovers;
    for (const auto& [folder, targets] : targets_by_folder) {
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = utf8_text(entry->path().filename());
            if (name.find(TEMPORARY_MARK) == std::string::npos) continue;
            for (const std::string& target : targets) {
                if (is_temporary_of(name, target) || is_temporary_of(name, target + "~")) {
                    leftovers.push_back(entry->path());
                    break;
                }
            }
        }
    }
    for (const fs::path& leftover : leftovers) fs::remove(leftover, error);
}

// The locks this process holds, by folder, so that a folder named twice in
// one run ('amiga' and './amiga') is locked once: a second flock on another
// descriptor would be refused as if another run held it.
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
std::map<std::pair<dev_t, ino_t>, int>& held_locks() {
    static std::map<std::pair<dev_t, ino_t>, int> locks;
    return locks;
}
#endif

// Locks the folder for this run, once a process: the descriptor that holds
// the lock, or -1 where there is none to take.
result<int> lock_folder([[maybe_unused]] const fs::path& folder, [[maybe_unused]] const fs::path& guarded) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    // A folder that can't be opened holds nothing to protect; the commit's
    // checks say why it can't be written.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return -1;
    }
    const auto key = std::pair(status.st_dev, status.st_ino);
    if (auto held = held_locks().find(key); held != held_locks().end()) {
        ::close(fd);
        return held->second;
    }
    // The folder itself carries the lock: no lock file is left among the
    // user's files, and a killed run's lock goes with its process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error_number = errno;
        ::close(fd);
        if (error_number == EWOULDBLOCK) {
            return failure{quoted(guarded) + " is being written by another korvix run"};
        }
        // A file system without locks (some network shares) still lets the
        // run write, as before locks existed.
        return -1;
    }
    held_locks()[key] = fd;
    return fd;
#else
    return -1;
#endif
}

}  // namespace

folder_place::folder_place(fs::path folder) : folder_(std::move(folder)) {}

folder_place::~folder_place() {
    // The lock is the process's until it ends: a later job of the run may
    // write here again, and the kernel releases it on exit.
}

fs::path folder_place::shown(const std::string& name) const {
    const fs::path composed = folder_ / path_from_utf8(name);
    auto resolved = resolve_name(composed);
    return resolved ? resolved.value() : composed;
}

result<bytes> folder_place::read(const std::string& name, std::size_t min_size, std::size_t max_size) {
    // The exact name is tried first, as it always wins; the folder is listed
    // only when it is missing.
    fs::path path = folder_ / path_from_utf8(name);
    int fd = open_input(path);
    if (fd < 0 && errno == ENOENT) {
        auto resolved = resolve_name(path);
        if (!resolved) return resolved.error();
        if (resolved.value() != path) {
            path = resolved.value();
            fd = open_input(path);
        }
    }
    // Told the same way on every system, where opening a folder fails
    // differently on each.
    if (fd < 0 && is_folder(path)) return system_failure("cannot read", path, IS_A_DIRECTORY);
    if (fd < 0) return system_failure("cannot open", path, last_error());

    file_status status{};
    std::optional<failure> refused;
    if (status_of(fd, status) != 0) refused = system_failure("cannot read", path, last_error());
#ifndef _WIN32
    else if (S_ISDIR(status.st_mode)) refused = system_failure("cannot read", path, IS_A_DIRECTORY);
#endif
    else if (!is_regular(status)) refused = failure{quoted(path) + " is not a regular file"};
    if (refused) {
        close_file(fd);
        return *refused;
    }
    auto data = read_up_to(fd, path, static_cast<std::uint64_t>(status.st_size), max_size);
    close_file(fd);
    if (data && data.value().size() < min_size) return too_short(path, data.value().size(), min_size);
    return data;
}

result<done> folder_place::lock() { return lock_for(folder_or_dot(folder_)); }

result<done> folder_place::lock_for(const fs::path& guarded) {
    if (lock_fd_ >= 0) return done{};
    auto locked = lock_folder(folder_or_dot(folder_), guarded);
    if (!locked) return locked.error();
    lock_fd_ = locked.value();
    return done{};
}

result<std::vector<committed_file>> folder_place::commit(std::span<const staged_file> files,
                                                         const commit_settings& settings) {
    if (files.empty()) return std::vector<committed_file>{};
    const fs::path first = folder_ / path_from_utf8(files[0].name);
    {
        std::error_code error;
        const fs::file_status folder = fs::status(folder_or_dot(folder_), error);
        if (!fs::exists(folder)) return system_failure("cannot create", first, std::make_error_code(std::errc::no_such_file_or_directory));
        if (!fs::is_directory(folder)) return system_failure("cannot create", first, std::make_error_code(std::errc::not_a_directory));
        if (check_writable(folder_or_dot(folder_)) != 0) return system_failure("cannot create", first, last_error());
    }

    std::vector<checked_file> outputs;
    for (const staged_file& file : files) {
        auto checked = check_output(folder_, file, settings.backup);
        if (!checked) return checked.error();
        // The backup keeps the file as it was before the run: a later job
        // of the run that replaces it again leaves the backup alone.
        if (written_.count(checked.value().written)) checked.value().backup.clear();
        outputs.push_back(std::move(checked.value()));
    }
    std::vector<committed_file> report;
    for (const checked_file& output : outputs) {
        report.push_back({output.target, output.replaces, output.file->data.size(),
                          output.backup.empty() ? std::nullopt : std::optional(output.backup)});
    }
    const auto note_written = [&] {
        for (const checked_file& output : outputs) written_.insert(output.written);
    };
    if (settings.dry_run) {
        note_written();
        return report;
    }

    // A linked target's folder is written too, and is held as this one is.
    for (const checked_file& output : outputs) {
        const fs::path folder = folder_of(output.written);
        if (auto locked = lock_folder(folder, folder); !locked) return locked.error();
    }
    remove_leftovers(outputs);

    // Every temporary file is written before any is made durable, and all
    // are durable before the first rename.
    temporaries staged;
    const auto stopped = [] {
        failure why{"interrupted"};
        why.interrupted = true;
        return why;
    };
    for (checked_file& output : outputs) {
        auto created = staged.create(output.written, output.target, "cannot write");
        if (!created) return created.error();
        output.temporary = created.value();
        temporary& file = staged[output.temporary];
        if (!write_all(file.fd, output.file->data)) return system_failure("cannot write", output.target, last_error());
        if (output.replaces) {
            if (auto error = keep_attributes(file.fd, file.name, output)) {
                return system_failure("cannot set the permissions of", output.target, error);
            }
        } else if (auto error = give_new_file_mode(file.fd)) {
            return system_failure("cannot set the permissions of", output.target, error);
        }
        if (!output.backup.empty()) {
            auto backup = staged.create(output.backup, output.backup, "cannot keep the old file as");
            if (!backup) return backup.error();
            output.backup_temporary = backup.value();
            temporary& copy = staged[output.backup_temporary];
            std::error_code error = copy_into(output.written, copy.fd);
            if (!error) error = keep_attributes(copy.fd, copy.name, output);
            if (error) return system_failure(copy.what, output.backup, error);
        }
        if (interruption()) return stopped();
    }
    // One flush per file, all after the writes: the disk has every file's
    // data before it is asked to wait for any.
    if (auto flushed = staged.flush_all(); !flushed) return flushed.error();
    if (interruption()) return stopped();

    // From here on nothing stops the loop: a signal waits until every target
    // is replaced, so the job is all new, never half.
    std::vector<fs::path> renamed;
    note_written();
    for (const checked_file& output : outputs) renamed_into_.insert(folder_of(output.written));
    for (std::size_t n = 0; n < outputs.size(); ++n) {
        checked_file& output = outputs[n];
        std::error_code error;
        if (!output.backup.empty()) {
            error = move_over(staged[output.backup_temporary].name, output.backup);
            if (!error) staged.renamed(output.backup_temporary);
        }
        if (!error) error = move_over(staged[output.temporary].name, output.written);
        if (error) {
            std::vector<fs::path> old;
            for (std::size_t k = n; k < outputs.size(); ++k) old.push_back(outputs[k].target);
            return failure{"cannot replace " + quoted(output.target) + ": " + error.message() + " (new: " +
                           list_of(renamed) + "; still old: " + list_of(old) + ")"};
        }
        staged.renamed(output.temporary);
        renamed.push_back(output.target);
    }
    return report;
}

result<done> folder_place::finish() {
    std::optional<failure> first;
    for (const fs::path& folder : renamed_into_) {
        if (auto error = flush_folder(folder); error && !first) {
            first = failure{"cannot make the new files of " + quoted(folder) + " durable: " + error.message() +
                            " (the files are replaced)"};
        }
    }
    renamed_into_.clear();
    if (first) return *first;
    return done{};
}

}  // namespace korvix::io
