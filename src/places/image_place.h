#pragma once

#include <filesystem>
#include <memory>

#include "places/image.h"
#include "io/result.h"
#include "io/store.h"

namespace korvix::disk_image {

// A folder inside a disk image, as one place of a run: its files are read
// from the volume, and a job's files are written into the volume in memory,
// checked whole, and committed by replacing the image file once.
// folder is the argument as the user gave it ('Game.adf/Saves'), which
// messages show; where is what split_image_path made of it. A floppy is
// read and written through the emulator overlay that `overlays` picks.
result<std::unique_ptr<io::place>> open_image_place(const std::filesystem::path& folder, const image_path& where,
                                                     bool dry_run = false, const io::overlay_choice& overlays = {});

}  // namespace korvix::disk_image
