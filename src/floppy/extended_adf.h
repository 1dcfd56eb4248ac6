#pragma once

// The UAE-1ADF container: a table of tracks, each with its type, the size of
// its slot and how many bits of the slot are valid, then the slots back to
// back. Emulators use it for their overlays (Game.sdf, Game_save.adf) and
// WinUAE for images it rewrites. A slot's size places every later slot, so
// a write changes what a slot holds, never its size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "floppy/mfm.h"
#include "io/result.h"

namespace korvix::disk_image {

// The file's header and each track's entry in the table.
namespace extended_adf_header {
constexpr std::size_t magic = 0, reserved = 8, track_count = 10;
constexpr std::size_t size = 12;
}  // namespace extended_adf_header
namespace extended_adf_entry {
constexpr std::size_t reserved = 0, revolutions = 2, type = 3, slot_size = 4, bit_length = 8;
constexpr std::size_t size = 12;
static_assert(bit_length + 4 == size);
}  // namespace extended_adf_entry

constexpr std::uint8_t TRACK_DECODED = 0, TRACK_MFM = 1;
// The slot size is read from the entry's low 24 bits, as the emulators do.
constexpr std::uint32_t SLOT_SIZE_MASK = 0x00FFFFFF;
// The largest container korvix reads: 166 tracks in slots of twice a PAL
// track are under 4.3 MB.
constexpr std::uint64_t EXTENDED_ADF_MAX_SIZE = 16u << 20;

bool is_extended_adf(std::span<const std::uint8_t> head);

struct extended_adf_track {
    std::uint8_t type = TRACK_MFM;
    std::uint32_t bit_length = 0;  // 0: the track is absent
    std::size_t slot_at = 0;       // where its slot starts in the file
    std::uint32_t slot_size = 0;
};

// A container as a value: the file's bytes and its table read from them.
class extended_adf {
public:
    // Every length is checked against the file; shown names it in a refusal.
    static result<extended_adf> parse(std::vector<std::uint8_t> file, const std::string& shown);

    const std::vector<extended_adf_track>& tracks() const { return tracks_; }
    std::span<const std::uint8_t> slot(std::size_t track) const;
    const std::vector<std::uint8_t>& bytes() const { return file_; }

    // Puts a track into its slot, the rest of the slot zero-filled, and sets
    // its entry: raw MFM of bit_length bits, or a decoded AmigaDOS track
    // (whose entry keeps its bit length). False when it does not fit.
    bool put_mfm(std::size_t track, std::span<const std::uint8_t> raw, std::uint32_t bit_length);
    bool put_decoded(std::size_t track, const mfm::track_data& data);

private:
    void set_entry(std::size_t track, std::uint8_t type, std::uint32_t bit_length);
    std::vector<std::uint8_t> file_;
    std::vector<extended_adf_track> tracks_;
};

}  // namespace korvix::disk_image
