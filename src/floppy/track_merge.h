#pragma once

// A floppy whose tracks live in a UAE-1ADF container: an emulator's overlay,
// whose tracks stand over those of the image, or an extended ADF that is the
// image itself. Every read of such a floppy goes through merged_disk, and
// every write through with_changed_tracks.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "floppy/extended_adf.h"
#include "io/result.h"

namespace korvix::disk_image {

enum class container_role {
    overlay,  // tracks with a bit length stand over the base; the others show it
    image,    // the container is the disk: decoded tracks as they are, MFM decoded
};

// The 160 tracks of a DD floppy, each of mfm::TRACK_BYTES, as the emulator
// shows them. base is the image's own bytes for an overlay (a DD floppy) and
// empty for an image. An overlay's track is read as raw MFM whatever its
// type says, as the emulators read it. shown names the container.
result<std::vector<std::uint8_t>> merged_disk(std::span<const std::uint8_t> base, const extended_adf& container,
                                              container_role role, const std::string& shown);

// The container with every track where `before` and `after` (two merged
// disks) differ written whole: into an overlay as raw MFM, the emulators'
// PAL track; into an image as it was stored, decoded or MFM. Tracks that did
// not change keep their entries and bytes.
result<extended_adf> with_changed_tracks(extended_adf container, container_role role,
                                         std::span<const std::uint8_t> before, std::span<const std::uint8_t> after,
                                         const std::string& shown);

}  // namespace korvix::disk_image
