#include "io/binary_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "io/paths.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace korvix::io {

namespace {

#ifdef _WIN32
int open_exclusive(const std::filesystem::path& path) {
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long write_some(int fd, const std::uint8_t* data, std::size_t count) {
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
}
int flush_to_disk(int fd) { return ::_commit(fd); }
int close_file(int fd) { return ::_close(fd); }
int process_id() { return ::_getpid(); }
int check_writable(const std::filesystem::path& dir) { return ::_waccess(dir.c_str(), 2); }
// Replaces the target in one step, as rename does on POSIX systems.
std::error_code move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}
#else
int open_exclusive(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
long write_some(int fd, const std::uint8_t* data, std::size_t count) {
    return ::write(fd, data, count);
}
int flush_to_disk(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }
int process_id() { return ::getpid(); }
int check_writable(const std::filesystem::path& dir) { return ::access(dir.c_str(), W_OK); }
std::error_code move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return error;
}
#endif

failure system_failure(const char* what, const std::filesystem::path& path, std::error_code error) {
    return {std::string(what) + " " + quoted(path) + ": " + error.message(),
            error == std::errc::no_such_file_or_directory};
}

failure system_failure(const char* what, const std::filesystem::path& path, int error_number) {
    return system_failure(what, path, std::error_code(error_number, std::generic_category()));
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
    return ::_wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// Writes everything, or fails with errno set.
bool write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
        long n = write_some(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// A name nobody else uses in the target's directory, hidden and marked as ours.
std::filesystem::path temporary_name(const std::filesystem::path& target, unsigned attempt) {
    static unsigned counter = 0;
    std::filesystem::path file_name = ".";
    file_name += target.filename();
    file_name += ".korvix-" + std::to_string(process_id()) + "-" + std::to_string(counter++) + "-" +
                 std::to_string(attempt);
    std::filesystem::path name = target;
    name.replace_filename(file_name);
    return name;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool name_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// A folder where a file should be: opening it would fail differently on each
// system, so it is caught first and told the same way everywhere.
bool is_folder(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

const std::error_code IS_A_DIRECTORY = std::make_error_code(std::errc::is_a_directory);

}  // namespace

std::string quoted(const std::filesystem::path& path) { return "'" + utf8_text(path) + "'"; }

result<std::filesystem::path> resolve_name(const std::filesystem::path& path) {
    if (name_exists(path)) return path;
    const std::string wanted = utf8_text(path.filename());
    std::vector<std::string> matches;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder_of(path), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = utf8_text(entry->path().filename());
        if (same_ignoring_case(name, wanted)) matches.push_back(name);
    }
    if (matches.empty()) return path;
    if (matches.size() == 1) {
        std::filesystem::path found = path;
        found.replace_filename(path_from_utf8(matches[0]));
        return found;
    }
    std::sort(matches.begin(), matches.end());
    std::string names;
    for (const std::string& name : matches) names += (names.empty() ? "" : ", ") + quoted(path_from_utf8(name));
    return failure{"several files match " + quoted(path) + " ignoring case: " + names};
}

std::filesystem::path backup_name(const std::filesystem::path& path) {
    std::filesystem::path backup = path;
    backup += "~";
    return backup;
}

result<bytes> read_file(const std::filesystem::path& name, std::size_t min_size, std::size_t max_size) {
    auto resolved = resolve_name(name);
    if (!resolved) return resolved.error();
    const std::filesystem::path& path = resolved.value();
    if (is_folder(path)) return system_failure("cannot read", path, IS_A_DIRECTORY);
    std::FILE* file = open_for_reading(path);
    if (!file) return system_failure("cannot open", path, errno);

    constexpr std::size_t CHUNK = 64 * 1024;
    bytes data;
    while (data.size() < max_size) {
        std::size_t want = std::min(CHUNK, max_size - data.size());
        std::size_t had = data.size();
        data.resize(had + want);
        std::size_t got = std::fread(data.data() + had, 1, want, file);
        data.resize(had + got);
        if (got < want) {
            if (std::ferror(file)) {
                int error_number = errno;
                std::fclose(file);
                return system_failure("cannot read", path, error_number);
            }
            break;
        }
    }
    std::fclose(file);

    if (data.size() < min_size) {
        return failure{quoted(path) + " is too short: " + std::to_string(data.size()) +
                       " bytes, at least " + std::to_string(min_size) + " needed"};
    }
    return data;
}

namespace {

// The name an output goes by, and no folder standing in its place.
result<std::filesystem::path> output_name(const std::filesystem::path& name) {
    auto resolved = resolve_name(name);
    if (resolved && is_folder(resolved.value())) {
        return system_failure("cannot replace", resolved.value(), IS_A_DIRECTORY);
    }
    return resolved;
}

}  // namespace

result<replace_preview> preview_replace(const std::filesystem::path& name) {
    auto resolved = output_name(name);
    if (!resolved) return resolved.error();
    const std::filesystem::path& path = resolved.value();
    if (check_writable(folder_of(path)) != 0) return system_failure("cannot create", path, errno);
    std::error_code ignored;
    return replace_preview{path, std::filesystem::is_regular_file(path, ignored)};
}

result<std::filesystem::path> replace_file(const std::filesystem::path& name, std::span<const std::uint8_t> data,
                                           write_options options) {
    auto resolved = output_name(name);
    if (!resolved) return resolved.error();
    const std::filesystem::path& path = resolved.value();
    std::filesystem::path temporary, backup_temporary;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporary_name(path, attempt);
        fd = open_exclusive(temporary);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return system_failure("cannot create", path, errno);

    auto abandon = [&](const char* what, std::error_code error) {
        if (fd >= 0) close_file(fd);
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        if (!backup_temporary.empty()) std::filesystem::remove(backup_temporary, ignored);
        return system_failure(what, path, error);
    };
    auto errno_code = [] { return std::error_code(errno, std::generic_category()); };

    if (!write_all(fd, data)) return abandon("cannot write", errno_code());

    std::error_code error;
    auto old_file = std::filesystem::status(path, error);
    if (!error && std::filesystem::is_regular_file(old_file)) {
        std::filesystem::permissions(temporary, old_file.permissions(),
                                     std::filesystem::perm_options::replace, error);
        if (error) return abandon("cannot set the permissions of", error);
    }

    if (flush_to_disk(fd) != 0) return abandon("cannot write", errno_code());
    int closed = close_file(fd);
    fd = -1;
    if (closed != 0) return abandon("cannot write", errno_code());

    // The backup is a copy, not a link: the folders of emulators and of DOS
    // disks often lie on file systems without links.
    if (options.backup && std::filesystem::is_regular_file(old_file)) {
        backup_temporary = temporary_name(backup_name(path), 0);
        std::filesystem::copy_file(path, backup_temporary, error);
        if (!error) error = move_over(backup_temporary, backup_name(path));
        if (error) return abandon("cannot back up", error);
        backup_temporary.clear();
    }

    error = move_over(temporary, path);
    if (error) return abandon("cannot replace", error);
    return path;
}

}  // namespace korvix::io
