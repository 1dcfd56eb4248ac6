/*
 * Opens one place per parent folder on first use and keeps it, so that paths in the same folder
 * share it; finishing and collecting warnings then go through the places opened so far.
 */
#include "io/workspace.h"

#include "io/paths.h"

namespace korvix::io {

result<workspace::file> workspace::locate(const std::filesystem::path& composed) {
    const std::filesystem::path folder = composed.parent_path();
    auto found = places_.find(folder);
    if (found == places_.end()) {
        auto opened = open_place(folder);
        // A failed open is not kept, so the next path in that folder tries again.
        if (!opened) return opened.error();
        found = places_.emplace(folder, std::move(opened.value())).first;
    }
    return file{*found->second, utf8_text(composed.filename())};
}

std::vector<failure> workspace::finish() {
    std::vector<failure> failures;
    for (auto& [_, where] : places_) {
        // One place's failure is noted and the rest are still finished.
        if (auto finished = where->finish(); !finished) failures.push_back(finished.error());
    }
    return failures;
}

std::vector<std::string> workspace::take_warnings() {
    std::vector<std::string> warnings;
    for (auto& [_, where] : places_)
        for (std::string& warning : where->take_warnings()) warnings.push_back(std::move(warning));
    return warnings;
}

}  // namespace korvix::io
