#include "amiga_disk/bitmap.h"

#include <bit>
#include <set>

#include "amiga_disk/layout.h"

namespace korvix::amiga_disk {

namespace {

std::uint64_t pages_needed(std::uint64_t blocks) {
    return (blocks - RESERVED_BLOCKS + bitmap_block::COVERS - 1) / bitmap_block::COVERS;
}

}  // namespace

result<bitmap> bitmap::load(const block_view& view, std::uint64_t root_number, const block& root) {
    bitmap map;
    map.blocks_ = view.count();
    const std::uint64_t needed = pages_needed(map.blocks_);
    std::set<std::uint64_t> seen;
    auto add_page = [&](std::uint32_t pointer) -> result<done> {
        if (map.pages_.size() == needed || pointer == 0) return done{};
        if (!seen.insert(pointer).second) return view.damaged(pointer, block_kind::bitmap, "it is named twice");
        map.pages_.push_back(pointer);
        return done{};
    };
    for (std::size_t i = 0; i < root::PAGES; ++i)
        if (auto added = add_page(get_u32(root, root::bitmap_pages + 4 * i)); !added) return added.error();
    std::uint32_t next = get_u32(root, root::bitmap_extension);
    while (next != 0 && map.pages_.size() < needed) {
        if (!seen.insert(next).second)
            return view.damaged(next, block_kind::bitmap_extension, "the chain of extensions loops");
        auto ext = view.read(next, block_kind::bitmap_extension);
        if (!ext) return ext.error();
        map.extensions_.push_back(next);
        for (std::size_t i = 0; i < bitmap_block::EXT_POINTERS; ++i)
            if (auto added = add_page(get_u32(ext.value(), 4 * i)); !added) return added.error();
        next = get_u32(ext.value(), bitmap_block::ext_next);
    }
    if (map.pages_.size() < needed) {
        return view.damaged(root_number, block_kind::root,
                            number_text("it names %llu bitmap blocks, %llu needed", map.pages_.size(), needed));
    }
    // At most 256 blocks (128 KiB) a read, whatever the volume's size.
    constexpr std::size_t LONGEST_RUN = 256;
    map.words_.reserve(map.pages_.size() * bitmap_block::LONGS);
    for (std::size_t first = 0; first < map.pages_.size();) {
        std::size_t end = first + 1;
        while (end < map.pages_.size() && end - first < LONGEST_RUN && map.pages_[end] == map.pages_[end - 1] + 1)
            ++end;
        auto run = view.read_run(map.pages_[first], end - first, block_kind::bitmap);
        if (!run) return run.error();
        for (const block& page : run.value())
            for (std::size_t i = 0; i < bitmap_block::LONGS; ++i)
                map.words_.push_back(get_u32(page, bitmap_block::map + 4 * i));
        first = end;
    }
    return map;
}

bool bitmap::is_free(std::uint64_t b) const {
    const std::uint64_t bit = b - RESERVED_BLOCKS;
    return (words_[bit / 32] >> (bit % 32) & 1) != 0;
}

void bitmap::set_free(std::uint64_t b, bool free) {
    const std::uint64_t bit = b - RESERVED_BLOCKS;
    const std::uint32_t mask = 1u << (bit % 32);
    touched_.insert(static_cast<std::size_t>(bit / bitmap_block::COVERS));
    if (free)
        words_[bit / 32] |= mask;
    else
        words_[bit / 32] &= ~mask;
}

std::uint64_t bitmap::free_count() const {
    const std::uint64_t bits = blocks_ - RESERVED_BLOCKS;
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < bits / 32; ++i) count += static_cast<std::uint64_t>(std::popcount(words_[i]));
    if (bits % 32 != 0)
        count += static_cast<std::uint64_t>(std::popcount(words_[bits / 32] & ((1u << (bits % 32)) - 1)));
    return count;
}

std::optional<std::uint64_t> bitmap::allocate(std::uint64_t from) {
    auto scan = [this](std::uint64_t first, std::uint64_t end) -> std::optional<std::uint64_t> {
        for (std::uint64_t b = first; b < end;) {
            const std::uint64_t bit = b - RESERVED_BLOCKS;
            if (bit % 32 == 0 && words_[bit / 32] == 0) {  // a whole long in use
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
    if (cursor_ < RESERVED_BLOCKS || cursor_ >= blocks_) cursor_ = from;
    auto found = scan(cursor_, blocks_);
    if (!found) found = scan(RESERVED_BLOCKS, cursor_);
    if (!found) return std::nullopt;
    set_free(*found, false);
    cursor_ = *found + 1;
    return found;
}

std::vector<std::uint64_t> bitmap::own_blocks() const {
    std::vector<std::uint64_t> own = pages_;
    own.insert(own.end(), extensions_.begin(), extensions_.end());
    return own;
}

std::uint64_t bitmap::page_of(std::uint64_t b) const {
    return pages_[static_cast<std::size_t>((b - RESERVED_BLOCKS) / bitmap_block::COVERS)];
}

bool bitmap::free_in_page(const block& page, std::uint64_t b) {
    const std::uint64_t bit = (b - RESERVED_BLOCKS) % bitmap_block::COVERS;
    return (get_u32(page, bitmap_block::map + 4 * static_cast<std::size_t>(bit / 32)) >> (bit % 32) & 1) != 0;
}

void bitmap::store(const block_view& view, std::map<std::uint64_t, block>& changes) const {
    for (std::size_t p : touched_) {
        block page{};
        for (std::size_t i = 0; i < bitmap_block::LONGS; ++i)
            put_u32(page, bitmap_block::map + 4 * i, words_[p * bitmap_block::LONGS + i]);
        set_checksum(page, bitmap_block::checksum);
        auto current = view.raw(pages_[p], block_kind::bitmap);
        if (!current || current.value() != page) changes[pages_[p]] = page;
    }
}

}  // namespace korvix::amiga_disk
