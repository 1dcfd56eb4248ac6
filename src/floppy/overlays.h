#pragma once

// Emulators that keep a floppy's changes apart from the image show those
// changes over it, matched to the image by name alone. These are the places
// they keep them.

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
// The same for this user, from the environment (FS_UAE_BASE_DIR first).
std::vector<std::filesystem::path> fs_uae_folders();

// Amiberry's save-image folder: $XDG_DATA_HOME/amiberry, else
// ~/.local/share/amiberry.
std::vector<std::filesystem::path> save_image_folders(const std::filesystem::path& home,
                                                      const std::filesystem::path& data_home);
std::vector<std::filesystem::path> save_image_folders();

// RetroArch's saves folder, from the savefile_directory of retroarch.cfg
// in config_home/retroarch (~/.config/retroarch without it), "default",
// unset or a path that is no folder meaning its saves folder there, as
// RetroArch reads it on Linux; with sort_savefiles_enable the Amiga
// core's own folder in it, PUAE. Both are given, the sorted one second.
std::vector<std::filesystem::path> retroarch_saves_folders(const std::filesystem::path& home,
                                                           const std::filesystem::path& config_home);
std::vector<std::filesystem::path> retroarch_saves_folders();
// Whether retroarch.cfg sorts saves into a folder for each core
// (sort_savefiles_enable).
bool retroarch_sorts_saves_by_core(const std::filesystem::path& home, const std::filesystem::path& config_home);
bool retroarch_sorts_saves_by_core();

// Every overlay of the image that exists: NAME.sdf, NAME_save.adf and
// NAME.save_adf beside it, NAME.sdf in the FS-UAE folders' "Floppy Overlays"
// and "Save States" (and each configuration's folder in it), NAME_save.adf
// in the save-image folders, and NAME_save.adf and NAME.save_adf in
// RetroArch's saves folders. RetroArch's Amiga core gzips its overlay when
// the disk is ejected, so NAME_save.adf.gz and NAME.save_adf.gz count
// wherever the plain ones do. NAME is the image's name without its last
// extension (and without both, for Game.adf.gz). A symbolic link to nothing
// counts: the emulator's writes are behind it.
std::vector<std::filesystem::path> find_overlays(const std::filesystem::path& image,
                                                 std::span<const std::filesystem::path> fs_uae,
                                                 std::span<const std::filesystem::path> save_images,
                                                 std::span<const std::filesystem::path> retroarch_saves = {});
// The same in this user's folders.
std::vector<std::filesystem::path> find_overlays(const std::filesystem::path& image);

// The warning (without the "korvix: " prefix) after writing the image alone
// while the overlay exists.
std::string overlay_hides_change(const std::filesystem::path& overlay, const std::filesystem::path& image);

}  // namespace korvix::disk_image
