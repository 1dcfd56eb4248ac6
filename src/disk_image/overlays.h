#pragma once

// Emulators that keep a floppy's changes apart from the image show those
// changes over it: after korvix writes the image, the emulated machine still
// reads the overlay's tracks until the overlay is removed.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace korvix::disk_image {

// Where FS-UAE keeps its data by its documented defaults: the folder its
// base-dir file names, else Documents/FS-UAE, and FS-UAE in the home folder.
// home and config_file stand for the user's; tests pass their own.
std::vector<std::filesystem::path> fs_uae_folders(const std::filesystem::path& home,
                                                  const std::filesystem::path& base_dir_file);
// The same for this user, from the environment.
std::vector<std::filesystem::path> fs_uae_folders();

// One warning line (without the "korvix: " prefix) for each overlay of the
// image found: NAME.sdf, NAME_save.adf and NAME.save_adf beside it, and
// NAME.sdf in the emulator folders' "Floppy Overlays" and "Save States".
std::vector<std::string> overlay_warnings(const std::filesystem::path& image,
                                          std::span<const std::filesystem::path> emulator_folders);

}  // namespace korvix::disk_image
