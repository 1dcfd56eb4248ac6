#pragma once

#include <filesystem>
#include <string>

namespace korvix::io {

// The command line arrives as UTF-8 on every system (Windows passes it wide
// and main converts it), and messages go out as UTF-8; a path is made and
// shown through these so no code page stands in between.
// Elsewhere a path's own bytes are the UTF-8 ones.
inline std::filesystem::path path_from_utf8(const std::string& text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

inline std::string utf8_text(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.native();
#endif
}

}  // namespace korvix::io
