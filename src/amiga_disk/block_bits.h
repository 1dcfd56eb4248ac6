#pragma once

// A set of block numbers, for volumes of up to 2^32 blocks. What a job
// touches lies in a few places of the volume, whatever its size, so the set
// is a sorted list of chunks of bits, each made as it is first met: nothing
// is allocated per block, and a set within one chunk costs one allocation.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvix::amiga_disk {

// Walked in ascending order.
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
        const chunk* c = find(n / CHUNK_BITS);
        return c != nullptr && ((*c).words[n % CHUNK_BITS / 64] >> (n % 64) & 1) != 0;
    }
    void erase(std::uint64_t n) {
        if (!contains(n)) return;
        word_of(n) &= ~(std::uint64_t{1} << (n % 64));
        --size_;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        chunks_.clear();
        size_ = 0;
    }

    template <typename each_number>
    void for_each(each_number&& each) const {
        for (const chunk& c : chunks_)
            for (std::size_t w = 0; w < WORDS; ++w)
                for (std::uint64_t word = c.words[w]; word != 0; word &= word - 1)
                    each(c.index * CHUNK_BITS + w * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
    }
    std::vector<std::uint64_t> sorted() const {
        std::vector<std::uint64_t> numbers;
        numbers.reserve(size_);
        for_each([&](std::uint64_t n) { numbers.push_back(n); });
        return numbers;
    }

private:
    static constexpr std::size_t WORDS = 8;
    static constexpr std::uint64_t CHUNK_BITS = WORDS * 64;
    struct chunk {
        std::uint64_t index = 0;  // numbers index * CHUNK_BITS onwards
        std::array<std::uint64_t, WORDS> words{};
    };

    // The chunks in ascending order, found by halving.
    const chunk* find(std::uint64_t index) const {
        auto at = std::lower_bound(chunks_.begin(), chunks_.end(), index,
                                   [](const chunk& c, std::uint64_t i) { return c.index < i; });
        return at != chunks_.end() && at->index == index ? &*at : nullptr;
    }
    std::uint64_t& word_of(std::uint64_t n) {
        const std::uint64_t index = n / CHUNK_BITS;
        // Numbers mostly come in ascending order.
        if (!chunks_.empty() && chunks_.back().index == index) return chunks_.back().words[n % CHUNK_BITS / 64];
        auto at = std::lower_bound(chunks_.begin(), chunks_.end(), index,
                                   [](const chunk& c, std::uint64_t i) { return c.index < i; });
        if (at == chunks_.end() || at->index != index) at = chunks_.insert(at, chunk{index, {}});
        return at->words[n % CHUNK_BITS / 64];
    }

    std::vector<chunk> chunks_;
    std::size_t size_ = 0;
};

}  // namespace korvix::amiga_disk
