/*
 * Looks for files in which an emulator may have kept its writes to a floppy image. Folders come
 * from environment variables, the emulators' settings files and fixed places below the home
 * folder; find_overlays then tries the names the image goes by in them and beside the image. A
 * place that is missing or cannot be read adds nothing and is not reported. Functions that take
 * folders as arguments do the work, so that the ones without mainly read the environment. Results
 * keep the order of the search, with each path once.
 */
#include "floppy/overlays.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string_view>

#include "io/binary_file.h"
#include "io/paths.h"

namespace korvix::disk_image {

namespace {

// Save States holds a folder for each configuration; a few hundred is a lot.
constexpr std::size_t MAX_STATE_FOLDERS = 1000;

// The error_code form answers false for a path that cannot be looked at, where the other would
// throw.
bool is_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

// A link to nothing where an overlay would be: the emulator writes through it
// to a file that is missing now (a drive not mounted, a synced folder not yet
// there), so it is an overlay all the same.
bool is_dangling_link(const std::filesystem::path& path) {
    // symlink_status looks at the link itself and exists follows it, so the two together tell a
    // link whose target is not there.
    std::error_code ignored;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ignored)) &&
           !std::filesystem::exists(path, ignored);
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

std::filesystem::path environment_path(const char* name) {
    const char* value = std::getenv(name);
    // An unset and an empty variable both give an empty path, which is tested for before anything
    // is joined to it.
    return value && *value ? io::path_from_utf8(value) : std::filesystem::path();
}

// The names the image goes by without its extension: "Game" for Game.adf and
// Game.adz, and both "Game.adf" and "Game" for Game.adf.gz.
std::vector<std::filesystem::path> bare_names(const std::filesystem::path& image) {
    // The longer name comes first. Game.v1.adf also gives two names, Game.v1 and Game, as the
    // inner part counts as an extension.
    std::vector<std::filesystem::path> names{image.filename().stem()};
    if (names[0].has_extension()) names.push_back(names[0].stem());
    return names;
}

}  // namespace

