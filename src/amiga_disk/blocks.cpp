#include "amiga_disk/blocks.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "amiga_disk/layout.h"

namespace korvix::amiga_disk {

std::uint32_t block_checksum(const block& b, std::size_t checksum_at) {
    // The sum of the 128 longs is the sum of each byte column shifted to
    // its place; the columns are summed sixteen bytes at a time, in 16-bit
    // lanes that the 64 bytes of a column added up cannot overflow. Each block read is
    // summed, so this is most of the time a job spends in an image.
    std::uint32_t sum = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Two eight-byte words at once, in the compilers' vectors.
        using pair = std::uint64_t __attribute__((vector_size(16)));
        constexpr std::uint64_t LANES = 0x00FF00FF00FF00FFull;
        const pair mask = {LANES, LANES};
        pair even = {0, 0}, odd = {0, 0};  // bytes 0, 2, 4, 6 of each eight; bytes 1, 3, 5, 7
        for (std::size_t at = 0; at < BLOCK_SIZE; at += sizeof(pair)) {
            pair sixteen;
            std::memcpy(&sixteen, b.data() + at, sizeof sixteen);
            even += sixteen & mask;
            odd += sixteen >> 8 & mask;
        }
        const std::uint64_t evens = even[0] + even[1], odds = odd[0] + odd[1];
        const auto lane = [](std::uint64_t lanes, unsigned k) { return static_cast<std::uint32_t>(lanes >> (16 * k) & 0xFFFF); };
        const std::uint32_t column0 = lane(evens, 0) + lane(evens, 2), column2 = lane(evens, 1) + lane(evens, 3);
        const std::uint32_t column1 = lane(odds, 0) + lane(odds, 2), column3 = lane(odds, 1) + lane(odds, 3);
        sum = (column0 << 24) + (column1 << 16) + (column2 << 8) + column3;
    } else {
        for (std::size_t at = 0; at < BLOCK_SIZE; at += 4) sum += get_u32(b, at);
    }
    return 0u - (sum - get_u32(b, checksum_at));
}

void set_checksum(block& b, std::size_t checksum_at) { put_u32(b, checksum_at, block_checksum(b, checksum_at)); }

const char* kind_name(block_kind kind) {
    switch (kind) {
        case block_kind::root: return "root block";
        case block_kind::header: return "header block";
        case block_kind::extension: return "file extension block";
        case block_kind::ofs_data: return "data block";
        case block_kind::bitmap: return "bitmap block";
        case block_kind::bitmap_extension: return "bitmap extension block";
        case block_kind::dircache: return "directory cache block";
    }
    return "block";
}

failure block_view::damaged(std::uint64_t n, block_kind kind, const std::string& reason) const {
    char where[96];
    std::snprintf(where, sizeof where, "%s %llu", kind_name(kind), static_cast<unsigned long long>(n));
    // A block the job changed is its own; one read is told by where it was read.
    const bool changed = changes_ != nullptr && changes_->count(n) != 0;
    const std::string from = changed || n >= count() ? std::string() : source_->origin(n);
    const std::string place = from.empty() ? "'" + *shown_ + "'" : from;
    return failure{std::string("damaged ") + where + " in " + place + ": " + reason};
}

std::string number_text(const char* format, std::uint64_t a, std::uint64_t b) {
    char text[160];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    return text;
}

result<const block*> block_view::raw(std::uint64_t n, block_kind kind, bool passing) const {
    if (n < RESERVED_BLOCKS || n >= count()) {
        return damaged(n, kind, number_text("it lies outside the volume of %llu blocks", count()));
    }
    if (const block* mine = changed(n)) return mine;
    if (const std::uint64_t now = source_->generation(); now != held_->generation()) held_->start_again(now);
    held_blocks::slot& slot = held_->at(n);
    if (slot.bytes != nullptr) return slot.bytes;
    if ((slot.bytes = source_->held(n)) != nullptr) return slot.bytes;
    if (passing) {
        block& room = held_->scratch();
        if (auto got = source_->glance(n, room); !got) return got.error();
        return &room;
    }
    auto got = source_->read(n);
    if (!got) return got.error();
    // A source that keeps its blocks hands them out once it has read them.
    if ((slot.bytes = source_->held(n)) != nullptr) return slot.bytes;
    return slot.bytes = held_->keep(got.value());
}

namespace {

struct expectation {
    std::uint32_t type;
    bool has_own;
    bool has_checksum;
    std::size_t checksum_at;
};

expectation expected(block_kind kind) {
    switch (kind) {
        case block_kind::root: return {T_HEADER, false, true, header::checksum};
        case block_kind::header: return {T_HEADER, true, true, header::checksum};
        case block_kind::extension: return {T_LIST, true, true, header::checksum};
        case block_kind::ofs_data: return {T_DATA, false, true, ofs_data::checksum};
        case block_kind::bitmap: return {0, false, true, bitmap_block::checksum};
        case block_kind::bitmap_extension: return {0, false, false, 0};
        case block_kind::dircache: return {T_DIRCACHE, true, true, dircache::checksum};
    }
    return {0, false, false, 0};
}

}  // namespace

result<done> block_view::verify(std::uint64_t n, block_kind kind, const block& b) const {
    const expectation e = expected(kind);
    // Bitmap blocks carry no type: only their checksum says what they are.
    if (kind != block_kind::bitmap && kind != block_kind::bitmap_extension && get_u32(b, 0) != e.type) {
        return damaged(n, kind, number_text("its type is %llu, not %llu", get_u32(b, 0), e.type));
    }
    if (e.has_own && get_u32(b, header::own) != n) {
        return damaged(n, kind, number_text("it calls itself block %llu", get_u32(b, header::own)));
    }
    if (e.has_checksum && get_u32(b, e.checksum_at) != block_checksum(b, e.checksum_at))
        return damaged(n, kind, "bad checksum");
    return done{};
}

result<const block*> block_view::read(std::uint64_t n, block_kind kind, bool passing) const {
    auto got = raw(n, kind, passing);
    if (!got) return got;
    const block& b = *got.value();
    // A block the job changed is checked each time; one of the source once.
    if (changed(n) != nullptr) {
        if (auto ok = verify(n, kind, b); !ok) return ok.error();
        return got;
    }
    held_blocks::slot& slot = held_->at(n);
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(kind));
    if ((slot.sound & bit) != 0) return got;
    if (auto ok = verify(n, kind, b); !ok) return ok.error();
    slot.sound |= bit;
    return got;
}

}  // namespace korvix::amiga_disk
