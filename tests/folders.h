#pragma once

// The folders of both editions as the tests set them up.

#include "blocks.h"
#include "e2e.h"
#include "levels/level_set.h"

namespace korvix::test {

inline const fs::path EXAMPLE = fs::path(KORVIX_EXAMPLES_DIR) / "amiga" / "ZEZA_03";

inline std::string level_file(std::size_t n) { return "ZEZA_" + amiga_level_suffix(n); }

// Each level file differs, and so does its last 512 bytes from its level.
inline void make_amiga_levels(const fs::path& amiga, std::size_t count, std::size_t size = AMIGA_LEVEL_FILE_SIZE) {
    for (std::size_t n = 1; n <= count; ++n) write_bytes(amiga / level_file(n), patterned(size, static_cast<unsigned>(n)));
}

inline file_bytes level_of(const file_bytes& amiga_file) {
    return file_bytes(amiga_file.begin(), amiga_file.begin() + LEVEL_DATA_SIZE);
}

inline file_bytes list_of(const file_bytes& level_list_file) {
    const auto at = static_cast<std::ptrdiff_t>(LEVEL_LIST_OFFSET);
    return file_bytes(level_list_file.begin() + at, level_list_file.begin() + at + LEVEL_LIST_SIZE);
}

// An Amiga folder as the game leaves it: player file, level-list file, levels.
inline void make_amiga_folder(const fs::path& amiga, std::size_t levels, unsigned seed = 50) {
    fs::copy_file(EXAMPLE, amiga / "ZEZA_03", fs::copy_options::overwrite_existing);
    write_bytes(amiga / "ZEZA_02", patterned(LEVEL_LIST_FILE_MIN_SIZE + 777, seed));
    make_amiga_levels(amiga, levels);
}

// The DOS files that hold the given Amiga levels.
inline void make_dos_folder(const fs::path& dos, std::size_t levels) {
    file_bytes data;
    for (std::size_t n = 1; n <= levels; ++n) {
        const file_bytes level = level_of(patterned(AMIGA_LEVEL_FILE_SIZE, static_cast<unsigned>(n)));
        data.insert(data.end(), level.begin(), level.end());
    }
    write_bytes(dos / "LEVEL.LST", patterned(LEVEL_LIST_SIZE, 60));
    write_bytes(dos / "LEVELS.DAT", data);
    write_bytes(dos / "PLAYER.LST", file_bytes(2560, 0));
    write_bytes(dos / "HALLFAME.LST", file_bytes(36, 0));
}

// Player files are left out: the player conversion runs apart from the levels.
inline snapshot level_files_of(const fs::path& dir) {
    snapshot entries = take_snapshot(dir);
    for (const char* name : {"ZEZA_03", "PLAYER.LST", "HALLFAME.LST"}) entries.erase(name);
    return entries;
}

}  // namespace korvix::test
