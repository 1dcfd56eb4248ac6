#include "places/folder_place.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "io/file_ops.h"
#include "io/interruption.h"
#include "io/paths.h"
#include "places/folder_commit.h"

#ifndef _WIN32
#include <unistd.h>
#endif
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#include <sys/file.h>
#include <sys/statvfs.h>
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

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
// Asked once a run, not once for each of a level set's 113 files.
uid_t self_user() {
    static const uid_t self = ::geteuid();
    return self;
}
gid_t self_group() {
    static const gid_t self = ::getegid();
    return self;
}
mode_t run_umask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}
#endif

// A whole file, up to what a backup may hold: a floppy image, or a level
// list of up to 16 MiB.
result<bytes> read_whole(const fs::path& path) {
    const int fd = open_input(path);
    if (fd < 0) return system_failure("cannot read", path, last_error());
    file_status status{};
    const std::uint64_t size = status_of(fd, status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    auto data = read_up_to(fd, path, size, 64u << 20);
    close_file(fd);
    return data;
}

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
    std::uint64_t old_size = 0;
};

fs::path folder_or_dot(const fs::path& folder) { return folder.empty() ? fs::path(".") : folder; }

// A rename that replaces a file in a folder with the sticky bit (as /tmp
// has) is refused unless the file or the folder is this user's; root may
// always. Told before anything is written, since the rename loop would
// otherwise stop half way. The file need not exist.
// Whether each folder of a commit has the sticky bit, and its owner: asked
// once a commit, not once for each of a level set's 113 files.
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
using sticky_folders = std::map<fs::path, std::pair<bool, uid_t>>;
#else
struct sticky_folders {};
#endif

std::optional<failure> kept_by_sticky_bit([[maybe_unused]] const fs::path& file,
                                          [[maybe_unused]] const std::string& refusal,
                                          [[maybe_unused]] sticky_folders& sticky_folders) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    const fs::path folder_path = folder_of(file);
    auto known = sticky_folders.find(folder_path);
    if (known == sticky_folders.end()) {
        struct stat folder {};
        const bool sticky = ::stat(folder_path.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX);
        known = sticky_folders.emplace(folder_path, std::pair(sticky, folder.st_uid)).first;
    }
    if (!known->second.first) return std::nullopt;
    struct stat owned {};
    if (::lstat(file.c_str(), &owned) != 0) return std::nullopt;
    const uid_t self = self_user();
    if (self == 0 || owned.st_uid == self || known->second.second == self) return std::nullopt;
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
result<checked_file> check_output(const fs::path& folder, const staged_file& file, bool backup,
                                  sticky_folders& sticky) {
    checked_file checked;
    checked.file = &file;
    const fs::path named = folder / path_from_utf8(file.name);
    // A plain file under its exact name, as most targets are, is told by one
    // lstat; anything else goes the long way.
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    struct stat plain_status {};
    const bool plain = ::lstat(named.c_str(), &plain_status) == 0 && S_ISREG(plain_status.st_mode);
#else
    const bool plain = false;
#endif
    if (plain) {
        checked.target = checked.written = named;
    } else {
        auto resolved = resolve_name(named);
        if (!resolved) return resolved.error();
        checked.target = resolved.value();
        auto written = final_target(checked.target, "cannot replace");
        if (!written) return written.error();
        checked.written = written.value();
        if (checked.written != checked.target) {
            if (auto writable = check_folder_of(checked.written, checked.target); !writable) return writable.error();
        }
    }

    std::error_code error;
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    const fs::file_status old =
        plain ? fs::file_status(fs::file_type::regular, static_cast<fs::perms>(plain_status.st_mode & 07777))
              : fs::status(checked.written, error);
#else
    const fs::file_status old = fs::status(checked.written, error);
#endif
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
        struct stat owner_of = plain_status;
        if (plain || ::stat(checked.written.c_str(), &owner_of) == 0) {
            checked.owner = owner_of.st_uid;
            checked.group = owner_of.st_gid;
            checked.old_size = static_cast<std::uint64_t>(owner_of.st_size);
        }
        // The owner's write bit settles it for the owner; anyone else asks.
        const bool writable_by_owner = checked.owner == self_user() && (owner_of.st_mode & S_IWUSR);
#else
        const bool writable_by_owner = false;
#endif
        if (!writable_by_owner && check_writable(checked.written) != 0) {
            if (errno == EACCES || errno == EPERM) {
                return failure{"cannot replace " + quoted(checked.target) + ": the file is read-only"};
            }
            return system_failure("cannot replace", checked.target, last_error());
        }
        if (auto kept = kept_by_sticky_bit(checked.written, "cannot replace " + quoted(checked.target), sticky)) {
            return *kept;
        }
        checked.replaces = true;
        checked.mode = old.permissions();
        if (backup) {
            checked.backup = backup_name(checked.written);
            if (is_folder(checked.backup)) {
                return failure{"cannot keep the old file as " + quoted(checked.backup) + ": " + IS_A_DIRECTORY.message()};
            }
            if (auto kept = kept_by_sticky_bit(checked.backup, "cannot keep the old file as " + quoted(checked.backup),
                                               sticky)) {
                return *kept;
            }
        }
    }
    return checked;
}


