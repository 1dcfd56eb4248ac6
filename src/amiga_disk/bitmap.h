#pragma once

// The free-block map: bitmap blocks named by the root and, on volumes over
// 25 x 4064 blocks, by the chain of bitmap extension blocks. A set bit is a
// free block; block b (b >= 2) is bit (b - 2) % 32 of long (b - 2) / 32.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "amiga_disk/block_bits.h"
#include "amiga_disk/blocks.h"

namespace korvix::amiga_disk {

class bitmap {
public:
    // Every bitmap block the root names, checked, and enough of them to
    // cover the volume. Runs of neighbouring bitmap blocks, as formatters
    // lay them out, are read in one go each.
    static result<bitmap> load(const block_view& view, std::uint64_t root_number, const block& root);

    bool is_free(std::uint64_t b) const;
    void set_free(std::uint64_t b, bool free);
    // Of the volume's own blocks, not the bits past its end: counted once
    // when loaded, then kept as bits change.
    std::uint64_t free_count() const { return free_; }

    // The next free block in AmigaDOS's order: from `from` up to the end,
    // then from block 2 up; marked used.
    std::optional<std::uint64_t> allocate(std::uint64_t from);

    const std::vector<std::uint64_t>& pages() const { return pages_; }
    // The bitmap blocks and bitmap extension blocks: blocks in use.
    std::vector<std::uint64_t> own_blocks() const;

    // The bitmap block that holds block b's bit, and that bit in its bytes.
    std::uint64_t page_of(std::uint64_t b) const;
    static bool free_in_page(const block& page, std::uint64_t b);

    // The bitmap blocks changed since loading (or since settle()) whose
    // bytes differ from the view's, rebuilt.
    void store(const block_view& view, std::map<std::uint64_t, block>& changes) const;
    // The view now holds every change made so far.
    void settle() { touched_.clear(); }

private:
    std::uint64_t blocks_ = 0;
    std::vector<std::uint64_t> pages_, extensions_;
    std::vector<std::uint32_t> words_;
    std::uint64_t cursor_ = 0;  // where the last allocation stopped
    std::uint64_t free_ = 0;
    block_bits touched_;  // the pages set_free changed
};

}  // namespace korvix::amiga_disk
