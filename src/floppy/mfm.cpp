/*
 * Encodes 5632 bytes of sector data as a raw track, and decodes such a track wherever its sectors
 * begin. Encoding builds a sector's data bits and checksums first, then adds clock bits as the
 * words go out, since a clock bit depends on the bit before it. Decoding treats the bytes as a
 * ring, slides a 16-bit window over it for sync words and tries the sector behind a run of them. A
 * sector that fails a check is passed over with the first such reason kept, and the track is
 * refused at the end if a sector number has no good copy.
 */
#include "floppy/mfm.h"

#include <algorithm>
#include <optional>

namespace korvix::mfm {

namespace {

// For the same data bits the clock rule gives 0x44A9; the one clock bit left out makes a word that
// properly clocked data never holds.
constexpr std::uint16_t SYNC = 0x4489;
constexpr std::uint8_t FORMAT_AMIGADOS = 0xFF;
// Tracks stored longer than this are not a floppy's: the emulators write
// about 101 000 bits for a DD track and twice that for an HD one.
constexpr std::uint32_t LONGEST_TRACK_BITS = 4 * RAW_TRACK_BITS;
// A track holds 11 sector headers, and a write that met its own start a part
// of one more; so many more that reading their data would take long is no
// track an emulator wrote.
constexpr std::size_t MOST_HEADERS = 4 * SECTORS;

// The info long: format, track, sector, and sectors left until the gap.
constexpr std::uint32_t info_long(unsigned track, unsigned sector) {
    // Track 5, sector 3 gives 0xFF050308, as 11 - 3 = 8 sectors are left. The mask keeps a large
    // track number out of the format byte.
    return std::uint32_t{FORMAT_AMIGADOS} << 24 | (track & 0xFF) << 16 | sector << 8 | (SECTORS - sector);
}

class raw_writer {
public:
    // High byte first. The last bit is kept for sync words too, so the long after them gets its
    // first clock bit right: 0x4489 ends in 1, which makes that clock bit 0.
    void word(std::uint16_t w) {
        bytes_.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(w));
        last_ = w & 1;
    }
    // A word of zero data bits, clocked after whatever came before it.
    void zeros() { word(static_cast<std::uint16_t>(with_clock(0, last_) >> 16)); }
    void coded(std::uint32_t data_bits) {
        const std::uint32_t c = with_clock(data_bits, last_);
        word(static_cast<std::uint16_t>(c >> 16));
        word(static_cast<std::uint16_t>(c));
    }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
    // Starting from 0 makes the first gap word 0xAAAA; after a 1 bit it would be 0x2AAA.
    bool last_ = false;
};

// The data bits of one sector's coded longs, checksums filled in.
std::array<std::uint32_t, sector_longs::size> sector_data_bits(std::span<const std::uint8_t> data, unsigned track,
                                                               unsigned sector) {
    using namespace sector_longs;
    // The label longs stay zero, so they leave the header sum as it is.
    std::array<std::uint32_t, size> c{};
    const std::uint32_t info_value = info_long(track, sector);
    c[info] = odd_bits(info_value);
    c[info + 1] = even_bits(info_value);
    // All 128 odd halves come before the 128 even ones, so the two halves of one long lie 128
    // longs apart.
    constexpr std::size_t half = SECTOR_BYTES / 4;
    for (std::size_t k = 0; k < half; ++k) {
        const std::uint32_t d = static_cast<std::uint32_t>(data[4 * k]) << 24 | data[4 * k + 1] << 16 |
                                data[4 * k + 2] << 8 | data[4 * k + 3];
        c[sector_longs::data + k] = odd_bits(d);
        c[sector_longs::data + half + k] = even_bits(d);
    }
    std::uint32_t header = 0, body = 0;
    for (std::size_t k = info; k < header_sum; ++k) header ^= c[k];
    for (std::size_t k = sector_longs::data; k < size; ++k) body ^= c[k];
    // A sum masked to the data bits has no odd bits, so its first long is zero and the second
    // holds it whole.
    c[header_sum] = odd_bits(header & DATA_BITS);
    c[header_sum + 1] = even_bits(header & DATA_BITS);
    c[data_sum] = odd_bits(body & DATA_BITS);
    c[data_sum + 1] = even_bits(body & DATA_BITS);
    return c;
}

// The track as a ring of bits.
class bit_ring {
public:
    // The ring only views raw. bits must be above zero for the modulo and must fit inside raw;
    // decode_track checks both first.
    bit_ring(std::span<const std::uint8_t> raw, std::uint32_t bits) : raw_(raw), bits_(bits) {}
    bool bit(std::size_t at) const {
        at %= bits_;
        return (raw_[at / 8] >> (7 - at % 8)) & 1;
    }
    std::uint32_t long_at(std::size_t at) const {
        at %= bits_;
        // Five bytes cover 32 bits from any bit offset. For at = 13 they are bytes 1 to 5, and the
        // shift by 3 drops bits 45 to 47, leaving 13 to 44. Nearer the end the loop below wraps
        // bit by bit.
        if (at + 40 <= bits_) {
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < 5; ++i) v = v << 8 | raw_[at / 8 + i];
            return static_cast<std::uint32_t>(v >> (8 - at % 8));
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 32; ++i) v = v << 1 | static_cast<std::uint32_t>(bit(at + i));
        return v;
    }
    std::uint32_t size() const { return bits_; }

private:
    std::span<const std::uint8_t> raw_;
    std::uint32_t bits_;
};

}  // namespace