// The mode a temporary is created with, less the umask: a new file gets the
// mode any program's new file gets, as the user's umask has it, and a
// replaced file its old permission bits, so that it seldom needs a chmod.
unsigned creation_mode(const checked_file& file) {
    return file.replaces ? static_cast<unsigned>(file.mode) & 07777u : 0666u;
}

// The old file's permission bits and, where korvix may set them (running as
// root), its owner and group, so that the game's user can still save; set
// only where the creation left them otherwise.
std::error_code keep_attributes([[maybe_unused]] int fd, [[maybe_unused]] const fs::path& name,
                                const checked_file& old) {
    if (!old.replaces) return {};
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    const mode_t wanted = static_cast<mode_t>(creation_mode(old));
    if ((wanted & ~run_umask() & 0777) != wanted && ::fchmod(fd, wanted) != 0) return last_error();
    if (old.owner != self_user() || old.group != self_group()) {
        if (::fchown(fd, old.owner, old.group) != 0 && errno != EPERM) return last_error();
    }
#else
    std::error_code error;
    fs::permissions(name, old.mode, fs::perm_options::replace, error);
    if (error) return error;
#endif
    return {};
}

// The file korvix keeps the old bytes of its target in, or its target.
const fs::path& shown_target(const checked_file& file, bool backup) { return backup ? file.backup : file.target; }

// The name the intent record gives a file: a bare name in the place's
// folder, else the whole path (a linked target's folder).
std::string record_name_of(const fs::path& folder, const fs::path& file) {
    if (folder_of(file).lexically_normal() == folder.lexically_normal()) return utf8_text(file.filename());
    return utf8_text(fs::absolute(file).lexically_normal());
}

// The folder that holds the record, and the temporaries beside the
// targets, as the commit protocol sees them (see folder_commit.h).
class real_folder final : public folder_medium {
public:
    struct entry {
        const checked_file* file = nullptr;
        bool backup = false;
    };

    real_folder(fs::path folder, std::vector<entry> entries = {})
        : folder_(std::move(folder)), entries_(std::move(entries)) {
        for (const entry& e : entries_) {
            const fs::path& kept = e.backup ? e.file->backup : e.file->written;
            targets_[record_name_of(folder_, kept)] = &e;
        }
    }
    ~real_folder() override {
        for (auto& [_, file] : open_) close_file(file.fd);
    }
    real_folder(const real_folder&) = delete;
    real_folder& operator=(const real_folder&) = delete;

