#include "io/store.h"

#include "io/folder_place.h"

namespace korvix::io {

namespace {

enum class place_kind { folder, disk_image };

// What a folder argument names. The longest leading part of the path that
// is an existing regular file will be a disk image, the rest a folder inside
// it; that decision belongs here and nowhere else. Until images can be
// opened every path is a folder on disk, so a path that leads through a file
// fails as such a folder does ("Not a directory").
place_kind kind_of_place(const std::filesystem::path&) { return place_kind::folder; }

}  // namespace

result<std::unique_ptr<place>> open_place(const std::filesystem::path& folder) {
    switch (kind_of_place(folder)) {
    case place_kind::disk_image:
    case place_kind::folder:
        break;
    }
    return std::unique_ptr<place>(std::make_unique<folder_place>(folder));
}

}  // namespace korvix::io
