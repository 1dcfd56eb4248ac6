#pragma once

// What lies between a path on the command line and a volume's blocks: which
// part of the path is an image, what kind of image it is, which partition,
// and how the changed blocks get back into the image file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "amiga_disk/volume.h"
#include "places/image_file.h"
#include "hard_disk/partition_table.h"
#include "places/recognise.h"
#include "io/result.h"
#include "io/store.h"

namespace korvix::disk_image {

// A folder argument that reaches into an image: the image file, and the
// path parts after it (for a hard-disk image the partition part first).
struct image_path {
    std::filesystem::path image;
    std::vector<std::string> parts;  // in ISO-8859-1, as the disk spells names
};

// The longest leading part of the path that is an existing regular file is
// the image. A path with no such part names a plain folder: nullopt. Empty
// and "." parts are dropped; ".." inside an image is refused, since Amiga
// paths have no such name, and so is a character that ISO-8859-1 cannot hold.
result<std::optional<image_path>> split_image_path(const std::filesystem::path& folder);

struct track_container;

struct opened_image {
    image_kind kind;
    std::filesystem::path path;                        // the image file
    std::string shown;                                 // as messages show the volume, escaped: Game.adf, Work.hdf/DH0
    std::unique_ptr<amiga_disk::block_source> blocks;  // the volume's blocks, numbered from its boot block
    std::optional<partition> chosen;                   // for an image with a partition table
    std::vector<std::string> folder_parts;             // the folder inside the volume
    file_stamp stamp;                                  // the image file as it was read
    const memory_blocks* floppy = nullptr;             // blocks, when they are a floppy in memory
    const file_blocks* file = nullptr;                 // blocks, when they are read from the image file
    std::optional<std::string> recovery_notice;        // what was done with an interrupted commit's journal
    // A floppy whose tracks are kept in a container (an emulator's overlay,
    // or the extended ADF that is the image): the blocks are the disk as the
    // emulator shows it, and a commit writes the container.
    std::shared_ptr<const track_container> tracks = nullptr;
};

// Recognises the image by its content and opens the volume's blocks: a floppy
// read whole (unpacked when packed), a hard-disk image read block by block
// from the partition the first part names. parts are the path parts after
// the image. First an interrupted commit's journal is dealt with (see
// recover_image); a dry run only looks, and reads the image as the roll-back
// would leave it. A floppy is read through the emulator overlay that
// `overlays` picks.
result<opened_image> open_image(const std::filesystem::path& image, std::span<const std::string> parts,
                                bool dry_run = false, const io::overlay_choice& overlays = {});

// The folder whose lock keeps two runs from writing the image at once: that
// of the file the path finally names, so that every name of one image (a
// link, its real name) takes the same lock.
std::filesystem::path lock_folder_of(const std::filesystem::path& image);

struct image_commit {
    std::optional<std::filesystem::path> backup;  // where the old image is (or would be) kept
    std::optional<copy_method> method;            // how a hard-disk image's backup was made
};

// What a commit tells of the backup it kept, or in a dry run would keep
// ("the old overlay" for an overlay's); nothing where it kept none.
std::optional<std::string> backup_notice(const image_commit& commit, bool dry_run, const char* kept = "image");

// Writes the changed blocks (numbered as the volume numbers them) back: a
// floppy is replaced whole by a rename, packed again when it was packed; a
// hard-disk image is written in place behind a journal (see in_place.h).
// Either way the image is left as it was on any failure, when it changed
// since it was opened, or when another program holds it open.
result<image_commit> commit_image(const opened_image& image, const std::map<std::uint64_t, amiga_disk::block>& changed,
                                  const io::commit_settings& settings);

// Where the changed blocks of a hard-disk image go when the image file may
// not be rewritten (the web page's picked file, which the browser lends
// read-only): the blocks, numbered as the image file numbers them, are handed
// over instead, once every check of the commit has passed. An empty taker,
// the default, writes them into a copy of the image as above.
using hard_disk_block_taker = std::function<result<done>(const std::filesystem::path& image,
                                                         const std::map<std::uint64_t, amiga_disk::block>& changed)>;
void take_hard_disk_blocks_with(hard_disk_block_taker taker);

}  // namespace korvix::disk_image