    fs::path path_of(const std::string& name) const {
        if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos) {
            return folder_ / path_from_utf8(name);
        }
        return path_from_utf8(name);
    }

    result<std::string> write_temporary(std::size_t index, const std::string& target,
                                        std::span<const std::uint8_t> data) override {
        const entry& e = entries_.at(index);
        const char* what = e.backup ? "cannot keep the old file as" : "cannot write";
        const fs::path& shown = shown_target(*e.file, e.backup);
        auto created = create_temporary(path_of(target), what, creation_mode(*e.file));
        if (!created) return created.error();
        const std::string name = record_name_of(folder_, created.value().name);
        open_[name] = {created.value().fd, shown, what};
        touched_.insert(folder_of(created.value().name));
        std::optional<failure> failed;
        if (!write_all(created.value().fd, data)) {
            failed = system_failure(what, shown, last_error());
        } else if (auto error = keep_attributes(created.value().fd, created.value().name, *e.file)) {
            failed = system_failure("cannot set the permissions of", shown, error);
        } else if (interruption()) {
            failed = failure{"interrupted"};
            failed->interrupted = true;
        }
        if (failed) {
            (void)remove(name);
            return *failed;
        }
        return name;
    }

    result<done> flush_files(std::span<const std::string> names) override {
        std::vector<int> fds;
        for (const std::string& name : names) fds.push_back(open_.at(name).fd);
        std::vector<std::error_code> errors(fds.size());
        flush_files_together(fds, errors);
        std::optional<failure> first;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const open_file& file = open_.at(names[i]);
            if (close_file(file.fd) != 0 && !errors[i]) errors[i] = last_error();
            if (errors[i] && !first) first = system_failure(file.what, file.shown, errors[i]);
            open_.erase(names[i]);
        }
        if (first) return *first;
        return done{};
    }

    result<done> flush_folders() override {
        std::optional<failure> first;
        for (const fs::path& folder : touched_) {
            if (auto error = flush_folder(folder); error && !first) {
                first = renamed_ ? failure{"cannot make the new files of " + quoted(folder) + " durable: " +
                                           error.message() + " (the files are replaced)"}
                                 : failure{"cannot make the new files of " + quoted(folder) + " durable: " +
                                           error.message() + "; nothing was changed"};
            }
        }
        if (first) return *first;
        return done{};
    }

    result<done> rename(const std::string& from, const std::string& to) override {
        const fs::path target = path_of(to);
        renamed_ = true;
        touched_.insert(folder_of(target));
        if (auto error = move_over(path_of(from), target)) {
            const auto known = targets_.find(to);
            if (known == targets_.end()) return system_failure("cannot replace", target, error);
            const entry& e = *known->second;
            return system_failure(e.backup ? "cannot keep the old file as" : "cannot replace",
                                  shown_target(*e.file, e.backup), error);
        }
        return done{};
    }

    result<done> remove(const std::string& name) override {
        if (auto file = open_.find(name); file != open_.end()) {
            close_file(file->second.fd);
            open_.erase(file);
        }
        std::error_code error;
        fs::remove(path_of(name), error);
        if (error) return system_failure("cannot remove", path_of(name), error);
        return done{};
    }

    result<std::optional<bytes>> read(const std::string& name, std::size_t max_size) override {
        const fs::path path = path_of(name);
        const int fd = open_input(path);
        if (fd < 0 && errno == ENOENT) return std::optional<bytes>();
        if (fd < 0) return system_failure("cannot open", path, last_error());
        file_status status{};
        const std::uint64_t size = status_of(fd, status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
        auto data = read_up_to(fd, path, size, max_size);
        close_file(fd);
        if (!data) return data.error();
        return std::optional<bytes>(std::move(data.value()));
    }

    result<done> create_record(std::span<const std::uint8_t> data) override {
        const fs::path path = folder_ / INTENT_RECORD;
        int fd = create_new_file(path);
        if (fd < 0 && errno == EEXIST) {
            // A record that recovery left is not this run's to keep: recovery
            // ran under this run's lock and found it empty of work.
            std::error_code ignored;
            fs::remove(path, ignored);
            fd = create_new_file(path);
        }
        if (fd < 0) return system_failure("cannot write", path, last_error());
        open_[INTENT_RECORD] = {fd, path, "cannot write"};
        touched_.insert(folder_);
        if (!write_all(fd, data)) return system_failure("cannot write", path, last_error());
        return done{};
    }

    std::string record_name() const override { return INTENT_RECORD; }

    void remove_leftovers() override {
        std::error_code error;
        std::vector<fs::path> leftovers;
        for (fs::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error)) {
            if (is_temporary_name(utf8_text(entry->path().filename()))) leftovers.push_back(entry->path());
        }
        for (const fs::path& leftover : leftovers) fs::remove(leftover, error);
    }

    std::string shown(const std::string& name) const override {
        const auto known = targets_.find(name);
        return quoted(known == targets_.end() ? path_of(name) : shown_target(*known->second->file, known->second->backup));
    }

    result<done> may_rename() override {
        if (!interruption()) return done{};
        failure why{"interrupted"};
        why.interrupted = true;
        return why;
    }

    // The record's name in the place's folder: hidden, and never one that
    // temporary_name makes.
    static inline const std::string INTENT_RECORD = ".korvix-intent";

