/*
 * Finds the name a slave carries, working on the raw bytes of its file. slave_name has
 * first_code_hunk walk the file's header to the code, checks the identifier and the version there,
 * then follows a 16-bit offset to the text. Header fields and offsets are read through long_at and
 * word_at, which give nothing instead of reading past the end, so a short or malformed file ends
 * as nothing.
 */
#include "archive/whdload_slave.h"

#include <algorithm>
#include <string_view>

#include "amiga/big_endian.h"

namespace korvix::archive {

namespace {

// The size is compared with at before the subtraction, which would otherwise wrap. Of 10 bytes, a
// longword at 6 is read and one at 7 is not.
std::optional<std::uint32_t> long_at(std::span<const std::uint8_t> b, std::size_t at) {
    if (at > b.size() || b.size() - at < 4) return std::nullopt;
    return get_u32be(b, at);
}

std::optional<std::uint16_t> word_at(std::span<const std::uint8_t> b, std::size_t at) {
    if (at > b.size() || b.size() - at < 2) return std::nullopt;
    return get_u16be(b, at);
}

// The bytes of the file's first hunk when it is a code hunk.
std::optional<std::span<const std::uint8_t>> first_code_hunk(std::span<const std::uint8_t> file) {
    using namespace hunk;
    const auto id = long_at(file, header_id), libraries = long_at(file, resident_list);
    const auto first = long_at(file, first_hunk), last = long_at(file, last_hunk);
    if (!id || *id != HEADER || !libraries || *libraries != 0 || !first || !last || *first > *last) {
        return std::nullopt;
    }
    // Each hunk's size takes a longword, or two: at most file.size() / 4 of them.
    if (*last - *first >= file.size() / 4) return std::nullopt;
    std::size_t at = sizes;
    for (std::uint32_t n = *first; n <= *last; ++n) {
        const auto size = long_at(file, at);
        if (!size) return std::nullopt;
        // A size of 0xC0000010 takes 8 bytes with its attributes, one of 0x40000010 only 4.
        at += (*size & MEMORY_BITS) == MEMORY_BITS ? 8 : 4;
    }
    const auto type = long_at(file, at), longs = long_at(file, at + 4);
    if (!type || (*type & ~MEMORY_BITS) != CODE || !longs) return std::nullopt;
    // The length counts longwords: 0x40000003 loses its memory bit and gives 12 bytes.
    const std::uint64_t bytes = std::uint64_t{*longs & ~MEMORY_BITS} * 4;
    at += 8;
    if (at > file.size() || bytes > file.size() - at) return std::nullopt;
    return file.subspan(at, static_cast<std::size_t>(bytes));
}

}  // namespace

std::optional<std::string> slave_name(std::span<const std::uint8_t> slave) {
    using namespace slave_structure;
    const auto code = first_code_hunk(slave);
    if (!code) return std::nullopt;
    constexpr std::string_view ID = "WHDLOADS";
    // A hunk of at least 12 bytes holds the eight compared at 4 to 11.
    if (code->size() < version || !std::equal(ID.begin(), ID.end(), code->begin() + id)) return std::nullopt;
    const auto made_for = word_at(*code, version);
    if (!made_for || *made_for < NAMED_FROM_VERSION) return std::nullopt;
    const auto offset = word_at(*code, name);
    if (!offset || *offset == 0 || *offset >= code->size()) return std::nullopt;
    const auto text = code->subspan(*offset);
    const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
    // Reaching the end means no NUL was found within the hunk.
    if (end == text.end() || end == text.begin()) return std::nullopt;
    return std::string(text.begin(), end);
}

}  // namespace korvix::archive
