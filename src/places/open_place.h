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
// overlay that `overlays` picks. An install archive is read with its save
// folder laid over it, found where the emulators keep it or named; so is an
// unpacked install that the Amiga side names, with the save folder named.
// On the DOS side the image is a FAT disk.
// What a path on the command line names, told by content as open_place
// tells it, for the command line to check its options against.
enum class path_kind {
    nothing,     // no such file or folder (yet)
    folder,      // a folder on disk
    floppy,      // a floppy image or an emulator's overlay of one, packed or not
    hard_disk,   // a hard-disk image, or a folder inside one
    archive,     // an install archive, or a folder inside one
    dos_disk,    // a DOS disk image (FAT), or a folder inside one
    other_file,  // a file that is none of these
};
path_kind kind_of_path(const std::filesystem::path& path);

result<std::unique_ptr<place>> open_place(const std::filesystem::path& folder, bool dry_run = false,
                                          const overlay_choice& overlays = {}, side of = side::amiga);

}  // namespace korvix::io
