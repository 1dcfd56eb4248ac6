#pragma once

// FILEMODS.DBP, the entry of a DOSBox Pure save zip that records the game
// zip's files the game deleted or renamed (see docs/dos-formats.md). Pure:
// text in, text out.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvix::archive {

inline const std::string FILE_MODS_ENTRY = "FILEMODS.DBP";

struct file_mod {
    enum class kind { deleted, renamed_file, renamed_folder };
    kind what = kind::deleted;
    std::string source;  // a rename's old path in the game zip; empty for a deletion
};

struct file_mods {
    std::vector<std::string> lines;  // every line as the entry holds it, without its line break
    // By target path: upper case, parts joined by '/'. A later line for a
    // target replaces an earlier one, as DOSBox Pure's table does.
    std::map<std::string, file_mod> by_target;
    std::vector<std::string> line_targets;  // each line's target; empty for a line that means nothing
};

// "DELETE|PATH", "REDIRECTFILE|NEW|OLD", "REDIRECTDIR|NEW|OLD", one a line
// ended by CR LF, DOS paths with '\'; trailing white space is no part of a
// line, and a line of another form is kept but means nothing.
file_mods parse_file_mods(std::string_view text);

// The entry's text with every line of these targets left out (upper case,
// '/'-separated): empty when no line remains.
std::string file_mods_without(const file_mods& mods, const std::set<std::string>& targets);

// A DOS path as the table keys it: '\' as '/', letters in upper case.
std::string dos_key(std::string_view path);

}  // namespace korvix::archive
