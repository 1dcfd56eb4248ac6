#pragma once

// The files behind a floppy read through a UAE-1ADF container: choosing the
// emulator's overlay, reading it, and replacing it on a commit. The merge
// itself is track_merge's.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "places/image.h"
#include "places/image_file.h"
#include "floppy/track_merge.h"
#include "io/result.h"
#include "io/store.h"

namespace korvix::disk_image {

// The container of a floppy's tracks as it was read.
struct track_container {
    std::filesystem::path path;
    std::string shown;
    file_stamp stamp;
    extended_adf tracks;
    container_role role;
    bool packed = false;  // gzipped, as RetroArch leaves an ejected disk's overlay, and written back so
};

// The overlay the choice picks for the image: the one named, the one found,
// none with --no-overlay or when none exists. Several found are refused,
// naming them.
result<std::optional<std::filesystem::path>> chosen_overlay(const std::filesystem::path& image,
                                                            const io::overlay_choice& choice);

// Reads a container file whole, at most EXTENDED_ADF_MAX_SIZE bytes, or as
// many once unpacked when it is gzipped.
result<track_container> read_container(const std::filesystem::path& path, container_role role);

// A floppy as the emulator shows it: its own disk (decoded from the
// container when it is an extended ADF) with the chosen overlay over it.
// image holds the floppy as read, unless it is an extended ADF; when the
// tracks come from a container, image.tracks names it.
result<opened_image> read_through_tracks(opened_image image, const io::overlay_choice& choice);

// The floppy's bytes with the changed blocks written in.
std::vector<std::uint8_t> with_blocks(std::span<const std::uint8_t> disk,
                                      const std::map<std::uint64_t, amiga_disk::block>& changed);

// Writes the changed tracks into the container and replaces it whole, as a
// floppy image is replaced; the image itself, when the container is an
// overlay, is left as it is.
result<image_commit> commit_tracks(const opened_image& image,
                                   const std::map<std::uint64_t, amiga_disk::block>& changed,
                                   const io::commit_settings& settings);

}  // namespace korvix::disk_image