private:
    struct open_file {
        int fd = -1;
        fs::path shown;
        std::string what;
    };
    fs::path folder_;
    std::vector<entry> entries_;
    std::map<std::string, const entry*> targets_;
    std::map<std::string, open_file> open_;
    std::set<fs::path> touched_;
    bool renamed_ = false;
};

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

// Whether another run holds the folder, without keeping it from the next
// real run: a dry run takes the lock shared and lets it go at once.
result<done> probe_folder([[maybe_unused]] const fs::path& folder, [[maybe_unused]] const fs::path& guarded) {
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return done{};
    struct stat status {};
    const bool held_here = ::fstat(fd, &status) == 0 && held_locks().count({status.st_dev, status.st_ino});
    const bool held_elsewhere = !held_here && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held_elsewhere) return failure{quoted(guarded) + " is being written by another korvix run"};
#endif
    return done{};
}

// The bytes a job's files take on the disk, in whole blocks, and the room
// its folders have: a dry run says what the real run would run out of.
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
class room_count {
public:
    // Adds the job's files to what the earlier jobs take; a refusal when
    // some folder's file system has no room for them all.
    std::optional<failure> add(const std::vector<checked_file>& job, const fs::path& shown_folder) {
        std::map<unsigned long, std::uint64_t> needs;
        for (const checked_file& file : job) {
            const struct statvfs& info = file_system_of(folder_of(file.written));
            if (info.f_frsize == 0) continue;
            const auto in_blocks = [&](std::uint64_t size) {
                return (size + info.f_frsize - 1) / info.f_frsize * info.f_frsize;
            };
            auto [at, fresh] = free_.try_emplace(info.f_fsid, std::uint64_t{info.f_bavail} * info.f_frsize);
            (void)at;
            (void)fresh;
            needs[info.f_fsid] += in_blocks(file.file->data.size()) + (file.backup.empty() ? 0 : in_blocks(file.old_size));
        }
        for (const auto& [device, need] : needs) {
            if (taken_[device] + need > free_[device]) {
                return failure{"no room in " + quoted(shown_folder) + " for the new files: they need " +
                               byte_count(taken_[device] + need) + ", and it has " + byte_count(free_[device]) +
                               " free"};
            }
        }
        for (const auto& [device, need] : needs) taken_[device] += need;
        return std::nullopt;
    }

private:
    // What the file system holding the folder says of its room, asked once
    // for each folder a run writes in; none known (all zeros) where it
    // cannot be asked.
    const struct statvfs& file_system_of(const fs::path& folder) {
        auto known = file_systems_.find(folder);
        if (known == file_systems_.end()) {
            struct statvfs info {};
            if (::statvfs(folder.c_str(), &info) != 0) info = {};
            known = file_systems_.emplace(folder, info).first;
        }
        return known->second;
    }

    std::map<fs::path, struct statvfs> file_systems_;
    std::map<unsigned long, std::uint64_t> free_, taken_;
};
#else
class room_count {
public:
    std::optional<failure> add(const std::vector<checked_file>&, const fs::path&) { return std::nullopt; }
};
#endif

}  // namespace

