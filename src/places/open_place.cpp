#include "places/open_place.h"

#include "places/fat_place.h"
#include "places/image.h"
#include "places/image_place.h"
#include "places/folder_place.h"

namespace korvix::io {

// The longest leading part of the path that is an existing regular file is
// a disk image, the rest a folder inside it; a path through no file is a
// folder on disk, which works exactly as it always has.
result<std::unique_ptr<place>> open_place(const std::filesystem::path& folder, bool dry_run,
                                          const overlay_choice& overlays, side of) {
    auto image = disk_image::split_image_path(folder);
    if (!image) return image.error();
    if (!image.value()) return std::unique_ptr<place>(std::make_unique<folder_place>(folder));
    const disk_image::image_path& where = *image.value();
    // Told by content: each edition's disk is refused on the other side.
    if (of == side::dos) {
        auto dos = disk_image::recognise_dos_image(where.image);
        if (!dos) return dos.error();
        if (dos.value()) return disk_image::open_fat_place(folder, where, *dos.value(), dry_run);
        return disk_image::not_a_dos_image(where.image);
    }
    // The Amiga side looks for a DOS disk only once it found no Amiga one,
    // so that an Amiga image is read as it always was.
    auto opened = disk_image::open_image_place(folder, where, dry_run, overlays);
    if (opened) return opened;
    if (auto dos = disk_image::recognise_dos_image(where.image); dos && dos.value()) {
        return failure{quoted(where.image) +
                       " is a DOS disk image (FAT); the Amiga path takes a folder or an Amiga disk image"};
    }
    return opened;
}

}  // namespace korvix::io
