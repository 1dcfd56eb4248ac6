#include "amiga_disk/bitmap.h"

#include <algorithm>
#include <bit>

#include "amiga_disk/layout.h"

namespace korvix::amiga_disk {

namespace {

std::uint64_t pages_needed(std::uint64_t blocks) {
    return (blocks - RESERVED_BLOCKS + bitmap_block::COVERS - 1) / bitmap_block::COVERS;
}

// The set bits of the first `bits` bits of a bitmap block. No version is
// picked for the processor at load time: that asks the processor what it
// can do on every start, which is slow in a virtual machine, while a volume
// counts only a few pages' bits. The compiler counts in one instruction
// where the build targets processors that have it.
std::uint64_t set_bits(const std::array<std::uint32_t, bitmap_block::LONGS>& words, std::uint64_t bits) {
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (; i + 1 < bits / 32; i += 2)
        count += static_cast<std::uint64_t>(std::popcount(std::uint64_t{words[i]} << 32 | words[i + 1]));
    for (; i < bits / 32; ++i) count += static_cast<std::uint64_t>(std::popcount(words[i]));
    if (bits % 32 != 0) count += static_cast<std::uint64_t>(std::popcount(words[i] & ((1u << (bits % 32)) - 1)));
    return count;
}

}  // namespace

result<bitmap> bitmap::load(const block_view& view, std::uint64_t root_number, const block& root) {
    bitmap map;
    map.blocks_ = view.count();
    const std::uint64_t needed = pages_needed(map.blocks_);
    block_bits& seen = map.own_;
    auto add_page = [&](std::uint32_t pointer) -> result<done> {
        if (map.pages_.size() == needed || pointer == 0) return done{};
        if (!seen.insert(pointer)) return view.damaged(pointer, block_kind::bitmap, "it is named twice");
        map.pages_.push_back(pointer);
        return done{};
    };
    for (std::size_t i = 0; i < root::PAGES; ++i)
        if (auto added = add_page(get_u32(root, root::bitmap_pages + 4 * i)); !added) return added.error();
    std::uint32_t next = get_u32(root, root::bitmap_extension);
    while (next != 0 && map.pages_.size() < needed) {
        if (!seen.insert(next))
            return view.damaged(next, block_kind::bitmap_extension, "the chain of extensions loops");
        auto ext = view.read(next, block_kind::bitmap_extension);
        if (!ext) return ext.error();
        map.extensions_.push_back(next);
        for (std::size_t i = 0; i < bitmap_block::EXT_POINTERS; ++i)
            if (auto added = add_page(get_u32(*ext.value(), 4 * i)); !added) return added.error();
        next = get_u32(*ext.value(), bitmap_block::ext_next);
    }
    if (map.pages_.size() < needed) {
        return view.damaged(root_number, block_kind::root,
                            number_text("it names %llu bitmap blocks, %llu needed", map.pages_.size(), needed));
    }
    map.read_.resize(map.pages_.size());
    return map;
}

result<done> bitmap::read_page(const block_view& view, std::size_t p) {
    if (read_[p]) return done{};
    // A formatter lays the map's blocks in a row: those after it come in the
    // same read from an image file, which reads a page at a time.
    auto got = view.read(pages_[p], block_kind::bitmap);
    if (!got) return got.error();
    auto w = std::make_unique<words>();
    for (std::size_t i = 0; i < bitmap_block::LONGS; ++i) (*w)[i] = get_u32(*got.value(), bitmap_block::map + 4 * i);
    // Only the volume's own blocks count; the last block's bits run past its end.
    const std::uint64_t first = RESERVED_BLOCKS + p * bitmap_block::COVERS;
    const std::uint64_t bits = std::min<std::uint64_t>(bitmap_block::COVERS, blocks_ - first);
    free_ += set_bits(*w, bits);
    read_[p] = std::move(w);
    return done{};
}

result<done> bitmap::need(const block_view& view, std::uint64_t b) {
    return read_page(view, static_cast<std::size_t>((b - RESERVED_BLOCKS) / bitmap_block::COVERS));
}

result<done> bitmap::need_all(const block_view& view) {
    for (std::size_t p = 0; p < pages_.size(); ++p)
        if (auto ok = read_page(view, p); !ok) return ok;
    return done{};
}

std::uint64_t bitmap::scan_start(std::uint64_t from) const {
    return cursor_ < RESERVED_BLOCKS || cursor_ >= blocks_ ? from : cursor_;
}

result<bool> bitmap::need_room(const block_view& view, std::uint64_t wanted, std::uint64_t from) {
    const std::uint64_t start = scan_start(from);
    const std::size_t first = static_cast<std::size_t>((start - RESERVED_BLOCKS) / bitmap_block::COVERS);
    std::uint64_t found = 0;
    for (std::size_t k = 0; k < pages_.size(); ++k) {
        if (found >= wanted) return true;
        const std::size_t p = (first + k) % pages_.size();
        if (auto ok = read_page(view, p); !ok) return ok.error();
        // The first block walked from its start; the blocks below the
        // start come last, once every other block is read.
        const std::uint64_t begin = RESERVED_BLOCKS + p * bitmap_block::COVERS;
        const std::uint64_t end = std::min<std::uint64_t>(begin + bitmap_block::COVERS, blocks_);
        const std::uint64_t from_bit = (k == 0 ? start : begin) - begin;
        // Whole longs counted at once: the bits below from_bit taken out.
        found += set_bits(*read_[p], end - begin) - set_bits(*read_[p], from_bit);
    }
    return found >= wanted || free_ >= wanted;
}

bool bitmap::is_free(std::uint64_t b) const {
    const std::uint64_t bit = b - RESERVED_BLOCKS;
    const words* w = read_[static_cast<std::size_t>(bit / bitmap_block::COVERS)].get();
    return w != nullptr && ((*w)[bit % bitmap_block::COVERS / 32] >> (bit % 32) & 1) != 0;
}

void bitmap::set_free(std::uint64_t b, bool free) {
    const std::uint64_t bit = b - RESERVED_BLOCKS;
    const std::size_t p = static_cast<std::size_t>(bit / bitmap_block::COVERS);
    const std::uint32_t mask = 1u << (bit % 32);
    std::uint32_t& word = (*read_[p])[bit % bitmap_block::COVERS / 32];
    if (((word & mask) != 0) == free) return;
    touched_.insert(p);
    if (free) {
        word |= mask;
        ++free_;
    } else {
        word &= ~mask;
        --free_;
    }
}

std::optional<std::uint64_t> bitmap::allocate(std::uint64_t from) {
    auto scan = [this](std::uint64_t first, std::uint64_t end) -> std::optional<std::uint64_t> {
        for (std::uint64_t b = first; b < end;) {
            const std::uint64_t bit = b - RESERVED_BLOCKS;
            const words* w = read_[static_cast<std::size_t>(bit / bitmap_block::COVERS)].get();
            if (w == nullptr) {  // a bitmap block not read: its blocks are not searched
                b = RESERVED_BLOCKS + (bit / bitmap_block::COVERS + 1) * bitmap_block::COVERS;
                continue;
            }
            if (bit % 32 == 0 && (*w)[bit % bitmap_block::COVERS / 32] == 0) {  // a whole long in use
                b += 32;
                continue;
            }
            if (is_free(b)) return b;
            ++b;
        }
        return std::nullopt;
    };
    // One pass around the volume from where the last allocation stopped, so
    // that a long file costs one walk over the map, not one per block.
    cursor_ = scan_start(from);
    auto found = scan(cursor_, blocks_);
    if (!found) found = scan(RESERVED_BLOCKS, cursor_);
    if (!found) return std::nullopt;
    set_free(*found, false);
    cursor_ = *found + 1;
    return found;
}

std::optional<std::size_t> bitmap::page_index(std::uint64_t n) const {
    if (!own_.contains(n)) return std::nullopt;
    auto at = std::find(pages_.begin(), pages_.end(), n);
    if (at == pages_.end()) return std::nullopt;
    return static_cast<std::size_t>(at - pages_.begin());
}

std::vector<std::uint64_t> bitmap::own_blocks() const {
    std::vector<std::uint64_t> own = pages_;
    own.insert(own.end(), extensions_.begin(), extensions_.end());
    return own;
}

void bitmap::store(const block_view& view, std::map<std::uint64_t, block>& changes) const {
    touched_.for_each([&](std::uint64_t p) {
        block page{};
        for (std::size_t i = 0; i < bitmap_block::LONGS; ++i) put_u32(page, bitmap_block::map + 4 * i, (*read_[p])[i]);
        set_checksum(page, bitmap_block::checksum);
        auto current = view.raw(pages_[p], block_kind::bitmap);
        if (!current || *current.value() != page) changes[pages_[p]] = page;
    });
}

}  // namespace korvix::amiga_disk
