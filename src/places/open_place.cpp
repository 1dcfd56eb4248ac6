#include "places/open_place.h"

#include "places/image.h"
#include "places/image_place.h"
#include "places/folder_place.h"

namespace korvix::io {

// The longest leading part of the path that is an existing regular file is
// a disk image, the rest a folder inside it; a path through no file is a
// folder on disk, which works exactly as it always has.
result<std::unique_ptr<place>> open_place(const std::filesystem::path& folder, bool dry_run,
                                          const overlay_choice& overlays) {
    auto image = disk_image::split_image_path(folder);
    if (!image) return image.error();
    if (image.value()) return disk_image::open_image_place(folder, *image.value(), dry_run, overlays);
    return std::unique_ptr<place>(std::make_unique<folder_place>(folder, dry_run, true));
}

}  // namespace korvix::io