// The folder named in the file comes before the usual ones but does not replace them. A file that
// cannot be opened, as with an empty path, is passed over.
std::vector<std::filesystem::path> fs_uae_folders(const std::filesystem::path& home,
                                                  const std::filesystem::path& base_dir_file) {
    std::vector<std::filesystem::path> folders;
    std::ifstream file(base_dir_file);
    std::string line;
    if (file && std::getline(file, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // Only the first line counts; one of spaces alone names no folder.
        if (!line.empty()) folders.push_back(io::path_from_utf8(line));
    }
    if (!home.empty()) {
        folders.push_back(home / "Documents" / "FS-UAE");
        folders.push_back(home / "FS-UAE");
    }
    return folders;
}

namespace {

std::vector<std::filesystem::path> user_fs_uae_folders() {
#ifdef _WIN32
    const std::filesystem::path home = environment_path("USERPROFILE");
    const std::filesystem::path local = environment_path("LOCALAPPDATA");
    // Joined to an empty path the rest would be relative to the current folder, so the empty path
    // is passed on and opens nothing.
    return fs_uae_folders(home, local.empty() ? local : local / "FS-UAE" / "base-dir");
#else
    const std::filesystem::path home = environment_path("HOME");
    if (home.empty()) return {};
#ifdef __APPLE__
    return fs_uae_folders(home, home / "Library" / "Preferences" / "fs-uae" / "base-dir");
#else
    return fs_uae_folders(home, home / ".config" / "fs-uae" / "base-dir");
#endif
#endif
}

}  // namespace

std::vector<std::filesystem::path> fs_uae_folders() {
    std::vector<std::filesystem::path> folders;
    if (std::filesystem::path named = environment_path("FS_UAE_BASE_DIR"); !named.empty()) folders.push_back(named);
    for (std::filesystem::path& folder : user_fs_uae_folders()) folders.push_back(std::move(folder));
    return folders;
}

std::vector<std::filesystem::path> save_image_folders(const std::filesystem::path& home,
                                                      const std::filesystem::path& data_home) {
    // The first folder known wins alone: with a data folder set, the one below home is not looked
    // at.
    if (!data_home.empty()) return {data_home / "amiberry"};
    if (!home.empty()) return {home / ".local" / "share" / "amiberry"};
    return {};
}

std::vector<std::filesystem::path> save_image_folders() {
#ifdef _WIN32
    return {};
#else
    return save_image_folders(environment_path("HOME"), environment_path("XDG_DATA_HOME"));
#endif
}

namespace {

// A value of retroarch.cfg: `key = "value"`, one a line; the last one wins.
std::string config_value(const std::filesystem::path& config, std::string_view key) {
    std::ifstream in(config);
    std::string line, found;
    // A missing file gives no lines and so an empty value; the limit bounds the work on a huge
    // one.
    for (int lines = 0; lines < 100000 && std::getline(in, line); ++lines) {
        const std::size_t start = line.find_first_not_of(" \t");
        // This lets the start of a longer key through too; the test for = below drops those.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::size_t at = line.find_first_not_of(" \t", start + key.size());
        if (at == std::string::npos || line[at] != '=') continue;
        // Nothing after the = makes the value empty, and that still replaces an earlier one.
        at = line.find_first_not_of(" \t", at + 1);
        std::string value = at == std::string::npos ? std::string() : line.substr(at);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        found = value;
    }
    return found;
}

}  // namespace

namespace {

// The folder from the environment goes before .config in home; with neither the path is empty, and
// both callers test for that.
std::filesystem::path retroarch_config_folder(const std::filesystem::path& home,
                                              const std::filesystem::path& config_home) {
    return !config_home.empty() ? config_home / "retroarch"
           : !home.empty()      ? home / ".config" / "retroarch"
                                : std::filesystem::path();
}

}  // namespace

bool retroarch_sorts_saves_by_core(const std::filesystem::path& home, const std::filesystem::path& config_home) {
    const std::filesystem::path config_folder = retroarch_config_folder(home, config_home);
    return !config_folder.empty() && config_value(config_folder / "retroarch.cfg", "sort_savefiles_enable") == "true";
}

bool retroarch_sorts_saves_by_core() {
#ifdef _WIN32
    return false;
#else
    return retroarch_sorts_saves_by_core(environment_path("HOME"), environment_path("XDG_CONFIG_HOME"));
#endif
}

std::vector<std::filesystem::path> retroarch_saves_folders(const std::filesystem::path& home,
                                                           const std::filesystem::path& config_home) {
    const std::filesystem::path config_folder = retroarch_config_folder(home, config_home);
    if (config_folder.empty()) return {};
    const std::string named = config_value(config_folder / "retroarch.cfg", "savefile_directory");
    std::filesystem::path saves;
    // ~/games becomes games below home, and :/games becomes games below the configuration folder.
    // substr(2) takes the slash away too, since a path that begins with one would replace the
    // folder it is joined to.
    if (named.empty() || named == "default") {
        saves = config_folder / "saves";
    } else if (named.starts_with("~/") && !home.empty()) {
        saves = home / io::path_from_utf8(named.substr(2));
    } else if (named.starts_with(":/")) {
        saves = config_folder / io::path_from_utf8(named.substr(2));  // beside the configuration
    } else {
        saves = io::path_from_utf8(named);
    }
    // RetroArch passes over a savefile_directory that is no folder, with a
    // warning, and keeps its own saves folder.
    if (!is_folder(saves)) saves = config_folder / "saves";
    // Both are given whether or not saves are sorted by core; the search tests for the files
    // itself.
    return {saves, saves / "PUAE"};
}

std::vector<std::filesystem::path> retroarch_saves_folders() {
#ifdef _WIN32
    return {};
#else
    return retroarch_saves_folders(environment_path("HOME"), environment_path("XDG_CONFIG_HOME"));
#endif
}

std::vector<std::filesystem::path> find_overlays(const std::filesystem::path& image) {
    return find_overlays(image, fs_uae_folders(), save_image_folders(), retroarch_saves_folders());
}

std::string overlay_hides_change(const std::filesystem::path& overlay, const std::filesystem::path& image) {
    return io::quoted(overlay) + " is an emulator's overlay of " + io::quoted(image) +
           ": the emulator will show its tracks over part of this change";
}

std::vector<std::filesystem::path> find_overlays(const std::filesystem::path& image,
                                                 std::span<const std::filesystem::path> emulator_folders,
                                                 std::span<const std::filesystem::path> save_images,
                                                 std::span<const std::filesystem::path> retroarch_saves) {
    std::vector<std::filesystem::path> overlays;
    // chosen_overlay refuses an image with several overlays, so a file reached by two routes must
    // count once. Paths are compared as text after lexically_normal: a/./b equals a/b, but links
    // are not followed.
    std::set<std::filesystem::path> seen;
    auto found = [&](const std::filesystem::path& overlay) {
        if ((is_file(overlay) || is_dangling_link(overlay)) && seen.insert(overlay.lexically_normal()).second) {
            overlays.push_back(overlay);
        }
    };
    for (const std::filesystem::path& name : bare_names(image)) {
        for (const char* suffix : {".sdf", "_save.adf", ".save_adf", "_save.adf.gz", ".save_adf.gz"}) {
            std::filesystem::path beside = image;
            // The suffix is added to the text of the name, so Game.adf.gz is tried as Game.adf.sdf
            // and Game.sdf; replacing the extension would miss the first.
            beside.replace_filename(name);
            beside += suffix;
            found(beside);
        }
        std::filesystem::path sdf = name;
        sdf += ".sdf";
        for (const std::filesystem::path& folder : emulator_folders) {
            found(folder / "Floppy Overlays" / sdf);
            const std::filesystem::path states = folder / "Save States";
            found(states / sdf);
            if (!is_folder(states)) continue;
            std::vector<std::filesystem::path> configurations;
            std::error_code error;
            // The error_code forms keep an unreadable folder from throwing: the loop ends and what
            // was gathered is still used. The limit counts folders, not the files between them.
            for (std::filesystem::directory_iterator entry(states, error), end;
                 !error && entry != end && configurations.size() < MAX_STATE_FOLDERS; entry.increment(error)) {
                if (is_folder(entry->path())) configurations.push_back(entry->path());
            }
            // Directory order is unspecified; sorting gives the overlays found here a steady
            // order.
            std::sort(configurations.begin(), configurations.end());
            for (const std::filesystem::path& configuration : configurations) found(configuration / sdf);
        }
        // These folders are tried with this one suffix only, those after them with four.
        std::filesystem::path save = name;
        save += "_save.adf";
        for (const std::filesystem::path& folder : save_images) found(folder / save);
        for (const std::filesystem::path& folder : retroarch_saves) {
            for (const char* suffix : {"_save.adf", ".save_adf", "_save.adf.gz", ".save_adf.gz"}) {
                std::filesystem::path redirect = name;
                redirect += suffix;
                found(folder / redirect);
            }
        }
    }
    return overlays;
}

}  // namespace korvix::disk_image
