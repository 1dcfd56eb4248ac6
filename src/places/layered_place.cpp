#include "places/layered_place.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "io/binary_file.h"
#include "io/file_ops.h"
#include "places/folder_place.h"

namespace korvix::io {

namespace {

namespace fs = std::filesystem;

// The launcher writes the first; its 3.x releases wrote the second, and it
// still takes both. A file that holds anything else, even a line break
// more, it copies over the original as the game's own file.
constexpr std::string_view FS_UAE_DELETED = "Signature: 38c7347ea2d8d1383521910279bd015f (Deleted)\n";
constexpr std::string_view FS_UAE_DELETED_BEFORE = "FILE_IS_DELETED";

}  // namespace

bool fs_uae_deletion(place&, const std::string&, const bytes* upper_file) {
    if (!upper_file) return false;
    const std::string_view text(reinterpret_cast<const char*>(upper_file->data()), upper_file->size());
    return text == FS_UAE_DELETED || text == FS_UAE_DELETED_BEFORE;
}

layered_place::layered_place(std::unique_ptr<place> base, upper_layer upper, deletion_rule deleted, std::string notice)
    : base_(std::move(base)), upper_(std::move(upper)), deleted_(std::move(deleted)) {
    if (!notice.empty()) read_notices_.push_back(std::move(notice));
}

// A file is shown where the next job would find it: the upper layer's
// once written, the base's before.
fs::path layered_place::shown(const std::string& name) const {
    return upper_.existing ? upper_.existing->shown(name) : base_->shown(name);
}

result<bytes> layered_place::read(const std::string& name, std::size_t min_size, std::size_t max_size) {
    if (upper_.existing) {
        // Read whole up to the larger of the two, so that a small deletion
        // marker is seen as one rather than refused as too short.
        auto upper = upper_.existing->read(name, 0, std::max<std::size_t>(max_size, 64));
        if (!upper && !upper.error().not_found) return upper.error();
        const bytes* found = upper ? &upper.value() : nullptr;
        if (deleted_ && deleted_(*upper_.existing, name, found)) {
            failure gone{"cannot open " + quoted(upper_.existing->shown(name)) +
                         ": the emulator marks the file as deleted"};
            gone.not_found = true;
            return gone;
        }
        if (found) {
            if (found->size() < min_size) return too_short(upper_.existing->shown(name), found->size(), min_size);
            if (found->size() > max_size) upper.value().resize(max_size);
            return upper;
        }
    }
    return base_->read(name, min_size, max_size);
}

result<done> layered_place::lock() {
    if (upper_.existing) return upper_.existing->lock();
    if (upper_.to_make) {
        // The folder that is to hold the new one carries the lock meanwhile.
        folder_place parent(upper_.to_make->folder.parent_path());
        return parent.lock_for(upper_.to_make->folder);
    }
    return done{};
}

result<std::vector<committed_file>> layered_place::commit(std::span<const staged_file> files,
                                                          const commit_settings& settings) {
    const job_files job = files;
    return std::move(commit_jobs(std::span(&job, 1), settings).front());
}

// Every job of the run goes into the upper layer in its one flush round; a
// save folder the game never made is made first, once, for all of them.
std::vector<commit_outcome> layered_place::commit_jobs(std::span<const job_files> jobs,
                                                       const commit_settings& settings) {
    notices_.clear();
    const auto every_job = [&](const failure& why) { return std::vector<commit_outcome>(jobs.size(), why); };
    const bool any_files = std::any_of(jobs.begin(), jobs.end(), [](job_files files) { return !files.empty(); });
    if (!any_files) return std::vector<commit_outcome>(jobs.size(), std::vector<committed_file>{});
    if (upper_.unwritable) return every_job(*upper_.unwritable);
    if (!upper_.existing && !upper_.to_make) {
        return every_job(upper_.refusal ? *upper_.refusal : failure{"no save folder to write into"});
    }
    if (upper_.existing) {
        auto outcomes = upper_.existing->commit_jobs(jobs, settings);
        for (std::string& notice : upper_.existing->notices()) notices_.push_back(std::move(notice));
        return outcomes;
    }
    const fs::path& folder = upper_.to_make->folder;
    const std::string made =
        upper_.to_make->what + " " + quoted(folder) +
        (upper_.to_make->emulator.empty() ? "" : " in " + upper_.to_make->emulator + "'s save location");
    // A named folder may lie in one that is missing too; korvix makes only
    // the last, and a dry run says so as the real run would.
    const fs::path above = folder_of(folder);
    if (std::error_code ignored; !fs::is_directory(above, ignored)) {
        return every_job(failure{"cannot make " + upper_.to_make->what + " " + quoted(folder) + ": the folder " +
                                 quoted(above) + " that it goes in does not exist"});
    }
    if (settings.dry_run) {
        // Nothing to check in a folder that does not exist: the files would
        // all be new.
        if (!would_make_told_) notices_.push_back("would make " + made);
        would_make_told_ = true;
        std::vector<commit_outcome> would;
        for (job_files files : jobs) {
            std::vector<committed_file> job;
            for (const staged_file& file : files) job.push_back({folder / file.name, false, file.data.size(), {}});
            would.push_back(std::move(job));
        }
        return would;
    }
    std::error_code error;
    fs::create_directory(folder, error);
    if (error) return every_job(failure{"cannot make " + upper_.to_make->what + " " + quoted(folder) + ": " + error.message()});
    // The new folder's name must outlast a power cut as its files do.
    if (auto flushed = flush_folder(above); flushed) {
        fs::remove(folder, error);
        return every_job(failure{"cannot flush " + quoted(folder.parent_path()) + ": " + flushed.message()});
    }
    auto upper = std::make_unique<folder_place>(folder);
    if (auto locked = upper->lock(); !locked) {
        fs::remove(folder, error);
        return every_job(locked.error());
    }
    auto outcomes = upper->commit_jobs(jobs, settings);
    if (std::none_of(outcomes.begin(), outcomes.end(), [](const commit_outcome& outcome) { return bool(outcome); })) {
        // Nothing of the run stays behind, not even the empty folder.
        fs::remove(folder, error);
        return outcomes;
    }
    for (std::string& notice : upper->notices()) notices_.push_back(std::move(notice));
    upper_.existing = std::move(upper);
    upper_.to_make.reset();
    notices_.insert(notices_.begin(), "made " + made);
    return outcomes;
}

result<done> layered_place::finish() {
    if (auto base = base_->finish(); !base) return base;
    return upper_.existing ? upper_.existing->finish() : result<done>(done{});
}

std::vector<std::string> layered_place::notices() const { return notices_; }

std::vector<std::string> layered_place::take_read_notices() {
    std::vector<std::string> notices = std::exchange(read_notices_, {});
    for (std::string& notice : base_->take_read_notices()) notices.push_back(std::move(notice));
    if (upper_.existing) {
        for (std::string& notice : upper_.existing->take_read_notices()) notices.push_back(std::move(notice));
    }
    return notices;
}

}  // namespace korvix::io
