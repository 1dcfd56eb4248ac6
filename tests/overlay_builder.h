#pragma once

// UAE-1ADF containers and raw MFM tracks built the way an emulator builds
// them, bit by bit and apart from korvix's own codec, so that the tests can
// hand korvix overlays it did not write itself.

#include <cstdint>
#include <span>
#include <vector>

namespace korvix::test {

constexpr std::size_t OVERLAY_TRACKS = 166;
constexpr std::uint32_t FS_UAE_SLOT = 12668, WINUAE_SLOT = 12784, PAL_TRACK_BITS = 101344;
constexpr std::size_t ADF_TRACK_BYTES = 5632;

// A container with every track absent, as an emulator creates it.
inline std::vector<std::uint8_t> empty_container(std::size_t tracks = OVERLAY_TRACKS,
                                                 std::uint32_t slot = FS_UAE_SLOT) {
    std::vector<std::uint8_t> file(12 + 12 * tracks + tracks * slot, 0);
    const char magic[] = "UAE-1ADF";
    std::copy(magic, magic + 8, file.begin());
    file[10] = static_cast<std::uint8_t>(tracks >> 8);
    file[11] = static_cast<std::uint8_t>(tracks);
    for (std::size_t t = 0; t < tracks; ++t) {
        std::uint8_t* entry = file.data() + 12 + 12 * t;
        entry[3] = 1;
        for (int i = 0; i < 4; ++i) entry[4 + i] = static_cast<std::uint8_t>(slot >> (24 - 8 * i));
    }
    return file;
}

// Sets a track's type, bit length and slot bytes (its slot of `slot` bytes).
inline void put_container_track(std::vector<std::uint8_t>& file, std::size_t track, std::span<const std::uint8_t> data,
                                std::uint32_t bits, std::uint8_t type = 1, std::uint32_t slot = FS_UAE_SLOT) {
    const std::size_t tracks = static_cast<std::size_t>(file[10]) << 8 | file[11];
    std::uint8_t* entry = file.data() + 12 + 12 * track;
    entry[3] = type;
    for (int i = 0; i < 4; ++i) entry[8 + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
    std::uint8_t* at = file.data() + 12 + 12 * tracks + track * slot;
    std::fill(at, at + slot, std::uint8_t{0});
    std::copy(data.begin(), data.end(), at);
}

// Writes MFM one data bit at a time: a clock bit before each, 1 only
// between two zeros.
class mfm_bits {
public:
    void raw_word(std::uint16_t w) {
        for (int i = 15; i >= 0; --i) bit((w >> i) & 1);
    }
    void data(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            const bool d = (value >> i) & 1;
            bit(!last_ && !d);
            bit(d);
        }
    }
    // A long as its odd bits, then its even bits: 16 data bits each.
    void odd_even(std::uint32_t value) {
        std::uint32_t odd = 0, even = 0;
        for (int i = 0; i < 16; ++i) {
            odd |= ((value >> (2 * i + 1)) & 1) << i;
            even |= ((value >> (2 * i)) & 1) << i;
        }
        data(odd, 16);
        data(even, 16);
    }
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out((bits_.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < bits_.size(); ++i) out[i / 8] |= static_cast<std::uint8_t>(bits_[i] << (7 - i % 8));
        return out;
    }

private:
    void bit(bool b) {
        bits_.push_back(b);
        last_ = b;
    }
    std::vector<bool> bits_;
    bool last_ = false;
};

inline std::uint32_t long_at(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
}

// One AmigaDOS track as an emulator writes it: the gap, then the 11 sectors.
// The checksums are worked out on the data bits alone, as the Amiga does.
inline std::vector<std::uint8_t> emulator_track(std::span<const std::uint8_t> track_bytes, unsigned track) {
    mfm_bits out;
    for (int i = 0; i < 350; ++i) out.data(0, 8);
    for (unsigned s = 0; s < 11; ++s) {
        out.data(0, 16);
        out.raw_word(0x4489);
        out.raw_word(0x4489);
        const std::uint32_t info = 0xFF000000u | track << 16 | s << 8 | (11 - s);
        const auto sector = track_bytes.subspan(s * 512, 512);
        auto fold = [](std::uint32_t v) { return (v >> 1 ^ v) & 0x55555555; };
        const std::uint32_t header_sum = fold(info);
        std::uint32_t data_sum = 0;
        for (std::size_t k = 0; k < 512; k += 4) data_sum ^= fold(long_at(sector, k));
        out.odd_even(info);
        for (int i = 0; i < 4; ++i) out.odd_even(0);
        out.odd_even(header_sum);
        out.odd_even(data_sum);
        // The data as all its odd bits, then all its even bits.
        for (int half = 1; half >= 0; --half) {
            for (std::size_t k = 0; k < 512; k += 4) {
                const std::uint32_t v = long_at(sector, k) >> half;
                std::uint32_t bits = 0;
                for (int i = 0; i < 16; ++i) bits |= ((v >> (2 * i)) & 1) << i;
                out.data(bits, 16);
            }
        }
    }
    return out.bytes();
}

// The track's bits turned by `by` bits, as a drive's write that began
// anywhere in the rotation leaves it.
inline std::vector<std::uint8_t> rotated(std::span<const std::uint8_t> raw, std::size_t bits, std::size_t by) {
    std::vector<std::uint8_t> out(raw.size(), 0);
    for (std::size_t i = 0; i < bits; ++i) {
        const std::size_t from = (i + by) % bits;
        if ((raw[from / 8] >> (7 - from % 8)) & 1) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

}  // namespace korvix::test
