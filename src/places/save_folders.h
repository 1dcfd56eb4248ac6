#pragma once

// Where the emulators that run WHDLoad installs keep what the game writes:
// each has a save location, and in it one folder for each install, named
// as the emulator derives the install's name.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "places/archive_place.h"

namespace korvix::io {

// The user's folders and the settings that move the emulators' own; tests
// pass their own.
struct emulator_homes {
    std::filesystem::path home;
    std::filesystem::path amiberry_home;      // $AMIBERRY_HOME_DIR, Amiberry 8's home
    std::filesystem::path whdboot_save_data;  // $WHDBOOT_SAVE_DATA, Amiberry's save-data folder
    std::filesystem::path xdg_data_home;      // $XDG_DATA_HOME, where Amiberry 7 keeps its data
    std::filesystem::path xdg_config_home;    // $XDG_CONFIG_HOME, where RetroArch keeps its configuration
    std::vector<std::filesystem::path> fs_uae;  // FS-UAE's data folders
};
emulator_homes emulator_homes_from_environment();

struct save_location {
    enum class layout {
        by_save_dir,        // LOCATION/<install's folder name>/<file>: WHDLoad's SavePath with Amiberry's SaveDir
        by_slave_name,      // LOCATION/<the slave's name>/<file>: WHDLoad's SavePath alone, RetroArch's WHDSaves
        in_image,           // the same inside a hard-disk image: RetroArch's WHDSaves.hdf
        by_path_in_archive  // LOCATION/<the file's path in the archive>: FS-UAE Launcher's DH0
    };
    std::string emulator;  // "Amiberry 8", "RetroArch", ...
    std::filesystem::path path;
    layout how = layout::by_save_dir;
};

// The save locations that exist on this machine.
std::vector<save_location> existing_save_locations(const emulator_homes& homes);

// Where in a location the install's files go: a folder, or for an image the
// image's path with the folder's after it. Where WHDLoad names the folder
// after the slave, the one of its names that is there, else the first.
std::filesystem::path save_folder_in(const save_location& location, const install_info& install);
// Every folder the install's files may be in there, in the order looked
// at: for a folder WHDLoad names after the slave, each of the slave's names
// and the install's folder name, which older korvix made there.
std::vector<std::filesystem::path> save_folder_candidates(const save_location& location, const install_info& install);

// The name of the entry in folder that matches name as the Amiga matches
// names (an emulator's drive is a host folder that ignores case), or
// nothing.
std::optional<std::filesystem::path> matching_entry(const std::filesystem::path& folder, const std::string& latin1);

}  // namespace korvix::io
