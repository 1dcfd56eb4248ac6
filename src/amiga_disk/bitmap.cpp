#include "amiga_disk/bitmap.h"

#include <bit>

#include "amiga_disk/layout.h"

namespace korvix::amiga_disk {

namespace {

std::uint64_t pages_needed(std::uint64_t blocks) {
    return (blocks - RESERVED_BLOCKS + bitmap_block::COVERS - 1) / bitmap_block::COVERS;
}

// The set bits of the first `bits` bits. The map of a 4 GB volume is a
// million bytes: where the processor counts bits in one instruction it is
// asked to, on the systems that pick a function's version as they load it.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
std::uint64_t set_bits(const std::vector<std::uint32_t>& words, std::uint64_t bits) {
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
    block_bits seen;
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
    map.free_ = set_bits(map.words_, map.blocks_ - RESERVED_BLOCKS);
    return map;
}

bool bitmap::is_free(std::uint64_t b) const {
    const std::uint64_t bit = b - RESERVED_BLOCKS;
    return (words_[bit / 32] >> (bit % 32) & 1) != 0;
}

void bitmap::set_free(std::uint64_t b, bool free) {
    const std::uint64_t bit = b - RESERVED_BLOCKS;
    const std::uint32_t mask = 1u << (bit % 32);
    std::uint32_t& word = words_[bit / 32];
    if (((word & mask) != 0) == free) return;
    touched_.insert(bit / bitmap_block::COVERS);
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
    touched_.for_each([&](std::uint64_t p) {
        block page{};
        for (std::size_t i = 0; i < bitmap_block::LONGS; ++i)
            put_u32(page, bitmap_block::map + 4 * i, words_[p * bitmap_block::LONGS + i]);
        set_checksum(page, bitmap_block::checksum);
        auto current = view.raw(pages_[p], block_kind::bitmap);
        if (!current || current.value() != page) changes[pages_[p]] = page;
    });
}

}  // namespace korvix::amiga_disk
