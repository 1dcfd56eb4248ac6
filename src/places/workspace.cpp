#include "places/workspace.h"

#include "io/paths.h"
#include "places/open_place.h"

namespace korvix::io {

result<workspace::file> workspace::locate(const std::filesystem::path& composed) {
    const std::filesystem::path folder = composed.parent_path();
    auto found = places_.find(folder);
    if (found == places_.end()) {
        const side of = dos_folder_ && folder == *dos_folder_ ? side::dos : side::amiga;
        auto opened = open_place(folder, dry_run_, overlays_, of);
        if (!opened) return opened.error();
        found = places_.emplace(folder, std::move(opened.value())).first;
    }
    return file{*found->second, utf8_text(composed.filename())};
}

std::vector<std::string> workspace::take_read_notices() {
    std::vector<std::string> notices;
    for (auto& [_, where] : places_) {
        for (std::string& notice : where->take_read_notices()) {
            if (first_telling(notice)) notices.push_back(std::move(notice));
        }
    }
    return notices;
}

std::vector<failure> workspace::finish() {
    std::vector<failure> failures;
    for (auto& [_, where] : places_) {
        if (auto finished = where->finish(); !finished) failures.push_back(finished.error());
    }
    return failures;
}

}  // namespace korvix::io
