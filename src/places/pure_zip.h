#pragma once

// DOSBox Pure (RetroArch) runs a DOS game straight from its ZIP (`.zip`,
// `.dosz`): the game zip is drive C's read-only base, and every file the
// game changes is kept in a save zip in RetroArch's saves folder,
// `<content>.pure.zip` (older versions: `<content>.sav`), with its entry
// FILEMODS.DBP recording the base files the game deleted or renamed. See
// docs/dos-formats.md for the layout.

#include <filesystem>
#include <memory>

#include "io/result.h"
#include "io/store.h"
#include "places/image.h"

namespace korvix::io {

// True for a file that holds a ZIP archive.
bool is_zip_file(const std::filesystem::path& file);

// The folder where.parts names in the game zip (without parts, the one
// folder that holds the game's DOS files), read through its save zip: the
// one named (a file, which need not exist yet), or the one found in
// RetroArch's saves folder. A job writes a new save zip; never the game zip.
// A dry run's place changes nothing.
result<std::unique_ptr<place>> open_pure_zip(const disk_image::image_path& where,
                                             const std::filesystem::path& named_save_zip, bool dry_run);

}  // namespace korvix::io
