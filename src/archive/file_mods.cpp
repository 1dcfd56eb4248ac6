/*
 * Reads a list of deleted and renamed paths into a table, and writes the list back with chosen
 * targets left out. parse_file_mods fills two vectors in step, one slot for each line kept, beside
 * the map by target. file_mods_without goes by the vectors alone, so the lines that stay keep
 * their wording and order. The two meet through dos_key: targets handed in must already have its
 * form to match.
 */
#include "archive/file_mods.h"

#include <array>
#include <utility>

namespace korvix::archive {

std::string dos_key(std::string_view path) {
    std::string key(path);
    for (char& c : key) {
        if (c == '\\') c = '/';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

file_mods parse_file_mods(std::string_view text) {
    constexpr std::array<std::pair<std::string_view, file_mod::kind>, 3> KINDS{{
        {"DELETE|", file_mod::kind::deleted},
        {"REDIRECTFILE|", file_mod::kind::renamed_file},
        {"REDIRECTDIR|", file_mod::kind::renamed_folder},
    }};
    file_mods mods;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Moved on before the line is looked at, so that the continue below still makes progress;
        // a last line without a line feed leaves text empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
        if (line.empty()) continue;
        mods.lines.emplace_back(line);
        // Pushed empty for every line kept, so that lines and line_targets stay the same length
        // whichever way the loop below ends.
        mods.line_targets.emplace_back();
        for (const auto& [prefix, kind] : KINDS) {
            if (!line.starts_with(prefix) || line.size() == prefix.size()) continue;
            std::string_view rest = line.substr(prefix.size());
            file_mod mod{kind, {}};
            if (kind != file_mod::kind::deleted) {
                // A rename names both paths, the old one not empty.
                const std::size_t bar = rest.find('|');
                if (bar == std::string_view::npos || bar + 1 == rest.size()) break;
                mod.source = dos_key(rest.substr(bar + 1));
                rest = rest.substr(0, bar);
            }
            const std::string target = dos_key(rest);
            mods.by_target[target] = mod;
            mods.line_targets.back() = target;
            break;
        }
    }
    return mods;
}

std::string file_mods_without(const file_mods& mods, const std::set<std::string>& targets) {
    std::string text;
    for (std::size_t n = 0; n < mods.lines.size(); ++n) {
        // A line that means nothing has an empty target, so it stays unless targets holds an empty
        // string.
        if (!targets.count(mods.line_targets[n])) text += mods.lines[n] + "\r\n";
    }
    return text;
}

}  // namespace korvix::archive
