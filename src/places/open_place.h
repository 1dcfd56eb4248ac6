#pragma once

#include <filesystem>
#include <memory>

#include "io/result.h"
#include "io/store.h"

// The one factory that sees every kind of place.
namespace korvix::io {

// Which edition's folder a path names: a disk image is read as that
// edition's disk, and the other edition's disk is refused by name.
enum class side { amiga, dos };

// The place a folder argument names: a folder on disk, or a folder inside a
// disk image (the longest leading part of the path that is a regular file is
// the image). A dry run's place changes nothing even when opened: an image's
// pending journal is only reported. A floppy is read through the emulator
// overlay that `overlays` picks. On the DOS side the image is a FAT disk.
result<std::unique_ptr<place>> open_place(const std::filesystem::path& folder, bool dry_run = false,
                                          const overlay_choice& overlays = {}, side of = side::amiga);

}  // namespace korvix::io
