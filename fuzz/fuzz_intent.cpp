// Any bytes at a folder's intent record: decoding never reads out of bounds
// or holds more than the bytes themselves, and a record taken for whole is
// exactly what the encoder writes for what was decoded. The input is tried
// as it is and sealed with its right checksum, so that mutations reach past
// it.
#include <cstdint>
#include <vector>

#include "amiga/big_endian.h"
#include "check.h"
#include "places/folder_commit.h"

using namespace korvix;
using namespace korvix::io;

namespace {

void check_decoding(std::span<const std::uint8_t> bytes) {
    const decoded_intent decoded = decode_intent(bytes);
    if (decoded.what != decoded_intent::state::whole) return;
    const std::vector<std::uint8_t> again = encode_intent(decoded.renames);
    KORVIX_CHECK(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()),
                 "a whole record of %zu bytes encodes to %zu other bytes", bytes.size(), again.size());
    for (const intended_rename& r : decoded.renames) {
        KORVIX_CHECK(!r.temporary.empty() && !r.target.empty() && r.size <= INTENT_MOST_DATA,
                     "a rename of %zu bytes from '%s'", static_cast<std::size_t>(r.size), r.temporary.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_decoding(input);
    std::vector<std::uint8_t> sealed(input.begin(), input.end());
    sealed.resize(sealed.size() + intent_trailer::size);
    put_u32be(sealed, size + intent_trailer::crc32, data_checksum(input));
    check_decoding(sealed);
    return 0;
}
