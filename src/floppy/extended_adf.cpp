/*
 * Reads a track container held wholly in memory and rewrites single tracks in place. Parsing walks
 * the table once, adding up slot sizes to find where each slot starts, and refuses the file at the
 * first length that does not fit. The file's bytes and the track list parsed from them then
 * describe the same table twice, so both put methods fill the slot first and finish through one
 * helper that updates the two together. Slot positions and sizes stay as parsed, which keeps every
 * later slot where the table implies.
 */
#include "floppy/extended_adf.h"

#include <algorithm>
#include <string_view>

#include "amiga/big_endian.h"

namespace korvix::disk_image {

namespace {

constexpr std::string_view MAGIC = "UAE-1ADF";

}  // namespace

// The size test comes first because the comparison reads as many bytes of head as the magic has; a
// shorter or empty head gives false.
bool is_extended_adf(std::span<const std::uint8_t> head) {
    return head.size() >= MAGIC.size() && std::equal(MAGIC.begin(), MAGIC.end(), head.begin(), [](char m, std::uint8_t b) {
               return static_cast<std::uint8_t>(m) == b;
           });
}

result<extended_adf> extended_adf::parse(std::vector<std::uint8_t> file, const std::string& shown) {
    auto refused = [&](const std::string& why) { return failure{"'" + shown + "' is a damaged extended ADF: " + why}; };
    if (!is_extended_adf(file)) return refused("it does not start with UAE-1ADF");
    if (file.size() > EXTENDED_ADF_MAX_SIZE) {
        return refused(std::to_string(file.size()) + " bytes, more than any floppy's tracks take");
    }
    if (file.size() < extended_adf_header::size) return refused("its header is cut short");
    const std::size_t count = get_u16be(file, extended_adf_header::track_count);
    if (count == 0) return refused("its track table is empty");
    // With 160 tracks the table ends at 12 + 160 * 12 = 1932, which is where the first slot
    // starts.
    const std::size_t table_end = extended_adf_header::size + count * extended_adf_entry::size;
    if (table_end > file.size()) {
        return refused("its table of " + std::to_string(count) + " tracks runs past the end of the file");
    }
    extended_adf value;
    std::size_t at = table_end;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = extended_adf_header::size + i * extended_adf_entry::size;
        extended_adf_track track;
        track.type = file[entry + extended_adf_entry::type];
        track.slot_size = get_u32be(file, entry + extended_adf_entry::slot_size) & SLOT_SIZE_MASK;
        track.bit_length = get_u32be(file, entry + extended_adf_entry::bit_length);
        track.slot_at = at;
        // at never passes the file's end, since the table and each earlier slot were checked to
        // fit, so this subtraction cannot wrap.
        if (track.slot_size > file.size() - at) {
            return refused("track " + std::to_string(i) + "'s slot runs past the end of the file");
        }
        if (track.bit_length > std::uint64_t{track.slot_size} * 8) {
            return refused("track " + std::to_string(i) + " holds " + std::to_string(track.bit_length) +
                           " bits in a slot of " + std::to_string(track.slot_size) + " bytes");
        }
        if (track.type != TRACK_DECODED && track.type != TRACK_MFM) {
            return refused("track " + std::to_string(i) + " is of the unknown type " + std::to_string(track.type));
        }
        at += track.slot_size;
        value.tracks_.push_back(track);
    }
    // Moved only now, as the loop above still reads the table from file. Bytes after the last slot
    // are accepted and kept.
    value.file_ = std::move(file);
    return value;
}

std::span<const std::uint8_t> extended_adf::slot(std::size_t track) const {
    const extended_adf_track& t = tracks_.at(track);
    return std::span(file_).subspan(t.slot_at, t.slot_size);
}

// Indexes without a check: both callers have already looked the track up with at(), which throws
// for a bad number.
void extended_adf::set_entry(std::size_t track, std::uint8_t type, std::uint32_t bit_length) {
    const std::size_t entry = extended_adf_header::size + track * extended_adf_entry::size;
    file_[entry + extended_adf_entry::type] = type;
    put_u32be(file_, entry + extended_adf_entry::bit_length, bit_length);
    tracks_[track].type = type;
    tracks_[track].bit_length = bit_length;
}

bool extended_adf::put_mfm(std::size_t track, std::span<const std::uint8_t> raw, std::uint32_t bit_length) {
    const extended_adf_track& t = tracks_.at(track);
    // Refused before anything is written, so false leaves the container unchanged. 100 raw bytes
    // allow a bit_length of at most 800, even in a larger slot.
    if (raw.size() > t.slot_size || bit_length > raw.size() * 8) return false;
    auto slot_bytes = std::span(file_).subspan(t.slot_at, t.slot_size);
    std::fill(std::copy(raw.begin(), raw.end(), slot_bytes.begin()), slot_bytes.end(), std::uint8_t{0});
    set_entry(track, TRACK_MFM, bit_length);
    return true;
}

bool extended_adf::put_decoded(std::size_t track, const mfm::track_data& data) {
    const extended_adf_track& t = tracks_.at(track);
    if (data.size() > t.slot_size) return false;
    auto slot_bytes = std::span(file_).subspan(t.slot_at, t.slot_size);
    std::fill(std::copy(data.begin(), data.end(), slot_bytes.begin()), slot_bytes.end(), std::uint8_t{0});
    // Passing the entry's own bit length back leaves it as it was; only the type changes.
    set_entry(track, TRACK_DECODED, t.bit_length);
    return true;
}

}  // namespace korvix::disk_image