folder_place::folder_place(fs::path folder, bool dry_run, bool settles_on_read)
    : folder_(std::move(folder)), dry_run_(dry_run), settles_on_read_(settles_on_read) {}

folder_place::~folder_place() {
    // The lock is the process's until it ends: a later job of the run may
    // write here again, and the kernel releases it on exit.
}

fs::path folder_place::shown(const std::string& name) const {
    const fs::path composed = folder_ / path_from_utf8(name);
    auto resolved = resolve_name(composed);
    return resolved ? resolved.value() : composed;
}

result<done> folder_place::settle(bool only_look) {
    if (settled_) {
        if (unsettled_) return *unsettled_;
        return done{};
    }
    settled_ = true;
    const fs::path folder = folder_or_dot(folder_);
    real_folder medium(folder);
    auto looked = recover_folder(medium, true);
    if (!looked) {
        unsettled_ = looked.error();
        return *unsettled_;
    }
    using outcome = intent_recovery::outcome;
    const outcome found = looked.value().what;
    if (found == outcome::nothing || (found == outcome::stale && only_look)) return done{};
    if (found == outcome::unknown_version) {
        unsettled_ = failure{quoted(folder) + " holds the record of a run of another korvix version, which korvix " +
                             "leaves alone; nothing was written. Let that version complete it"};
        return *unsettled_;
    }
    // The record may be a live run's, in the middle of its commit.
    if (auto held = only_look ? probe_folder(folder, folder) : lock(); !held) {
        unsettled_ = held.error();
        return *unsettled_;
    }
    const std::string cut_off = quoted(folder) + (only_look ? " holds" : " held") +
                                " the record of a korvix run that was cut off ";
    if (only_look) {
        for (const intended_rename& r : looked.value().would_rename) {
            if (r.target.find('/') == std::string::npos) would_rename_[r.target] = r.temporary;
        }
        read_notices_.push_back(found == outcome::would_complete
                                    ? cut_off + "once its files were on the disk; a real run puts its " +
                                          std::to_string(looked.value().files) + " files in place first"
                                    : cut_off + "before its files were on the disk; a real run removes what it left");
        return done{};
    }
    auto recovered = recover_folder(medium, false);
    if (!recovered) {
        unsettled_ = recovered.error();
        return *unsettled_;
    }
    if (recovered.value().what == outcome::completed) {
        read_notices_.push_back(cut_off + "once its files were on the disk; its " +
                                std::to_string(recovered.value().files) + " files are now in place, as that run meant");
    } else if (recovered.value().what == outcome::discarded) {
        read_notices_.push_back(cut_off + "before its files were on the disk; what it left is removed, and its files "
                                          "are as they were before that run");
    }
    return done{};
}

