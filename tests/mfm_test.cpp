// The MFM track codec and the UAE-1ADF container against tracks built bit by
// bit as an emulator writes them, turned anywhere in the rotation, and with
// single bits flipped.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "floppy/extended_adf.h"
#include "floppy/mfm.h"
#include "floppy/track_merge.h"
#include "overlay_builder.h"

namespace korvix::disk_image {
namespace {

using bytes = std::vector<std::uint8_t>;
using mfm::track_data;

// The same seed gives the same disk on every platform, since the standard fixes this generator's
// sequence; different seeds give disks that tests can tell apart.
bytes disk_of(unsigned seed) {
    std::mt19937 random(seed);
    bytes disk(mfm::DD_TRACKS * mfm::TRACK_BYTES);
    for (std::uint8_t& b : disk) b = static_cast<std::uint8_t>(random());
    // Runs of zeros and ones, where the clock bits matter most.
    std::fill(disk.begin() + 100, disk.begin() + 700, 0x00);
    // With 512-byte sectors both runs lie in track 0: the zeros cross from sector 0 into sector 1,
    // and the ones follow at byte 700 and end in sector 2. So the clocking is tried across a
    // sector boundary and at a change from all zeros to all ones.
    std::fill(disk.begin() + 700, disk.begin() + 1300, 0xFF);
    return disk;
}

// Cuts the decoded bytes of track t out of a disk; t must be below the disk's track count, as
// nothing here checks it.
track_data track_of(const bytes& disk, std::size_t t) {
    track_data data;
    std::copy_n(disk.begin() + static_cast<std::ptrdiff_t>(t * mfm::TRACK_BYTES), mfm::TRACK_BYTES, data.begin());
    return data;
}

// Turns a success into the text "no error", so a case that should have been refused fails its
// comparison with a readable message instead of reading an error that is not there.
std::string error_of(const auto& result) { return result ? std::string("no error") : result.error().message; }

TEST(mfm, longs_split_and_clocked_as_worked_out_by_hand) {
    // 0xFF00000B, the info long of track 0 sector 0: odd bits 1111 0000 ... 0101.
    EXPECT_EQ(mfm::odd_bits(0xFF00000B), 0x55000005u);
    // The low byte 0x0B is 1011: its odd bits, shifted down by one, give 0101 = 5, and its even
    // bits give 0001 = 1. Joining computes 5 * 2 + 1 = 0x0B again.
    EXPECT_EQ(mfm::even_bits(0xFF00000B), 0x55000001u);
    EXPECT_EQ(mfm::join_bits(0x55000005, 0x55000001), 0xFF00000Bu);
    // Zeros are all clock; after a 1 the first clock stays 0.
    EXPECT_EQ(mfm::with_clock(0, false), 0xAAAAAAAAu);
    // The flag tells whether the data bit just before this long was a 1. If so, the clock in bit
    // 31 has a 1 beside it and must stay 0, which turns the leading 0xA into 0x2.
    EXPECT_EQ(mfm::with_clock(0, true), 0x2AAAAAAAu);
    // With a 1 in each data position no clock has zeros on both sides, so none is set.
    EXPECT_EQ(mfm::with_clock(0x55555555, false), 0x55555555u);
    // A 1 in bit 30 clears the clocks on both sides of it.
    EXPECT_EQ(mfm::with_clock(0x40000000, false), 0x4AAAAAAAu);
    // Bit 0 clears the clock in bit 1, turning the last 0xA into 0x9. The clock on its other side
    // belongs to the next long and is reached through that long's flag.
    EXPECT_EQ(mfm::with_clock(0x00000001, false), 0xAAAAAAA9u);
}

TEST(mfm, every_track_of_a_disk_encodes_as_an_emulator_writes_it_and_decodes_back) {
    const bytes disk = disk_of(1);
    for (unsigned t = 0; t < mfm::DD_TRACKS; ++t) {
        const track_data data = track_of(disk, t);
        const bytes raw = mfm::encode_track(data, t);
        // The comparison with a separately built track matters: an encoder and decoder sharing one
        // mistake would still pass the round trip below.
        ASSERT_EQ(raw, test::emulator_track(data, t)) << "track " << t;
        auto decoded = mfm::decode_track(raw, mfm::RAW_TRACK_BITS, t, "x.sdf");
        ASSERT_TRUE(decoded) << decoded.error().message;
        ASSERT_EQ(decoded.value(), data) << "track " << t;
    }
}

TEST(mfm, tracks_turned_by_any_number_of_bits_decode_also_when_a_sector_wraps) {
    const bytes disk = disk_of(2);
    std::mt19937 random(7);
    for (unsigned t = 0; t < 40; ++t) {
        const track_data data = track_of(disk, t);
        const bytes raw = test::emulator_track(data, t);
        // The seed is fixed, so a failing turn comes back on the next run. The turn counts bits,
        // not bytes, so syncs and sectors can start in the middle of a byte.
        const std::size_t by = random() % mfm::RAW_TRACK_BITS;
        auto decoded = mfm::decode_track(test::rotated(raw, mfm::RAW_TRACK_BITS, by), mfm::RAW_TRACK_BITS, t, "x.sdf");
        ASSERT_TRUE(decoded) << "turned by " << by << ": " << decoded.error().message;
        EXPECT_EQ(decoded.value(), data) << "turned by " << by;
    }
    // A slot longer than the track, with a few bits of it unused.
    const track_data data = track_of(disk, 9);
    bytes raw = test::rotated(test::emulator_track(data, 9), mfm::RAW_TRACK_BITS, 12345);
    // The filler after the track must not be read: a sector cut by the end of the track goes on at
    // bit 0, so the decoder has to wrap at the bit length and not at the end of the slot.
    raw.resize(test::WINUAE_SLOT, 0x55);
    auto decoded = mfm::decode_track(raw, mfm::RAW_TRACK_BITS, 9, "x.sdf");
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded.value(), data);
}

TEST(mfm, damaged_tracks_are_refused_naming_the_file_and_the_track) {
    const track_data data = track_of(disk_of(3), 5);
    const bytes good = mfm::encode_track(data, 5);
    // Positions are counted in 16-bit words, hence the factor 2. Sectors lie in number order after
    // the gap, so three whole sectors precede this one.
    constexpr std::size_t sector3 = 2 * (mfm::GAP_WORDS + 3 * mfm::SECTOR_WORDS);
    constexpr std::size_t longs = sector3 + 8;  // after the preamble and the syncs
    struct damage {
        const char* what;
        std::size_t byte;
        std::uint8_t flip;  // xor'ed in; 0 with a replacement below
        std::string expected;
    };
    // The offsets follow the sector's layout in longs: info 0 and 1, label 2 to 9, header checksum
    // 10 and 11, data checksum 12 and 13, data from 14. The single-bit flips hit data bits, since
    // a clock bit carries no value. A damaged header cannot vouch for its sector number, so its
    // message gives none; damaged data can still be laid to sector 3.
    const damage cases[] = {
        {"a data bit of the info long", longs + 2, 0x01,
         "'x.sdf' track 5: sector 3 is missing or damaged (the track holds a sector header with a bad checksum)"},
        {"a data bit of the label", longs + 8 + 13, 0x04,
         "'x.sdf' track 5: sector 3 is missing or damaged (the track holds a sector header with a bad checksum)"},
        {"a data bit of the data", longs + 4 * 14 + 700, 0x10,
         "'x.sdf' track 5: sector 3 is missing or damaged (the track holds sector 3 with a bad data checksum)"},
        {"a data bit of the data checksum", longs + 4 * 13 + 3, 0x01,
         "'x.sdf' track 5: sector 3 is missing or damaged (the track holds sector 3 with a bad data checksum)"},
        {"the second sync word", sector3 + 6, 0xFF,
         "'x.sdf' track 5: sector 3 is missing or damaged (the track holds a sector header with a bad checksum)"},
    };
    for (const damage& c : cases) {
        bytes raw = good;
        raw[c.byte] ^= c.flip;
        EXPECT_EQ(error_of(mfm::decode_track(raw, mfm::RAW_TRACK_BITS, 5, "x.sdf")), c.expected) << c.what;
    }

    bytes no_sync = good;
    // Both sync words go, so no header is found at this place at all and the message has no note
    // in brackets, unlike the cases above.
    no_sync[sector3 + 4] = no_sync[sector3 + 6] = 0xAA;
    no_sync[sector3 + 5] = no_sync[sector3 + 7] = 0xAA;
    EXPECT_EQ(error_of(mfm::decode_track(no_sync, mfm::RAW_TRACK_BITS, 5, "x.sdf")),
              "'x.sdf' track 5: sector 3 is missing or damaged");
    // An intact track read under another number: its headers are sound but name track 5, so sector
    // 0 is already missing for track 6.
    EXPECT_EQ(error_of(mfm::decode_track(good, mfm::RAW_TRACK_BITS, 6, "x.sdf")),
              "'x.sdf' track 6: sector 0 is missing or damaged (the track holds a sector header of track 5)");
    // Copies of one sector over and over: the reading stops at a bound.
    bytes repeated;
    // Each copy is the 1088 bytes of the first sector after the 700-byte gap. 45 copies are one
    // more than the bound of 44 headers, and all of them are sound, so it is the count that stops
    // the reading.
    for (int i = 0; i < 45; ++i) repeated.insert(repeated.end(), good.begin() + 700, good.begin() + 700 + 1088);
    EXPECT_EQ(error_of(mfm::decode_track(repeated, static_cast<std::uint32_t>(repeated.size() * 8), 5, "x.sdf")),
              "'x.sdf' track 5: it holds more than 44 sector headers");
    // Eleven sectors of 1088 bytes take 95744 bits, far more than 50000.
    EXPECT_EQ(error_of(mfm::decode_track(good, 50000, 5, "x.sdf")),
              "'x.sdf' track 5: at 50000 bits it is too short for 11 sectors");
    // 12668 bytes hold 101344 bits, so one bit more would be read past the end.
    EXPECT_EQ(error_of(mfm::decode_track(good, mfm::RAW_TRACK_BITS + 1, 5, "x.sdf")),
              "'x.sdf' track 5: its length of 101345 bits does not fit its 12668 bytes");
}

// ---- the container and the merge

TEST(extended_adf, a_table_that_does_not_fit_its_file_is_refused) {
    bytes file = test::empty_container(4, 100);
    struct bad {
        const char* what;
        std::function<void(bytes&)> spoil;
        std::string expected;
    };
    // The header takes 12 bytes with the track count in its last ones, so 0x10 in byte 10 makes
    // the count 0x1004 = 4100. Each table entry takes 12 bytes more: type, slot size, bit length.
    // A 4 in byte 10 of track 1's entry makes its length 4 * 256 = 1024 bits, where a slot of 100
    // bytes holds 800.
    const bad cases[] = {
        {"cut in its header", [](bytes& f) { f.resize(11); }, "its header is cut short"},
        {"no tracks", [](bytes& f) { f[11] = 0; }, "its track table is empty"},
        {"a table past the end", [](bytes& f) { f[10] = 0x10; }, "its table of 4100 tracks runs past the end of the file"},
        {"a slot past the end", [](bytes& f) { f.pop_back(); }, "track 3's slot runs past the end of the file"},
        {"more bits than the slot", [](bytes& f) { f[12 + 12 + 10] = 4; }, "track 1 holds 1024 bits in a slot of 100 bytes"},
        {"an unknown type", [](bytes& f) { f[12 + 3] = 2; }, "track 0 is of the unknown type 2"},
    };
    for (const bad& c : cases) {
        // Each case spoils its own copy, so the damage does not add up.
        bytes spoilt = file;
        c.spoil(spoilt);
        EXPECT_EQ(error_of(extended_adf::parse(spoilt, "x.sdf")), "'x.sdf' is a damaged extended ADF: " + c.expected)
            << c.what;
    }
    // The slot size is read from its low 24 bits.
    file[12 + 4] = 0x7F;
    auto parsed = extended_adf::parse(file, "x.sdf");
    ASSERT_TRUE(parsed) << parsed.error().message;
    // The field now reads 0x7F000064, and its low 24 bits are still 0x64 = 100.
    EXPECT_EQ(parsed.value().tracks()[0].slot_size, 100u);
}

TEST(extended_adf, overlay_tracks_stand_over_the_base_and_a_write_changes_only_the_changed_tracks) {
    const bytes base = disk_of(4), shown_disk = disk_of(5);
    bytes file = test::empty_container(test::OVERLAY_TRACKS, test::WINUAE_SLOT);
    // Track 3 as an emulator wrote it, turned; track 7 marked decoded, which
    // an overlay is read as MFM all the same.
    const bytes track3 = test::rotated(test::emulator_track(track_of(shown_disk, 3), 3), test::PAL_TRACK_BITS, 4321);
    test::put_container_track(file, 3, track3, test::PAL_TRACK_BITS, 1, test::WINUAE_SLOT);
    test::put_container_track(file, 7, test::emulator_track(track_of(shown_disk, 7), 7), test::PAL_TRACK_BITS, 0,
                              test::WINUAE_SLOT);
    auto overlay = extended_adf::parse(file, "Game_save.adf");
    ASSERT_TRUE(overlay) << overlay.error().message;
    auto merged = merged_disk(base, overlay.value(), container_role::overlay, "Game_save.adf");
    ASSERT_TRUE(merged) << merged.error().message;
    for (std::size_t t = 0; t < mfm::DD_TRACKS; ++t) {
        // The tracks left empty in the overlay must show the base.
        EXPECT_EQ(track_of(merged.value(), t), track_of(t == 3 || t == 7 ? shown_disk : base, t)) << "track " << t;
    }

    // A change to tracks 7 and 100: those two become PAL tracks of type 1,
    // everything else of the file stays byte for byte.
    bytes after = merged.value();
    // One flipped bit is enough to make a track count as changed. Track 7 already stands in the
    // overlay, while track 100 was empty there and has to be filled for the first time.
    after[7 * mfm::TRACK_BYTES + 17] ^= 1;
    after[100 * mfm::TRACK_BYTES + 5000] ^= 0x80;
    // The changed tracks are found by comparing the disk before with the disk after. The former
    // must be the merged disk: against the base, track 3 would count as changed too and lose its
    // turned form.
    auto written = with_changed_tracks(overlay.value(), container_role::overlay, merged.value(), after, "x");
    ASSERT_TRUE(written) << written.error().message;
    const bytes& out = written.value().bytes();
    ASSERT_EQ(out.size(), file.size());
    const std::size_t slots = 12 + 12 * test::OVERLAY_TRACKS;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool entry_of_7_or_100 = (i >= 12 + 12 * 7 && i < 12 + 12 * 8) || (i >= 12 + 12 * 100 && i < 12 + 12 * 101);
        // The test against slots comes first because the subtraction is unsigned and would wrap
        // for bytes in the header or table.
        const bool slot_of_7_or_100 = i >= slots && ((i - slots) / test::WINUAE_SLOT == 7 || (i - slots) / test::WINUAE_SLOT == 100);
        if (!entry_of_7_or_100 && !slot_of_7_or_100) {
            ASSERT_EQ(out[i], file[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(written.value().tracks()[7].type, TRACK_MFM);
    EXPECT_EQ(written.value().tracks()[100].bit_length, mfm::RAW_TRACK_BITS);
    // Reading the written container back shows that the new entries and slots agree with each
    // other.
    auto again = merged_disk(base, written.value(), container_role::overlay, "x");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again.value(), after);

    // An HD floppy's tracks hold 22 sectors: its overlay is not read as a DD one's.
    EXPECT_EQ(error_of(merged_disk(bytes(2 * base.size()), overlay.value(), container_role::overlay, "Game.sdf")),
              "'Game.sdf' is an overlay of a floppy of 1802240 bytes; korvix reads overlays of DD floppies only");

    // A slot too small for a PAL track is never overrun.
    auto small = extended_adf::parse(test::empty_container(test::OVERLAY_TRACKS, 12000), "x");
    ASSERT_TRUE(small);
    // Here the disk before is the base, so tracks 3, 7 and 100 differ and the first of them is
    // named. A track needs 12668 bytes, more than the slot's 12000.
    EXPECT_EQ(error_of(with_changed_tracks(small.value(), container_role::overlay, base, after, "x")),
              "'x' track 3: its slot of 12000 bytes cannot hold the changed track");
}

TEST(extended_adf, an_image_keeps_decoded_tracks_decoded_and_mfm_tracks_mfm) {
    const bytes disk = disk_of(6);
    bytes file = test::empty_container(mfm::DD_TRACKS, test::WINUAE_SLOT);
    for (std::size_t t = 0; t < mfm::DD_TRACKS; ++t) {
        const track_data data = track_of(disk, t);
        // Odd tracks are stored as MFM and even ones as plain bytes, so both kinds have to be read
        // side by side from one file.
        if (t % 2) {
            test::put_container_track(file, t, test::emulator_track(data, static_cast<unsigned>(t)),
                                      test::PAL_TRACK_BITS, 1, test::WINUAE_SLOT);
        } else {
            test::put_container_track(file, t, data, mfm::TRACK_BYTES * 8, 0, test::WINUAE_SLOT);
        }
    }
    auto image = extended_adf::parse(file, "x.adf");
    ASSERT_TRUE(image);
    // An image stands alone, so the base is empty and all tracks must come from the container.
    auto read = merged_disk({}, image.value(), container_role::image, "x.adf");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read.value(), disk);

    bytes after = disk;
    after[2 * mfm::TRACK_BYTES] ^= 1;
    // Tracks 2 and 3 are one of each kind, so the write has to pick the form by the track's old
    // type.
    after[3 * mfm::TRACK_BYTES] ^= 1;
    auto written = with_changed_tracks(image.value(), container_role::image, disk, after, "x.adf");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(written.value().tracks()[2].type, TRACK_DECODED);
    EXPECT_EQ(written.value().tracks()[3].type, TRACK_MFM);
    auto again = merged_disk({}, written.value(), container_role::image, "x.adf");
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value(), after);
    // An image has no base to fill its gaps, so a container with 80 tracks is refused instead of
    // being read as half a disk.
    EXPECT_EQ(error_of(merged_disk({}, extended_adf::parse(test::empty_container(80), "x").value(),
                                   container_role::image, "x")),
              "'x' holds 80 tracks; a DD floppy has 160");
}

}  // namespace
}  // namespace korvix::disk_image
