#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "io/store.h"

namespace korvix::io {

// A folder on disk. Names are found ignoring ASCII case (see resolve_name);
// a commit writes every file to a temporary file beside its target, makes
// them all durable, and only then renames them over their targets in one
// loop, so that a job that fails leaves every file of the folder as it was.
class folder_place final : public place {
public:
    // The folder as the user named it; empty for the current directory. A
    // dry run's place writes nothing, takes no lock (it only looks whether
    // another run holds one) and completes no cut-off run. A place that
    // settles on read deals with a cut-off run's record before its first
    // file is read, as the run's own places do; the lock and every commit
    // deal with it always.
    explicit folder_place(std::filesystem::path folder, bool dry_run = false, bool settles_on_read = false);
    ~folder_place() override;
    folder_place(const folder_place&) = delete;
    folder_place& operator=(const folder_place&) = delete;

    std::filesystem::path shown(const std::string& name) const override;
    result<bytes> read(const std::string& name, std::size_t min_size, std::size_t max_size) override;
    result<done> lock() override;
    // The same lock, naming what it guards in a refusal: a disk image in the
    // folder is locked through its folder, and a refusal names the image.
    result<done> lock_for(const std::filesystem::path& guarded);
    // One job, whole and durable when it returns.
    result<std::vector<committed_file>> commit(std::span<const staged_file> files,
                                               const commit_settings& settings) override;
    // Every job's temporaries and the run's intent record flushed in one
    // round, then the renames (see folder_commit.h): each job durable when
    // it returns, or as it was.
    std::vector<commit_outcome> commit_jobs(std::span<const job_files> jobs,
                                            const commit_settings& settings) override;
    std::vector<std::string> take_read_notices() override;

private:
    // Completes or discards what a cut-off run's record left, once a run,
    // under the lock (or, only looking, noting that a real run would).
    result<done> settle(bool only_look);

    std::filesystem::path folder_;
    bool dry_run_ = false;
    bool settles_on_read_ = false;
    bool settled_ = false;
    std::optional<failure> unsettled_;
    std::vector<std::string> read_notices_;
    // In a dry run, the files a cut-off run's record would put in place, by
    // name, and the temporaries that hold them: read in their place.
    std::map<std::string, std::string> would_rename_;
    // The files this place has written in this run (or, in a dry run, would
    // have): only the first replacement of a file keeps a backup.
    std::set<std::filesystem::path> written_;
    [[maybe_unused]] int lock_fd_ = -1;  // no locks on Windows and in the browser
};

}  // namespace korvix::io
