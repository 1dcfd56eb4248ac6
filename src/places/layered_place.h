#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/result.h"
#include "io/store.h"

namespace korvix::io {

// Tells whether the upper layer marks a file of the base as gone. upper_file
// is the upper layer's own file of that name when it has one: FS-UAE
// Launcher keeps a small file saying so in its place, DOSBox's overlay a
// marker file beside it.
using deletion_rule = std::function<bool(place& upper, const std::string& name, const bytes* upper_file)>;

// FS-UAE Launcher's changed-file folders: a deleted file is a file holding
// exactly one of the launcher's two markers.
bool fs_uae_deletion(place& upper, const std::string& name, const bytes* upper_file);

// The upper layer when it does not exist yet, as the game that never saved
// leaves it: made only when a job writes.
struct upper_to_make {
    std::filesystem::path folder;  // the folder to make, in a folder that exists
    std::string emulator;          // whose save location it is in, as the notice names it; empty when named
    std::string what = "the save folder";  // as messages name the folder
};

// Where the upper layer is, or why a writing job cannot have one: no save
// location, or several.
struct upper_layer {
    std::filesystem::path shown;  // the upper layer's folder as messages show it
    std::unique_ptr<place> existing;
    std::optional<upper_to_make> to_make;
    std::optional<failure> refusal;  // when there is neither
    std::optional<failure> unwritable;  // why no job may write into it, though it is read
};

// A folder of changed files laid over a read-only base: the upper layer's
// file wins over the base's of the same name, and every job's files go into
// the upper layer, as that place writes them (whole, backups, dry run,
// locks). The base is never written.
class layered_place final : public place {
public:
    // notice is the line that names the upper layer read, told once a run.
    layered_place(std::unique_ptr<place> base, upper_layer upper, deletion_rule deleted, std::string notice);

    std::filesystem::path shown(const std::string& name) const override;
    result<bytes> read(const std::string& name, std::size_t min_size, std::size_t max_size) override;
    result<done> lock() override;
    result<std::vector<committed_file>> commit(std::span<const staged_file> files,
                                               const commit_settings& settings) override;
    std::vector<commit_outcome> commit_jobs(std::span<const job_files> jobs,
                                            const commit_settings& settings) override;
    result<done> finish() override;
    std::vector<std::string> notices() const override;
    std::vector<std::string> take_read_notices() override;

private:
    std::unique_ptr<place> base_;
    upper_layer upper_;
    deletion_rule deleted_;
    std::vector<std::string> read_notices_;
    std::vector<std::string> notices_;
    bool would_make_told_ = false;  // a dry run says once that it would make the upper layer
};

}  // namespace korvix::io
