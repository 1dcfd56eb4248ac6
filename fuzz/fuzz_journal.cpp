// Any bytes at a journal's name: decoding never reads out of bounds or holds
// more than the bytes themselves, and a journal taken for whole has exactly
// the body (and the note, when it has one) that the encoder writes for what
// was decoded. The input is tried as it is and sealed with its right
// checksum, its length set in its header, so that mutations reach past it.
#include <cstdint>
#include <optional>
#include <vector>

#include "amiga/big_endian.h"
#include "check.h"
#include "hard_disk/journal.h"

using namespace korvix;
using namespace korvix::disk_image;

namespace {

void check_decoding(std::span<const std::uint8_t> bytes) {
    const decoded_journal decoded = decode_journal(bytes);
    const std::optional<image_identity> named = journal_image_of(bytes);
    if (decoded.what != decoded_journal::state::whole) return;
    for (const block_change& change : decoded.contents.changes) {
        KORVIX_CHECK(change.offset + amiga_disk::BLOCK_SIZE <= decoded.contents.identity.size,
                     "block at %llu lies outside the image", static_cast<unsigned long long>(change.offset));
    }
    // A journal of the first version is read, never written again.
    if (get_u32be(bytes, journal_header::version) != JOURNAL_VERSION) return;
    KORVIX_CHECK(named && named->size == decoded.contents.identity.size && named->inode == decoded.contents.identity.inode,
                 "the header of a whole journal names another image than the journal");
    // The body is exactly what the encoder writes; what follows it is a
    // note, read as one only when it is whole.
    const std::vector<std::uint8_t> again = encode_journal(decoded.contents);
    const std::size_t body = static_cast<std::size_t>(note_offset(decoded.contents));
    KORVIX_CHECK(body <= bytes.size() && bytes.size() - body <= journal_note::size,
                 "a whole journal of %zu bytes has a body of %zu", bytes.size(), body);
    KORVIX_CHECK(std::equal(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(body), bytes.begin()),
                 "a whole journal's body of %zu bytes encodes to other bytes", body);
    if (decoded.contents.failed) {
        KORVIX_CHECK(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()),
                     "a note of %zu bytes encodes to other bytes", decoded.contents.failed->size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_decoding(input);
    std::vector<std::uint8_t> sealed(input.begin(), input.end());
    sealed.resize(sealed.size() + journal_trailer::size);
    if (sealed.size() >= journal_header::size) {
        put_u32be(sealed, journal_header::body_length, static_cast<std::uint32_t>(sealed.size()));
    }
    put_u32be(sealed, size + journal_trailer::crc32, journal_checksum(std::span(sealed).first(size)));
    check_decoding(sealed);
    return 0;
}
