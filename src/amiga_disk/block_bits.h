#pragma once

// Sets of block numbers and blocks kept by number, for volumes of up to
// 2^32 blocks. What a job touches lies in a few places of the volume,
// whatever its size, so both are tables of chunks allocated as they are
// first met: a lookup is two indexings, an insertion allocates at most a
// chunk, and nothing is allocated per block.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "amiga_disk/volume.h"

namespace korvix::amiga_disk {

// A set of block numbers as bits, walked in ascending order.
class block_bits {
public:
    // True when n was not in the set yet.
    bool insert(std::uint64_t n) {
        std::uint64_t& word = word_of(n);
        const std::uint64_t bit = std::uint64_t{1} << (n % 64);
        if ((word & bit) != 0) return false;
        word |= bit;
        ++size_;
        return true;
    }
    bool contains(std::uint64_t n) const {
        const std::size_t c = static_cast<std::size_t>(n / CHUNK_BITS);
        if (c >= chunks_.size() || !chunks_[c]) return false;
        return ((*chunks_[c])[n % CHUNK_BITS / 64] >> (n % 64) & 1) != 0;
    }
    void erase(std::uint64_t n) {
        if (!contains(n)) return;
        word_of(n) &= ~(std::uint64_t{1} << (n % 64));
        --size_;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    template <typename each_number>
    void for_each(each_number&& each) const {
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            if (!chunks_[c]) continue;
            for (std::size_t w = 0; w < WORDS; ++w)
                for (std::uint64_t word = (*chunks_[c])[w]; word != 0; word &= word - 1)
                    each(std::uint64_t{c} * CHUNK_BITS + w * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
        }
    }
    std::vector<std::uint64_t> sorted() const {
        std::vector<std::uint64_t> numbers;
        numbers.reserve(size_);
        for_each([&](std::uint64_t n) { numbers.push_back(n); });
        return numbers;
    }

    block_bits() = default;
    block_bits(block_bits&&) noexcept = default;
    block_bits& operator=(block_bits&&) noexcept = default;
    block_bits(const block_bits& other) { *this = other; }
    block_bits& operator=(const block_bits& other) {
        if (this == &other) return *this;
        chunks_.clear();
        chunks_.resize(other.chunks_.size());
        for (std::size_t c = 0; c < chunks_.size(); ++c)
            if (other.chunks_[c]) chunks_[c] = std::make_unique<chunk>(*other.chunks_[c]);
        size_ = other.size_;
        return *this;
    }

private:
    static constexpr std::size_t WORDS = 64;
    static constexpr std::uint64_t CHUNK_BITS = WORDS * 64;
    using chunk = std::array<std::uint64_t, WORDS>;

    std::uint64_t& word_of(std::uint64_t n) {
        const std::size_t c = static_cast<std::size_t>(n / CHUNK_BITS);
        if (c >= chunks_.size()) chunks_.resize(c + 1);
        if (!chunks_[c]) chunks_[c] = std::make_unique<chunk>();
        return (*chunks_[c])[n % CHUNK_BITS / 64];
    }

    std::vector<std::unique_ptr<chunk>> chunks_;
    std::size_t size_ = 0;
};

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
    void put(std::uint64_t n, const block& bytes) {
        const std::size_t c = static_cast<std::size_t>(n / SPAN);
        if (c >= slots_.size()) slots_.resize(c + 1);
        if (!slots_[c]) slots_[c] = std::make_unique<slot_chunk>();
        std::uint32_t& slot = (*slots_[c])[n % SPAN];
        if (slot == 0) {
            if (count_ % PER_PAGE == 0) pages_.push_back(std::make_unique<page>());
            slot = static_cast<std::uint32_t>(++count_);
        }
        at(slot - 1) = bytes;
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
