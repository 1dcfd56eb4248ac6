/*
 * Finds, reads and replaces single files by path, and words the messages about them. Reading and
 * replacing split the path into folder and file name and leave the work to a folder_place, while
 * resolve_name searches the folder itself for a name differing only in case.
 */
#include "io/binary_file.h"

#include <algorithm>
#include <system_error>

#include "io/file_ops.h"
#include "places/folder_place.h"
#include "io/paths.h"
#include "io/shown_text.h"

namespace korvix::io {

namespace {

// Changes only A to Z, whatever the locale, so the bytes of a UTF-8 character beyond ASCII must
// match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Looks at the entry without following links, so a link to nothing still counts as existing. An
// error counts as absent.
bool name_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

}  // namespace

std::string quoted(const std::filesystem::path& path) { return "'" + escaped(utf8_text(path)) + "'"; }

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
    // A folder that cannot be opened also ends here, with the path unchanged.
    if (matches.empty()) return path;
    if (matches.size() == 1) {
        std::filesystem::path found = path;
        found.replace_filename(path_from_utf8(matches[0]));
        return found;
    }
    // Directory order is unspecified; sorting keeps the message the same from run to run.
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

std::string byte_count(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

failure too_short(const std::filesystem::path& path, std::uint64_t size, std::uint64_t needed) {
    return {quoted(path) + " is too short: " + byte_count(size) + ", at least " + std::to_string(needed) + " needed"};
}

result<bytes> read_file(const std::filesystem::path& path, std::size_t min_size, std::size_t max_size) {
    folder_place folder(path.parent_path());
    return folder.read(utf8_text(path.filename()), min_size, max_size);
}

// The data is copied into a staged file and committed as a set of one. Success needs finish as
// well as commit, and an error from either is returned in place of the name.
result<std::filesystem::path> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    folder_place folder(path.parent_path());
    const staged_file file{utf8_text(path.filename()), bytes(data.begin(), data.end())};
    auto written = folder.commit(std::span(&file, 1), {});
    if (!written) return written.error();
    if (auto finished = folder.finish(); !finished) return finished.error();
    return written.value().front().shown;
}

}  // namespace korvix::io
