#pragma once

// The free-block map: bitmap blocks named by the root and, on volumes over
// 25 x 4064 blocks, by the chain of bitmap extension blocks. A set bit is a
// free block; block b (b >= 2) is bit (b - 2) % 32 of long (b - 2) / 32.
//
// The map of a 4 GB volume is 2,064 blocks, and a job needs a few of them:
// a bitmap block is read (and checked) when a job first needs one of its
// bits, and a job asks for the blocks it needs before it changes any bit.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "amiga_disk/block_bits.h"
#include "amiga_disk/blocks.h"
#include "amiga_disk/layout.h"

namespace korvix::amiga_disk {

class bitmap {
public:
    // The bitmap blocks the root and its extension blocks name, enough of
    // them to cover the volume, each named once; none is read yet.
    static result<bitmap> load(const block_view& view, std::uint64_t root_number, const block& root);

    // Reads the bitmap blocks not read yet that hold these bits: one block,
    // or all of them.
    result<done> need(const block_view& view, std::uint64_t b);
    result<done> need_all(const block_view& view);
    // Reads bitmap blocks in the order allocate() walks them until the
    // blocks read hold `wanted` free blocks on its way, or all are read:
    // false then, when the volume has fewer. Afterwards `wanted`
    // allocations find their blocks in the bitmap blocks read.
    result<bool> need_room(const block_view& view, std::uint64_t wanted, std::uint64_t from);

    // These need the block's bitmap block read.
    bool is_free(std::uint64_t b) const;
    void set_free(std::uint64_t b, bool free);
    // Free blocks in the bitmap blocks read, kept as bits change: the
    // volume's own blocks, not the bits past its end. All of them once
    // need_all (or need_room that found too few) has read every block.
    std::uint64_t free_count() const { return free_; }

    // The next free block in AmigaDOS's order: from `from` up to the end,
    // then from block 2 up; marked used. Only the bitmap blocks read are
    // searched.
    std::optional<std::uint64_t> allocate(std::uint64_t from);

    const std::vector<std::uint64_t>& pages() const { return pages_; }
    // The bitmap blocks and bitmap extension blocks: blocks in use.
    std::vector<std::uint64_t> own_blocks() const;
    bool owns(std::uint64_t n) const { return own_.contains(n); }
    // Where block n stands among pages(), if it is a bitmap block.
    std::optional<std::size_t> page_index(std::uint64_t n) const;

    // The bitmap block that holds block b's bit, and that bit in its bytes.
    std::uint64_t page_of(std::uint64_t b) const {
        return pages_[static_cast<std::size_t>((b - RESERVED_BLOCKS) / bitmap_block::COVERS)];
    }
    static bool free_in_page(const block& page, std::uint64_t b) {
        const std::uint64_t bit = (b - RESERVED_BLOCKS) % bitmap_block::COVERS;
        return (get_u32(page, bitmap_block::map + 4 * static_cast<std::size_t>(bit / 32)) >> (bit % 32) & 1) != 0;
    }

    // The bitmap blocks changed since loading (or since settle()) whose
    // bytes differ from the view's, rebuilt.
    void store(const block_view& view, std::map<std::uint64_t, block>& changes) const;
    // The view now holds every change made so far.
    void settle() { touched_.clear(); }

    bitmap() = default;
    bitmap(bitmap&&) noexcept = default;
    bitmap& operator=(bitmap&&) noexcept = default;

private:
    using words = std::array<std::uint32_t, bitmap_block::LONGS>;
    result<done> read_page(const block_view& view, std::size_t p);
    std::uint64_t scan_start(std::uint64_t from) const;

    std::uint64_t blocks_ = 0;
    std::vector<std::uint64_t> pages_, extensions_;
    block_bits own_;  // the blocks of both
    std::vector<std::unique_ptr<words>> read_;  // by page; none until read
    std::uint64_t cursor_ = 0;  // where the last allocation stopped
    std::uint64_t free_ = 0;
    block_bits touched_;  // the pages set_free changed
};

}  // namespace korvix::amiga_disk
