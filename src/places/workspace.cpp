#include "places/workspace.h"

#include "io/paths.h"
#include "places/open_place.h"

namespace korvix::io {

result<workspace::file> workspace::locate(const std::filesystem::path& composed) {
#ifndef _WIN32
    // A job names a hundred files of the same folder, each once or twice: a
    // name's text up to its last slash stands for the folder it was found
    // in before, without taking the path apart again. A name that ends in a
    // slash has no file name there, and goes the long way.
    const std::string& text = composed.native();
    const std::size_t slash = text.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view folder_text = std::string_view(text).substr(0, name_at);
    if (name_at < text.size()) {
        for (const auto& [seen, where] : folder_texts_)
            if (seen == folder_text) return file{*where, text.substr(name_at)};
    }
#endif
    const std::filesystem::path folder = composed.parent_path();
    auto found = places_.find(folder);
    if (found == places_.end()) {
        const side of = dos_folder_ && folder == *dos_folder_ ? side::dos : side::amiga;
        auto opened = open_place(folder, dry_run_, overlays_, of);
        if (!opened) return opened.error();
        found = places_.emplace(folder, std::move(opened.value())).first;
    }
#ifndef _WIN32
    if (name_at < text.size()) folder_texts_.emplace_back(folder_text, found->second.get());
#endif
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
