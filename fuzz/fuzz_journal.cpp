// Any bytes at a journal's name: decoding never reads out of bounds or holds
// more than the bytes themselves, and a journal taken for whole is exactly
// what the encoder writes for what was decoded. The input is tried as it is
// and sealed with its right checksum, so that mutations reach past it.
#include <cstdint>
#include <vector>

#include "amiga/big_endian.h"
#include "check.h"
#include "hard_disk/journal.h"

using namespace korvix;
using namespace korvix::disk_image;

namespace {

void check_decoding(std::span<const std::uint8_t> bytes) {
    const decoded_journal decoded = decode_journal(bytes);
    if (decoded.what != decoded_journal::state::whole) return;
    const std::vector<std::uint8_t> again = encode_journal(decoded.contents);
    KORVIX_CHECK(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()),
                 "a whole journal of %zu bytes encodes to %zu other bytes", bytes.size(), again.size());
    for (const block_change& change : decoded.contents.changes) {
        KORVIX_CHECK(change.offset + amiga_disk::BLOCK_SIZE <= decoded.contents.identity.size,
                     "block at %llu lies outside the image", static_cast<unsigned long long>(change.offset));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_decoding(input);
    std::vector<std::uint8_t> sealed(input.begin(), input.end());
    sealed.resize(sealed.size() + journal_trailer::size);
    put_u32be(sealed, size + journal_trailer::crc32, journal_checksum(input));
    check_decoding(sealed);
    return 0;
}
