#include "places/dosbox_overlay.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <system_error>

#include "io/binary_file.h"
#include "io/file_ops.h"
#include "io/paths.h"
#include "places/folder_place.h"
#include "places/layered_place.h"

namespace korvix::io {

namespace {

namespace fs = std::filesystem;

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
    });
}

// DOSBox opens an overlay file by the upper-case name DOS gives it, so on a
// host that tells case apart it never sees a `player.lst` there; on one that
// does not, it does. Such a file is refused rather than guessed at.
std::optional<failure> other_case_of(const fs::path& folder, const std::string& name) {
    std::error_code error;
    if (fs::exists(folder / path_from_utf8(name), error)) return std::nullopt;
    fs::directory_iterator entries(folder, error);
    for (std::size_t n = 0; !error && entries != fs::directory_iterator() && n < 100000; entries.increment(error), ++n) {
        const std::string entry = utf8_text(entries->path().filename());
        if (same_ignoring_case(entry, name)) {
            return failure{quoted(entries->path()) + " is in DOSBox's overlay folder under a name DOSBox does not "
                           "write there (it writes '" + name + "'); rename it to that name, or remove it"};
        }
    }
    return std::nullopt;
}

bool dosbox_deletion(place& upper, const std::string& name, const bytes* upper_file) {
    if (upper_file) return false;
    return upper.read(DOSBOX_DELETED_PREFIX + name, 0, 0).ok();
}

// The overlay folder: written as any folder, and after the renames each
// written file's deletion marker is removed. In that order a power cut
// between the two leaves the new file beside a stale marker, which DOSBox
// and korvix both pass over for the file; removing the marker first would
// let a cut show the base's stale file, which the game never saw.
class overlay_folder final : public place {
public:
    overlay_folder(fs::path folder, bool dry_run) : folder_(folder), files_(std::move(folder), dry_run, true) {}

    fs::path shown(const std::string& name) const override { return files_.shown(name); }
    result<bytes> read(const std::string& name, std::size_t min_size, std::size_t max_size) override {
        if (auto other = other_case_of(folder_, name)) return *other;
        return files_.read(name, min_size, max_size);
    }
    result<done> lock() override { return files_.lock(); }
    result<done> finish() override { return files_.finish(); }
    std::vector<std::string> notices() const override { return notices_; }
    std::vector<std::string> take_read_notices() override { return files_.take_read_notices(); }

    result<std::vector<committed_file>> commit(std::span<const staged_file> files,
                                               const commit_settings& settings) override {
        const job_files job = files;
        return std::move(commit_jobs(std::span(&job, 1), settings).front());
    }

    std::vector<commit_outcome> commit_jobs(std::span<const job_files> jobs, const commit_settings& settings) override {
        notices_.clear();
        std::vector<std::vector<fs::path>> markers(jobs.size());
        std::vector<std::optional<failure>> refused(jobs.size());
        for (std::size_t n = 0; n < jobs.size(); ++n) {
            for (const staged_file& file : jobs[n]) {
                if (!refused[n]) refused[n] = other_case_of(folder_, file.name);
                if (files_.read(DOSBOX_DELETED_PREFIX + file.name, 0, 0)) {
                    markers[n].push_back(files_.shown(DOSBOX_DELETED_PREFIX + file.name));
                }
            }
        }
        // A refused job goes into the round without its files, and comes
        // back refused.
        std::vector<job_files> going;
        for (std::size_t n = 0; n < jobs.size(); ++n) going.push_back(refused[n] ? job_files() : jobs[n]);
        std::vector<commit_outcome> outcomes = files_.commit_jobs(going, settings);
        for (std::size_t n = 0; n < jobs.size(); ++n) {
            if (refused[n]) outcomes[n] = *refused[n];
        }
        for (std::string& notice : files_.notices()) notices_.push_back(std::move(notice));
        bool removed = false;
        for (std::size_t n = 0; n < jobs.size(); ++n) {
            if (!outcomes[n]) continue;
            for (const fs::path& marker : markers[n]) {
                if (settings.dry_run) {
                    notices_.push_back("would remove DOSBox's deletion marker " + quoted(marker));
                    continue;
                }
                std::error_code error;
                fs::remove(marker, error);
                if (error) {
                    notices_.push_back("cannot remove DOSBox's deletion marker " + quoted(marker) + ": " +
                                       error.message() + "; DOSBox reads the new file all the same");
                }
                removed = removed || !error;
            }
        }
        // A marker that comes back after a power cut hides nothing, so a
        // failed flush is only told.
        if (removed) {
            if (auto flushed = flush_folder(folder_)) {
                notices_.push_back("cannot make the removal of DOSBox's deletion markers in " + quoted(folder_) +
                                   " durable: " + flushed.message());
            }
        }
        return outcomes;
    }

private:
    fs::path folder_;
    folder_place files_;
    std::vector<std::string> notices_;
};

bool is_folder(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

std::string upper_case(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The marker of the DOS folder's removal, or of a folder above it: the base
// and the overlay mirror each other from the mount's root down, so the
// marker of base/../NAME is overlay/../DBOVERLAY_RMD_NAME. Above the roots
// the two part ways, where no such marker lies.
std::optional<fs::path> removal_marker(const fs::path& base, const fs::path& overlay) {
    std::error_code error;
    fs::path b = fs::absolute(base, error).lexically_normal(), o = fs::absolute(overlay, error).lexically_normal();
    if (error) return std::nullopt;
    if (!b.has_filename()) b = b.parent_path();
    if (!o.has_filename()) o = o.parent_path();
    for (int depth = 0; depth < 64 && b.has_filename() && o.has_filename() && o.has_parent_path(); ++depth) {
        const fs::path marker = o.parent_path() / path_from_utf8(DOSBOX_REMOVED_FOLDER_PREFIX +
                                                                 upper_case(utf8_text(b.filename())));
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(marker, ignored))) return marker;
        b = b.parent_path();
        o = o.parent_path();
    }
    return std::nullopt;
}

}  // namespace

result<std::unique_ptr<place>> open_dosbox_overlay(const fs::path& base, const fs::path& overlay, bool dry_run) {
    if (auto marker = removal_marker(base, overlay)) {
        return failure{quoted(base) + " is a folder DOSBox marks as removed, by " + quoted(*marker) +
                       ": the game sees no such folder; remove the marker if the folder is to come back"};
    }
    upper_layer upper;
    upper.shown = overlay;
    std::string notice;
    if (is_folder(overlay)) {
        upper.existing = std::make_unique<overlay_folder>(overlay, dry_run);
        notice = "reading " + quoted(base) + " through its DOSBox overlay folder " + quoted(overlay);
    } else {
        upper.to_make = upper_to_make{overlay, "", "the overlay folder"};
    }
    // DOSBox shows a folder that only its overlay holds, but a DOS folder
    // that is not there is more often mistyped: told, as the files read
    // then come from the overlay folder alone.
    if (!is_folder(base)) {
        if (!upper.existing) {
            return failure{"neither the DOS folder " + quoted(base) + " nor its DOSBox overlay folder " +
                           quoted(overlay) + " exists"};
        }
        notice = "the DOS folder " + quoted(base) + " does not exist: reading its DOSBox overlay folder " +
                 quoted(overlay) + " alone";
    }
    return std::unique_ptr<place>(std::make_unique<layered_place>(std::make_unique<folder_place>(base, dry_run),
                                                                  std::move(upper), dosbox_deletion, notice));
}

}  // namespace korvix::io
