#pragma once

#include <filesystem>
#include <set>

#include "io/store.h"

namespace korvix::io {

// A folder on disk. Names are found ignoring ASCII case (see resolve_name);
// a commit writes every file to a temporary file beside its target, makes
// them all durable, and only then renames them over their targets in one
// loop, so that a job that fails leaves every file of the folder as it was.
class folder_place final : public place {
public:
    // The folder as the user named it; empty for the current directory.
    explicit folder_place(std::filesystem::path folder);
    ~folder_place() override;
    folder_place(const folder_place&) = delete;
    folder_place& operator=(const folder_place&) = delete;

    std::filesystem::path shown(const std::string& name) const override;
    result<bytes> read(const std::string& name, std::size_t min_size, std::size_t max_size) override;
    result<done> lock() override;
    // The same lock, naming what it guards in a refusal: a disk image in the
    // folder is locked through its folder, and a refusal names the image.
    result<done> lock_for(const std::filesystem::path& guarded);
    result<std::vector<committed_file>> commit(std::span<const staged_file> files,
                                               const commit_settings& settings) override;
    result<done> finish() override;

private:
    std::filesystem::path folder_;
    // The folders renamed into since they were last flushed: this one, and
    // those that linked targets lie in.
    std::set<std::filesystem::path> renamed_into_;
    // The files this place has written in this run (or, in a dry run, would
    // have): only the first replacement of a file keeps a backup.
    std::set<std::filesystem::path> written_;
    [[maybe_unused]] int lock_fd_ = -1;  // no locks on Windows and in the browser
};

}  // namespace korvix::io
