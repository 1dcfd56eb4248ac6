#pragma once

// An AmigaDOS floppy track as the drive sees it: 11 sectors of 512 bytes,
// each behind a 0x4489 sync word and coded as MFM, the odd bits of each long
// apart from its even bits. Emulators keep the tracks the emulated machine
// wrote in this form, so their overlays are read and written through here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/result.h"

namespace korvix::mfm {

constexpr std::size_t SECTORS = 11, SECTOR_BYTES = 512;
constexpr std::size_t TRACK_BYTES = SECTORS * SECTOR_BYTES;  // 5632, as a plain image holds a track
constexpr std::size_t DD_TRACKS = 160;                       // 80 cylinders, 2 sides

// The raw track as the emulators build it: a gap of 350 words, then the
// sectors one after the other.
constexpr std::size_t GAP_WORDS = 350, SECTOR_WORDS = 544;
constexpr std::size_t RAW_TRACK_BYTES = 2 * (GAP_WORDS + SECTORS * SECTOR_WORDS);  // 12668
constexpr std::uint32_t RAW_TRACK_BITS = RAW_TRACK_BYTES * 8;                        // 101344, a PAL track
static_assert(RAW_TRACK_BYTES == 12668 && RAW_TRACK_BITS == 101344);

// One sector after its sync words, in coded longs (each an odd half and an
// even half): the info long, the 16-byte label, the header checksum, the data
// checksum, the 512 data bytes.
namespace sector_longs {
constexpr std::size_t info = 0, label = 2, header_sum = 10, data_sum = 12, data = 14;
constexpr std::size_t size = data + 2 * SECTOR_BYTES / 4;
static_assert(size * 4 + 8 == SECTOR_WORDS * 2, "two preamble and two sync words, then the coded longs");
}  // namespace sector_longs

using track_data = std::array<std::uint8_t, TRACK_BYTES>;

// The odd/even split of a data long, and its inverse.
constexpr std::uint32_t DATA_BITS = 0x55555555;
constexpr std::uint32_t odd_bits(std::uint32_t d) { return (d >> 1) & DATA_BITS; }
constexpr std::uint32_t even_bits(std::uint32_t d) { return d & DATA_BITS; }
constexpr std::uint32_t join_bits(std::uint32_t odd, std::uint32_t even) {
    return ((odd & DATA_BITS) << 1) | (even & DATA_BITS);
}
// A coded long with its clock bits set: a clock bit is 1 between two data
// bits of 0; `previous` is the last bit written before the long.
constexpr std::uint32_t with_clock(std::uint32_t data_bits, bool previous) {
    const std::uint32_t d = data_bits & DATA_BITS;
    std::uint32_t clock = ~((d << 1) | (d >> 1)) & ~DATA_BITS;
    if (previous) clock &= 0x7FFFFFFF;
    return d | clock;
}

// The track numbered `track` (cylinder × 2 + side) in the emulators' layout:
// RAW_TRACK_BYTES bytes, the gap first.
std::vector<std::uint8_t> encode_track(const track_data& data, unsigned track);

// The sectors of a raw track of bit_length bits (at most raw.size() × 8),
// found wherever they begin, also when one wraps past the end of the track.
// Each sector must stand once with sound checksums and the track's number.
// shown names the file in a refusal, which names the track too.
result<track_data> decode_track(std::span<const std::uint8_t> raw, std::uint32_t bit_length, unsigned track,
                                const std::string& shown);

}  // namespace korvix::mfm
