#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "fat_fs/disk.h"
#include "io/result.h"
#include "io/store.h"
#include "places/image.h"

namespace korvix::disk_image {

// Whether the image file holds a DOS disk (a FAT volume, a disk with a
// master boot record, either as a fixed VHD), from its first and last
// sectors; nullopt when it holds none, a failure naming what it holds when
// korvix cannot use it.
result<std::optional<fat_fs::dos_disk>> recognise_dos_image(const std::filesystem::path& image);

// The refusal of an image on the DOS side that holds no DOS disk, naming
// the Amiga disk it holds where it holds one.
failure not_a_dos_image(const std::filesystem::path& image);

// A folder inside a FAT image, as the DOS side of a run: files are read
// from the volume, and a job's files are written into it in memory, checked,
// and committed in place behind the journal that hard-disk images have, as
// their changed 512-byte sectors (a VHD's footer lies outside them).
// folder is the argument as the user gave it ('dos.img/2/GAME'); where is
// what split_image_path made of it.
result<std::unique_ptr<io::place>> open_fat_place(const std::filesystem::path& folder, const image_path& where,
                                                   const fat_fs::dos_disk& disk, bool dry_run = false);

// Blocks read in place of a FAT image file's own as it is opened, numbered
// as the image file numbers them, or null for none: the web page's lent
// image, read again after a run that handed its changed blocks over (see
// take_hard_disk_blocks_with) instead of writing them. An empty function,
// the default, reads the file alone.
using laid_fat_blocks = std::function<std::shared_ptr<const std::map<std::uint64_t, amiga_disk::block>>(
    const std::filesystem::path& image)>;
void lay_over_fat_images_with(laid_fat_blocks laid);

}  // namespace korvix::disk_image