std::vector<std::uint8_t> encode_track(const track_data& data, unsigned track) {
    raw_writer out;
    for (std::size_t i = 0; i < GAP_WORDS; ++i) out.zeros();
    for (unsigned sector = 0; sector < SECTORS; ++sector) {
        out.zeros();
        out.zeros();
        out.word(SYNC);
        out.word(SYNC);
        const auto coded = sector_data_bits(std::span(data).subspan(sector * SECTOR_BYTES, SECTOR_BYTES), track,
                                            sector);
        for (std::uint32_t c : coded) out.coded(c);
    }
    return out.take();
}

result<track_data> decode_track(std::span<const std::uint8_t> raw, std::uint32_t bit_length, unsigned track,
                                const std::string& shown) {
    auto refused = [&](const std::string& why) {
        return failure{"'" + shown + "' track " + std::to_string(track) + ": " + why};
    };
    if (bit_length > raw.size() * 8) {
        return refused("its length of " + std::to_string(bit_length) + " bits does not fit its " +
                       std::to_string(raw.size()) + " bytes");
    }
    constexpr std::uint32_t sector_bits = SECTOR_WORDS * 16;
    // The least is 11 × 8704 = 95744 bits, with no gap at all. This also keeps a length of zero
    // from the ring's modulo.
    if (bit_length < SECTORS * sector_bits) {
        return refused("at " + std::to_string(bit_length) + " bits it is too short for 11 sectors");
    }
    if (bit_length > LONGEST_TRACK_BITS) {
        return refused("at " + std::to_string(bit_length) + " bits it is longer than any floppy track");
    }
    const bit_ring ring(raw, bit_length);
    track_data out{};
    std::array<bool, SECTORS> found{};
    std::optional<std::string> first_fault;  // why the first unusable sector was not taken
    std::size_t headers = 0;
    auto fault = [&](std::string why) {
        if (!first_fault) first_fault = std::move(why);
    };
    // Returns nothing both for a sector taken and for one passed over; a failure refuses the whole
    // track.
    auto take_sector = [&](std::size_t start) -> std::optional<failure> {
        using namespace sector_longs;
        std::array<std::uint32_t, size> c;
        // Only the 14 longs before the data are read until the header has passed its checks.
        for (std::size_t k = 0; k < data; ++k) c[k] = ring.long_at(start + 32 * k);
        std::uint32_t header = 0;
        for (std::size_t k = info; k < header_sum; ++k) header ^= c[k];
        if ((header & DATA_BITS) != join_bits(c[header_sum], c[header_sum + 1])) {
            fault("a sector header with a bad checksum");
            return std::nullopt;
        }
        const std::uint32_t info_value = join_bits(c[info], c[info + 1]);
        const unsigned format = info_value >> 24, its_track = (info_value >> 16) & 0xFF,
                       sector = (info_value >> 8) & 0xFF;
        if (format != FORMAT_AMIGADOS) {
            fault("a sector header of format " + std::to_string(format) + " rather than AmigaDOS");
            return std::nullopt;
        }
        if (its_track != track) {
            fault("a sector header of track " + std::to_string(its_track));
            return std::nullopt;
        }
        if (sector >= SECTORS) {
            fault("a sector header numbered " + std::to_string(sector));
            return std::nullopt;
        }
        // Only headers that passed the checks above count, so the 45th refuses the track.
        if (++headers > MOST_HEADERS) return refused("it holds more than " + std::to_string(MOST_HEADERS) + " sector headers");
        for (std::size_t k = data; k < size; ++k) c[k] = ring.long_at(start + 32 * k);
        std::uint32_t body = 0;
        for (std::size_t k = data; k < size; ++k) body ^= c[k];
        if ((body & DATA_BITS) != join_bits(c[data_sum], c[data_sum + 1])) {
            fault("sector " + std::to_string(sector) + " with a bad data checksum");
            return std::nullopt;
        }
        std::array<std::uint8_t, SECTOR_BYTES> bytes;
        constexpr std::size_t half = SECTOR_BYTES / 4;
        for (std::size_t k = 0; k < half; ++k) {
            const std::uint32_t d = join_bits(c[data + k], c[data + half + k]);
            for (std::size_t b = 0; b < 4; ++b) bytes[4 * k + b] = static_cast<std::uint8_t>(d >> (24 - 8 * b));
        }
        std::uint8_t* place = out.data() + sector * SECTOR_BYTES;
        // An equal second copy is accepted; for a differing one nothing here tells which is right.
        if (found[sector]) {
            if (!std::equal(bytes.begin(), bytes.end(), place)) {
                return refused("sector " + std::to_string(sector) + " stands twice, with different data");
            }
            return std::nullopt;
        }
        found[sector] = true;
        std::copy(bytes.begin(), bytes.end(), place);
        return std::nullopt;
    };

    // A sync word may end at any bit, also one that wraps past the end; the
    // sector begins after the last of the sync words that stand together.
    std::uint32_t window = 0;
    // The 15 extra steps let a sync word begin on the last bit and end on bit 14 of the next
    // round.
    const std::size_t scan_end = std::size_t{ring.size()} + 15;
    for (std::size_t at = 0; at < scan_end; ++at) {
        window = window << 1 | static_cast<std::uint32_t>(ring.bit(at));
        if (at < 15 || (window & 0xFFFF) != SYNC) continue;
        const std::size_t start = at + 1;
        // Another sync word follows directly, so this one is skipped and the window meets the next
        // 16 bits on.
        if ((ring.long_at(start) >> 16) == SYNC) continue;
        if (auto refusal = take_sector(start)) return *refusal;
    }
    for (std::size_t sector = 0; sector < SECTORS; ++sector) {
        if (found[sector]) continue;
        std::string why = "sector " + std::to_string(sector) + " is missing or damaged";
        if (first_fault) why += " (the track holds " + *first_fault + ")";
        return refused(why);
    }
    return out;
}

}  // namespace korvix::mfm
