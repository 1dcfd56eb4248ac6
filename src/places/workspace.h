#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "io/result.h"
#include "io/store.h"

namespace korvix::io {

// The places of one run. A composed path ('amiga/ZEZA_03', or the level
// prefix 'amiga/ZEZA_' with "10" added) stands for a file of the place of its
// parent folder; each place is opened once and kept for the whole run, so
// that a later job sees what an earlier one committed and a lock taken once
// holds to the end.
class workspace {
public:
    struct file {
        place& where;
        std::string name;
    };

    // A dry run's places change nothing, even when they are opened; floppies
    // are read through the overlays the choice picks.
    explicit workspace(bool dry_run = false, overlay_choice overlays = {})
        : overlays_(std::move(overlays)), dry_run_(dry_run) {}

    // The folder named as the DOS path: its place is opened as the DOS
    // side, every other one as the Amiga side.
    void set_dos_folder(std::filesystem::path folder) { dos_folder_ = std::move(folder); }

    // The place that holds the file and the name it goes by there.
    result<file> locate(const std::filesystem::path& composed);

    // Noted after each commit, so that an interruption can say whether the
    // run had changed anything.
    void note_commit() { committed_ = true; }
    bool committed_anything() const { return committed_; }

    // Makes what the run wrote survive a power cut, each place once; the
    // failures, one for each place that could not be flushed.
    std::vector<failure> finish();

    // What the places opened and read so far have to tell, each line once a
    // run.
    std::vector<std::string> take_read_notices();

    // True the first time a failure is told in this run: a second job that
    // fails for the same reason (a lock refused, an image that is no image)
    // adds nothing by saying it again.
    bool first_telling(const std::string& message) { return told_.insert(message).second; }

private:
    overlay_choice overlays_;
    std::map<std::filesystem::path, std::unique_ptr<place>> places_;
    std::vector<std::pair<std::string, place*>> folder_texts_;  // see locate
    std::set<std::string> told_;
    bool committed_ = false;
    bool dry_run_ = false;
    std::optional<std::filesystem::path> dos_folder_;
};

}  // namespace korvix::io
