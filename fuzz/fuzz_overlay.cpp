// Any bytes as a raw MFM track or as a UAE-1ADF container: decoding never
// reads outside the track, a decoded track encodes and decodes back to the
// same sectors, and a container's tracks, merged and written, read back as
// written without its size changing.
#include <cstdint>
#include <vector>

#include "check.h"
#include "floppy/extended_adf.h"
#include "floppy/mfm.h"
#include "floppy/track_merge.h"

using namespace korvix;
using namespace korvix::disk_image;

namespace {

// An input that is_extended_adf accepts goes to as_container twice, once for each role; anything
// else goes to as_track. as_track decodes, encodes and decodes again, and compares the sectors.
// as_container merges the tracks into a disk, changes one byte, writes the changed track back, and
// parses and merges the result anew, so that the comparison rests on the written bytes. Input that
// is refused at a first step is no failure, but what was produced from accepted input must be
// readable.
void as_track(std::span<const std::uint8_t> data) {
    if (data.size() < 5) return;
    const unsigned track = data[0] % 166;
    // Three bytes, highest first: 01 90 00 gives 102400 bits. The count is independent of how many
    // raw bytes follow, so it can claim more than there are.
    const std::uint32_t bits = static_cast<std::uint32_t>(data[1]) << 16 | data[2] << 8 | data[3];
    const auto raw = data.subspan(4);
    auto decoded = mfm::decode_track(raw, bits, track, "x.sdf");
    if (!decoded) return;
    // The second decoding uses RAW_TRACK_BITS and not the input's count, because it reads the
    // encoder's track.
    const auto again = mfm::decode_track(mfm::encode_track(decoded.value(), track), mfm::RAW_TRACK_BITS, track, "x");
    KORVIX_CHECK(again && again.value() == decoded.value(), "track %u does not encode back", track);
}

void as_container(std::span<const std::uint8_t> data, container_role role) {
    auto container = extended_adf::parse(std::vector<std::uint8_t>(data.begin(), data.end()), "x.sdf");
    if (!container) return;
    const std::vector<std::uint8_t> base(mfm::DD_TRACKS * mfm::TRACK_BYTES, 0);
    // An overlay is merged over a blank disk, while an image gets an empty base. Reading back
    // below must use the same base, or the comparison would not be of like with like.
    auto before = merged_disk(role == container_role::overlay ? std::span<const std::uint8_t>(base) : std::span<const std::uint8_t>(),
                              container.value(), role, "x.sdf");
    if (!before) return;
    std::vector<std::uint8_t> after = before.value();
    // XOR with a value other than zero changes the byte whatever it held, so the track at index 3
    // differs and has to be written.
    after[3 * mfm::TRACK_BYTES + 100] ^= 0x5A;
    auto written = with_changed_tracks(container.value(), role, before.value(), after, "x.sdf");
    if (!written) return;
    KORVIX_CHECK(written.value().bytes().size() == data.size(), "%zu bytes became %zu", data.size(),
                 written.value().bytes().size());
    auto reparsed = extended_adf::parse(written.value().bytes(), "x.sdf");
    KORVIX_CHECK(reparsed.ok(), "the written container does not parse");
    auto read_back = merged_disk(role == container_role::overlay ? std::span<const std::uint8_t>(base) : std::span<const std::uint8_t>(),
                                 reparsed.value(), role, "x.sdf");
    KORVIX_CHECK(read_back && read_back.value() == after, "the written tracks do not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (is_extended_adf(input)) {
        as_container(input, container_role::overlay);
        as_container(input, container_role::image);
    } else {
        as_track(input);
    }
    return 0;
}
