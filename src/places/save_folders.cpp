#include "places/save_folders.h"

#include <cstdlib>
#include <string_view>

#include "amiga_disk/names.h"
#include "floppy/overlays.h"
#include "io/paths.h"
#include "io/shown_text.h"

namespace korvix::io {

namespace {

namespace fs = std::filesystem;

fs::path environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? path_from_utf8(value) : fs::path();
}

bool is_folder(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

bool is_legacy_letter(const std::string& name) {
    return name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || name[0] == '0');
}

bool is_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

}  // namespace

emulator_homes emulator_homes_from_environment() {
    emulator_homes homes;
    homes.home = environment("HOME");
    homes.amiberry_home = environment("AMIBERRY_HOME_DIR");
    homes.whdboot_save_data = environment("WHDBOOT_SAVE_DATA");
    homes.xdg_data_home = environment("XDG_DATA_HOME");
    homes.xdg_config_home = environment("XDG_CONFIG_HOME");
    homes.fs_uae = disk_image::fs_uae_folders();
    return homes;
}

std::vector<save_location> existing_save_locations(const emulator_homes& homes) {
    std::vector<save_location> candidates;
    using layout = save_location::layout;
    // Amiberry mounts <whdboot>/save-data as Saves: and runs WHDLoad with
    // SAVEPATH=Saves:Savegames/.
    if (!homes.whdboot_save_data.empty()) {
        candidates.push_back({"Amiberry", homes.whdboot_save_data / "Savegames", layout::by_save_dir});
    } else {
        const fs::path amiberry8 = !homes.amiberry_home.empty() ? homes.amiberry_home
                                   : !homes.home.empty()         ? homes.home / "Amiberry"
                                                                 : fs::path();
        if (!amiberry8.empty()) {
            candidates.push_back({"Amiberry 8", amiberry8 / "WHDBoot" / "save-data" / "Savegames", layout::by_save_dir});
        }
        const fs::path data_home = !homes.xdg_data_home.empty() ? homes.xdg_data_home
                                   : !homes.home.empty()         ? homes.home / ".local" / "share"
                                                                 : fs::path();
        if (!data_home.empty()) {
            candidates.push_back(
                {"Amiberry 7", data_home / "amiberry" / "whdboot" / "save-data" / "Savegames", layout::by_save_dir});
            // Later builds spell the folder as Amiberry 8 does, and a host
            // file system that tells case apart holds either.
            candidates.push_back(
                {"Amiberry", data_home / "amiberry" / "WHDBoot" / "save-data" / "Savegames", layout::by_save_dir});
        }
        // Amiberry 5 keeps everything in the folder it is run from, on a
        // Raspberry Pi ~/amiberry.
        if (!homes.home.empty()) {
            candidates.push_back(
                {"Amiberry 5", homes.home / "amiberry" / "whdboot" / "save-data" / "Savegames", layout::by_save_dir});
        }
    }
    // RetroArch's Amiga core gives WHDLoad SavePath=WHDSaves:, a folder of
    // its saves or the image beside it, and no SaveDir: WHDLoad names the
    // install's folder after the slave.
    for (const fs::path& saves : disk_image::retroarch_saves_folders(homes.home, homes.xdg_config_home)) {
        candidates.push_back({"RetroArch", saves / "WHDSaves", layout::by_slave_name});
        candidates.push_back({"RetroArch", saves / "WHDSaves.hdf", layout::in_image});
    }
    // FS-UAE Launcher copies the files a game changed into its state folder
    // for each configuration, under their path on the drive: Save
    // States/<configuration>, or Save States/<letter>/<configuration> where
    // an older launcher sorted them by their first letter (0 for a digit)
    // and a newer one still uses that folder.
    for (const fs::path& base : homes.fs_uae) {
        std::size_t seen = 0;
        std::error_code error;
        fs::directory_iterator states(base / "Save States", error);
        for (; !error && states != fs::directory_iterator() && seen < 10000; states.increment(error), ++seen) {
            candidates.push_back({"FS-UAE Launcher", states->path() / "DH0", layout::by_path_in_archive});
            if (!is_legacy_letter(states->path().filename().string()) || !is_folder(states->path())) continue;
            std::error_code inner_error;
            fs::directory_iterator configurations(states->path(), inner_error);
            for (; !inner_error && configurations != fs::directory_iterator() && seen < 10000;
                 configurations.increment(inner_error), ++seen) {
                candidates.push_back({"FS-UAE Launcher", configurations->path() / "DH0", layout::by_path_in_archive});
            }
        }
    }

    std::vector<save_location> existing;
    for (save_location& location : candidates) {
        const bool there = location.how == layout::in_image ? is_file(location.path) : is_folder(location.path);
        bool seen = false;
        for (const save_location& kept : existing) {
            std::error_code ignored;
            seen = seen || fs::equivalent(kept.path, location.path, ignored);
        }
        if (there && !seen) existing.push_back(std::move(location));
    }
    return existing;
}

std::optional<fs::path> matching_entry(const fs::path& folder, const std::string& latin1) {
    const fs::path exact = folder / path_from_utf8(latin1_to_utf8(latin1));
    std::error_code error;
    if (fs::exists(exact, error)) return exact;
    fs::directory_iterator entries(folder, error);
    for (std::size_t n = 0; !error && entries != fs::directory_iterator() && n < 100000; entries.increment(error), ++n) {
        const latin1_name name = latin1_from_typed(utf8_text(entries->path().filename()));
        if (name.unholdable.empty() && amiga_disk::same_name(name.text, latin1, true)) return entries->path();
    }
    return std::nullopt;
}

namespace {

// The names of the install's folder in a location, in the order looked at.
std::vector<std::string> folder_names(const save_location& location, const install_info& install) {
    if (location.how == save_location::layout::by_save_dir) return {install.save_dir};
    std::vector<std::string> names = install.slave_names;
    bool seen = false;
    for (const std::string& name : names) seen = seen || amiga_disk::same_name(name, install.save_dir, true);
    if (!seen) names.push_back(install.save_dir);
    return names;
}

}  // namespace

std::vector<fs::path> save_folder_candidates(const save_location& location, const install_info& install) {
    using layout = save_location::layout;
    std::vector<fs::path> folders;
    if (location.how == layout::by_path_in_archive) return {save_folder_in(location, install)};
    for (const std::string& name : folder_names(location, install)) {
        const fs::path plain = location.path / path_from_utf8(latin1_to_utf8(name));
        folders.push_back(location.how == layout::in_image ? plain : matching_entry(location.path, name).value_or(plain));
    }
    return folders;
}

fs::path save_folder_in(const save_location& location, const install_info& install) {
    using layout = save_location::layout;
    if (location.how != layout::by_path_in_archive) {
        // The first name's folder, but for one that is there by a later name.
        std::optional<fs::path> first;
        for (const std::string& name : folder_names(location, install)) {
            const fs::path plain = location.path / path_from_utf8(latin1_to_utf8(name));
            if (location.how == layout::in_image) return plain;
            const fs::path folder = matching_entry(location.path, name).value_or(plain);
            if (is_folder(folder)) return folder;
            if (!first) first = folder;
        }
        return *first;
    }
    fs::path folder = location.path;
    for (const std::string& part : install.data_parts) {
        folder = matching_entry(folder, part).value_or(folder / path_from_utf8(latin1_to_utf8(part)));
    }
    return folder;
}

}  // namespace korvix::io
