/*
 * Turns a UAE-1ADF container into a flat DD disk and puts changes to that disk back into the
 * container. merged_disk lays the container's tracks over a base, or over zeros for an image. A
 * caller edits a copy of the result, then hands both states to with_changed_tracks, which compares
 * them track by track and encodes only those that differ. Both use the same layout, track t
 * starting at byte t * TRACK_BYTES.
 */
#include "floppy/track_merge.h"

#include <algorithm>

namespace korvix::disk_image {

namespace {

using mfm::DD_TRACKS;
using mfm::TRACK_BYTES;

constexpr std::size_t DD_BYTES = DD_TRACKS * TRACK_BYTES;

std::string track_fault(const std::string& shown, std::size_t track, const std::string& why) {
    return "'" + shown + "' track " + std::to_string(track) + ": " + why;
}

}  // namespace

result<std::vector<std::uint8_t>> merged_disk(std::span<const std::uint8_t> base, const extended_adf& container,
                                              container_role role, const std::string& shown) {
    const auto& tracks = container.tracks();
    if (role == container_role::overlay && base.size() != DD_BYTES) {
        return failure{"'" + shown + "' is an overlay of a floppy of " + std::to_string(base.size()) +
                       " bytes; korvix reads overlays of DD floppies only"};
    }
    if (role == container_role::image && tracks.size() < DD_TRACKS) {
        return failure{"'" + shown + "' holds " + std::to_string(tracks.size()) + " tracks; a DD floppy has " +
                       std::to_string(DD_TRACKS)};
    }
    // Zeros are what an image's unformatted tracks read as; for an overlay the base replaces them
    // all.
    std::vector<std::uint8_t> disk(DD_BYTES, 0);
    if (role == container_role::overlay) std::copy(base.begin(), base.end(), disk.begin());
    // Tracks past DD_TRACKS are ignored. An overlay may hold fewer: with 80, tracks 80 to 159 keep
    // the base's bytes.
    for (std::size_t t = 0; t < std::min(tracks.size(), DD_TRACKS); ++t) {
        const extended_adf_track& track = tracks[t];
        const auto slot = container.slot(t);
        auto into = disk.begin() + static_cast<std::ptrdiff_t>(t * TRACK_BYTES);
        if (role == container_role::image && track.type == TRACK_DECODED) {
            // A longer slot is accepted and only its first TRACK_BYTES are taken; a shorter one
            // passes only when it is empty and has no bit length.
            if (slot.size() < TRACK_BYTES) {
                if (track.bit_length == 0 && slot.empty()) continue;  // an unformatted track
                return failure{track_fault(shown, t, "a decoded track of " + std::to_string(slot.size()) +
                                                         " bytes, not " + std::to_string(TRACK_BYTES))};
            }
            std::copy_n(slot.begin(), TRACK_BYTES, into);
            continue;
        }
        if (track.bit_length == 0) continue;
        auto decoded = mfm::decode_track(slot, track.bit_length, static_cast<unsigned>(t), shown);
        if (!decoded) return decoded.error();
        std::copy(decoded.value().begin(), decoded.value().end(), into);
    }
    return disk;
}

result<extended_adf> with_changed_tracks(extended_adf container, container_role role,
                                         std::span<const std::uint8_t> before, std::span<const std::uint8_t> after,
                                         const std::string& shown) {
    // The comparison below runs over DD_BYTES in both spans, so a shorter one would be read past
    // its end.
    if (before.size() != DD_BYTES || after.size() != DD_BYTES) {
        return failure{"cannot write '" + shown + "': the disk is not a DD floppy"};
    }
    for (std::size_t t = 0; t < DD_TRACKS; ++t) {
        const auto at = static_cast<std::ptrdiff_t>(t * TRACK_BYTES);
        if (std::equal(before.begin() + at, before.begin() + at + TRACK_BYTES, after.begin() + at)) continue;
        // Only a changed track needs a slot, so a short overlay can still be written while the
        // changes stay within its tracks.
        if (t >= container.tracks().size()) {
            return failure{track_fault(shown, t, "korvix changed it, but the file has no slot for it")};
        }
        mfm::track_data data;
        std::copy_n(after.begin() + at, TRACK_BYTES, data.begin());
        const extended_adf_track& track = container.tracks()[t];
        bool fits;
        // An image's decoded track with a slot under TRACK_BYTES, such as an unformatted one, is
        // tried as MFM instead.
        if (role == container_role::image && track.type == TRACK_DECODED && track.slot_size >= TRACK_BYTES) {
            fits = container.put_decoded(t, data);
        } else {
            fits = container.put_mfm(t, mfm::encode_track(data, static_cast<unsigned>(t)), mfm::RAW_TRACK_BITS);
        }
        if (!fits) {
            return failure{track_fault(shown, t, "its slot of " + std::to_string(track.slot_size) +
                                                     " bytes cannot hold the changed track")};
        }
    }
    return container;
}

}  // namespace korvix::disk_image