result<bytes> folder_place::read(const std::string& name, std::size_t min_size, std::size_t max_size) {
    if (settles_on_read_) {
        if (auto settled = settle(dry_run_); !settled) return settled.error();
    }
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
    // A dry run reads what the real run would find once it has completed a
    // cut-off run's renames.
    if (auto pending = would_rename_.find(utf8_text(path.filename())); pending != would_rename_.end()) {
        if (fd >= 0) close_file(fd);
        fd = open_input(folder_ / path_from_utf8(pending->second));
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
    if (dry_run_) {
        if (auto probed = probe_folder(folder_or_dot(folder_), guarded); !probed) return probed;
        return settle(true);
    }
    if (lock_fd_ < 0) {
        auto locked = lock_folder(folder_or_dot(folder_), guarded);
        if (!locked) return locked.error();
        lock_fd_ = locked.value();
        if (lock_fd_ < 0) lock_fd_ = -2;  // no lock to take: taken as held
    }
    return settle(false);
}

result<std::vector<committed_file>> folder_place::commit(std::span<const staged_file> files,
                                                         const commit_settings& settings) {
    const job_files job = files;
    return std::move(commit_jobs(std::span(&job, 1), settings).front());
}

std::vector<commit_outcome> folder_place::commit_jobs(std::span<const job_files> jobs,
                                                      const commit_settings& settings) {
    std::vector<std::optional<failure>> failed(jobs.size());
    std::vector<std::vector<checked_file>> outputs(jobs.size());
    const auto outcomes = [&] {
        std::vector<commit_outcome> all;
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            if (failed[j]) {
                all.emplace_back(*failed[j]);
                continue;
            }
            std::vector<committed_file> report;
            for (const checked_file& output : outputs[j]) {
                report.push_back({output.target, output.replaces, output.file->data.size(),
                                  output.backup.empty() ? std::nullopt : std::optional(output.backup)});
                written_.insert(output.written);
            }
            all.emplace_back(std::move(report));
        }
        return all;
    };
    const auto fail_all = [&](const failure& why) {
        for (auto& f : failed) f = why;
        return outcomes();
    };
    if (auto settled = settle(settings.dry_run); !settled) return fail_all(settled.error());

    // The folder is checked once for every job; a failure names each job's
    // first file.
    const fs::path folder = folder_or_dot(folder_);
    std::error_code unwritable;
    {
        std::error_code error;
        const fs::file_status status = fs::status(folder, error);
        if (!fs::exists(status)) unwritable = std::make_error_code(std::errc::no_such_file_or_directory);
        else if (!fs::is_directory(status)) unwritable = std::make_error_code(std::errc::not_a_directory);
        else if (check_writable(folder) != 0) unwritable = last_error();
    }
    room_count room;
    sticky_folders sticky;
    std::set<fs::path> locked_folders;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].empty()) continue;
        if (unwritable) {
            failed[j] = system_failure("cannot create", folder_ / path_from_utf8(jobs[j][0].name), unwritable);
            continue;
        }
        for (const staged_file& file : jobs[j]) {
            auto checked = check_output(folder_, file, settings.backup, sticky);
            if (!checked) {
                failed[j] = checked.error();
                break;
            }
            // The backup keeps the file as it was before the run: a later job
            // of the run that replaces it again leaves the backup alone.
            if (written_.count(checked.value().written)) checked.value().backup.clear();
            outputs[j].push_back(std::move(checked.value()));
        }
        if (failed[j]) continue;
        if (settings.dry_run && settings.count_room) failed[j] = room.add(outputs[j], folder);
        // A linked target's folder is written too, and is held as this one is.
        for (const checked_file& output : outputs[j]) {
            if (failed[j] || settings.dry_run) break;
            const fs::path written_in = folder_of(output.written);
            if (!locked_folders.insert(written_in).second) continue;
            if (auto locked = lock_folder(written_in, written_in); !locked) failed[j] = locked.error();
        }
    }
    if (settings.dry_run) return outcomes();

    std::vector<checked_file> all;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (!failed[j]) all.insert(all.end(), outputs[j].begin(), outputs[j].end());
    }
    remove_leftovers(all);

    // The backups are copies of the old files, not links, since the folders
    // of emulators and of DOS disks often lie on file systems without links.
    std::map<const checked_file*, bytes> old_files;
    std::vector<planned_file> planned;
    std::vector<real_folder::entry> entries;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        for (const checked_file& output : outputs[j]) {
            if (failed[j] || output.backup.empty()) continue;
            auto old = read_whole(output.written);
            if (!old) failed[j] = failure{"cannot keep the old file as " + quoted(output.backup) + ": " + old.error().message};
            else old_files[&output] = std::move(old.value());
        }
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (failed[j]) continue;
        for (const checked_file& output : outputs[j]) {
            if (!output.backup.empty()) {
                planned.push_back({record_name_of(folder, output.backup), j, old_files.at(&output), true});
                entries.push_back({&output, true});
            }
            planned.push_back({record_name_of(folder, output.written), j, output.file->data, false});
            entries.push_back({&output, false});
        }
    }
    real_folder medium(folder, std::move(entries));
    const folder_commit done = commit_folder(medium, planned, jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (!failed[j] && done.jobs[j]) failed[j] = done.jobs[j];
    }
    return outcomes();
}

std::vector<std::string> folder_place::take_read_notices() { return std::exchange(read_notices_, {}); }

}  // namespace korvix::io
