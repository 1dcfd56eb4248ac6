#pragma once

// Blocks kept by number, for volumes of up to 2^32 blocks: as block_bits
// does, a table of chunks allocated as they are first met.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "amiga_disk/volume.h"

namespace korvix::amiga_disk {

// Blocks by number, each stored once and never moved: a pointer to a block
// stays good for the life of the cache.
class block_cache {
public:
    const block* find(std::uint64_t n) const {
        const std::size_t c = static_cast<std::size_t>(n / SPAN);
        if (c >= slots_.size() || !slots_[c]) return nullptr;
        const std::uint32_t slot = (*slots_[c])[n % SPAN];
        return slot == 0 ? nullptr : &at(slot - 1);
    }
    // Stores the block, or replaces the bytes stored for n.
    void put(std::uint64_t n, const block& bytes) { place(n) = bytes; }
    // Where block n is stored, for the caller to write its bytes into at
    // once: a new block's bytes are whatever the page held.
    block& place(std::uint64_t n) {
        const std::size_t c = static_cast<std::size_t>(n / SPAN);
        if (c >= slots_.size()) slots_.resize(c + 1);
        if (!slots_[c]) slots_[c] = std::make_unique<slot_chunk>();
        std::uint32_t& slot = (*slots_[c])[n % SPAN];
        if (slot == 0) {
            // Not zeroed: every block of a page is written before it is read.
            if (count_ % PER_PAGE == 0) pages_.push_back(std::unique_ptr<page>(new page));
            slot = static_cast<std::uint32_t>(++count_);
        }
        return at(slot - 1);
    }
    std::size_t size() const { return count_; }

private:
    // Blocks 0..SPAN-1 of a stretch map to their slots (0: none), and the
    // blocks themselves lie in pages of PER_PAGE in the order stored.
    static constexpr std::uint64_t SPAN = 4096;
    static constexpr std::size_t PER_PAGE = 32;
    using slot_chunk = std::array<std::uint32_t, SPAN>;
    using page = std::array<block, PER_PAGE>;

    block& at(std::size_t k) const { return (*pages_[k / PER_PAGE])[k % PER_PAGE]; }

    std::vector<std::unique_ptr<slot_chunk>> slots_;
    std::vector<std::unique_ptr<page>> pages_;
    std::size_t count_ = 0;
};

}  // namespace korvix::amiga_disk
