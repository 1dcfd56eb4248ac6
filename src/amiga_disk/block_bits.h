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
    // True when n was not in the set yet. Small enough to inline: the chunk
    // met last, most often the one asked for, is tried before any search.
    bool insert(std::uint64_t n) {
        if (last_ >= chunks_.size() || chunks_[last_].index != n / CHUNK_BITS) return insert_elsewhere(n);
        std::uint64_t& word = chunks_[last_].words[n % CHUNK_BITS / 64];
        const std::uint64_t bit = std::uint64_t{1} << (n % 64);
        if ((word & bit) != 0) return false;
        word |= bit;
        ++size_;
        return true;
    }
    bool contains(std::uint64_t n) const {
        const chunk* c = last_ < chunks_.size() && chunks_[last_].index == n / CHUNK_BITS ? &chunks_[last_]
                                                                                          : find(n / CHUNK_BITS);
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
    // The numbers of this set that other lacks, in ascending order: the
    // chunks of both walked side by side, a word at a time.
    std::vector<std::uint64_t> missing_from(const block_bits& other) const {
        std::vector<std::uint64_t> numbers;
        auto theirs = other.chunks_.begin();
        for (const chunk& c : chunks_) {
            while (theirs != other.chunks_.end() && theirs->index < c.index) ++theirs;
            const bool shared = theirs != other.chunks_.end() && theirs->index == c.index;
            for (std::size_t w = 0; w < WORDS; ++w)
                for (std::uint64_t word = c.words[w] & ~(shared ? theirs->words[w] : 0); word != 0; word &= word - 1)
                    numbers.push_back(c.index * CHUNK_BITS + w * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
        }
        return numbers;
    }
    std::vector<std::uint64_t> sorted() const {
        std::vector<std::uint64_t> numbers;
        numbers.reserve(size_);
        for_each([&](std::uint64_t n) { numbers.push_back(n); });
        return numbers;
    }

private:
    // Out of line, so that insert() stays small where it is inlined.
    [[gnu::noinline]] bool insert_elsewhere(std::uint64_t n) {
        std::uint64_t& word = word_of(n);
        const std::uint64_t bit = std::uint64_t{1} << (n % 64);
        if ((word & bit) != 0) return false;
        word |= bit;
        ++size_;
        return true;
    }

    static constexpr std::size_t WORDS = 8;
    static constexpr std::uint64_t CHUNK_BITS = WORDS * 64;
    struct chunk {
        std::uint64_t index = 0;  // numbers index * CHUNK_BITS onwards
        std::array<std::uint64_t, WORDS> words{};
    };

    // The chunks in ascending order, found by halving; but the chunk met
    // last comes first, since a file's blocks mostly stand together.
    const chunk* find(std::uint64_t index) const {
        if (last_ < chunks_.size() && chunks_[last_].index == index) return &chunks_[last_];
        auto at = std::lower_bound(chunks_.begin(), chunks_.end(), index,
                                   [](const chunk& c, std::uint64_t i) { return c.index < i; });
        if (at == chunks_.end() || at->index != index) return nullptr;
        last_ = static_cast<std::size_t>(at - chunks_.begin());
        return &*at;
    }
    std::uint64_t& word_of(std::uint64_t n) {
        const std::uint64_t index = n / CHUNK_BITS;
        if (const chunk* known = find(index)) return const_cast<chunk*>(known)->words[n % CHUNK_BITS / 64];
        auto at = std::lower_bound(chunks_.begin(), chunks_.end(), index,
                                   [](const chunk& c, std::uint64_t i) { return c.index < i; });
        at = chunks_.insert(at, chunk{index, {}});
        last_ = static_cast<std::size_t>(at - chunks_.begin());
        return at->words[n % CHUNK_BITS / 64];
    }

    std::vector<chunk> chunks_;
    std::size_t size_ = 0;
    mutable std::size_t last_ = 0;
};

// A set that mostly holds a few numbers (a hash chain, a small file's
// blocks): kept in place, compared one by one, until it grows past a few;
// then as block_bits, so that a long chain costs no more than it did.
class few_blocks {
public:
    // True when n was not in the set yet.
    bool insert(std::uint64_t n) {
        if (count_ <= FEW) {
            for (std::size_t k = 0; k < count_; ++k)
                if (few_[k] == n) return false;
            if (count_ < FEW) {
                few_[count_++] = n;
                return true;
            }
            for (std::uint64_t b : few_) many_.insert(b);
            ++count_;
        }
        return many_.insert(n);
    }

private:
    static constexpr std::size_t FEW = 16;
    std::array<std::uint64_t, FEW> few_;
    std::size_t count_ = 0;  // FEW + 1: the numbers are in many_
    block_bits many_;
};

}  // namespace korvix::amiga_disk
