#pragma once

// Reading a block by number with its type, its own number and its checksum
// checked, and setting the checksum of a block about to be written.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "amiga_disk/volume.h"

namespace korvix::amiga_disk {

// The long at checksum_at that makes the 128 longs of the block sum to zero.
std::uint32_t block_checksum(const block& b, std::size_t checksum_at);
void set_checksum(block& b, std::size_t checksum_at);

// What a block is expected to be, for the checks and the messages.
enum class block_kind { root, header, extension, ofs_data, bitmap, bitmap_extension, dircache };
constexpr std::size_t BLOCK_KINDS = 7;
const char* kind_name(block_kind kind);

// The blocks of a source as a volume has read them, by number: each read
// from the source once and handed out by pointer, with the kinds it was
// found sound as. A source's bytes do not change under its volume, so each
// block of it is checked once however often it is read; a volume forgets
// the blocks whose bytes it lays over its source.
class held_blocks {
public:
    struct slot {
        const block* bytes = nullptr;  // none until read
        std::uint8_t sound = 0;        // bit k: found sound as block_kind k
    };
    // The slot of block n, made empty when first asked for.
    slot& at(std::uint64_t n) {
        const std::size_t c = static_cast<std::size_t>(n / SPAN);
        if (c >= chunks_.size()) chunks_.resize(c + 1);
        if (!chunks_[c]) chunks_[c] = std::make_unique<chunk>();
        return (*chunks_[c])[n % SPAN];
    }
    void forget(std::uint64_t n) {
        const std::size_t c = static_cast<std::size_t>(n / SPAN);
        if (c < chunks_.size() && chunks_[c]) (*chunks_[c])[n % SPAN] = slot{};
    }
    // The source as it stands at this generation; blocks laid over it since
    // the last are read again, and checked again, all of them.
    std::uint64_t generation() const { return generation_; }
    void follow(std::uint64_t generation) { generation_ = generation; }
    void start_again(std::uint64_t generation) {
        chunks_.clear();  // the copies kept stay where they are: a pointer may yet be held
        generation_ = generation;
    }
    // Room for a block read in passing, good until the next: for bytes used
    // at once, such as data blocks, which would otherwise be kept twice on a
    // floppy held in memory, and which an image's file keeps only a while.
    block& scratch() { return scratch_; }
    // A copy of a block from a source that holds none of its own, kept
    // where it never moves.
    const block* keep(const block& b) {
        if (kept_ % PER_PAGE == 0) pages_.push_back(std::make_unique<page>());
        block& copy = (*pages_.back())[kept_++ % PER_PAGE];
        copy = b;
        return &copy;
    }

private:
    static constexpr std::uint64_t SPAN = 1024;
    static constexpr std::size_t PER_PAGE = 32;
    using chunk = std::array<slot, SPAN>;
    using page = std::array<block, PER_PAGE>;
    std::vector<std::unique_ptr<chunk>> chunks_;
    std::vector<std::unique_ptr<page>> pages_;
    std::size_t kept_ = 0;
    std::uint64_t generation_ = 0;
    block scratch_{};
};

// The blocks of a volume as the job sees them: the source, with the blocks
// changed so far laid over it (or without them, to compare with the source).
// A block is handed out by pointer, good until the volume's changes or its
// source next change.
class block_view {
public:
    block_view(const block_source& source, const std::string& shown,
               const std::map<std::uint64_t, block>* changes, held_blocks& held)
        : source_(&source), shown_(&shown), changes_(changes), held_(&held) {}

    std::uint64_t count() const { return source_->block_count(); }
    const std::string& shown() const { return *shown_; }

    // The bytes of block n, unchecked; n must lie inside the volume past the
    // boot blocks. A passing read (of bytes taken at once and not asked for
    // again) may be good only until the next, where the source keeps none
    // of its own or does not keep these.
    result<const block*> raw(std::uint64_t n, block_kind kind, bool passing = false) const;
    // The block checked as the kind says: its type, its own number where it
    // has one, its checksum where it has one.
    result<const block*> read(std::uint64_t n, block_kind kind, bool passing = false) const;

    // Blocks the source will be asked for soon, read now where it can.
    void prefetch(std::uint64_t first, std::uint64_t count) const { source_->prefetch(first, count); }
    // Whether block n is one the job changed, as this view reads it.
    bool is_changed(std::uint64_t n) const { return changed(n) != nullptr; }

    // A failure naming the block and the image.
    failure damaged(std::uint64_t n, block_kind kind, const std::string& reason) const;

private:
    result<done> verify(std::uint64_t n, block_kind kind, const block& b) const;
    const block* changed(std::uint64_t n) const {
        if (changes_ == nullptr) return nullptr;
        auto found = changes_->find(n);
        return found == changes_->end() ? nullptr : &found->second;
    }

    const block_source* source_;
    const std::string* shown_;
    const std::map<std::uint64_t, block>* changes_;
    held_blocks* held_;
};

// A message part with one or two numbers in it: format takes them as %llu.
std::string number_text(const char* format, std::uint64_t a, std::uint64_t b = 0);

}  // namespace korvix::amiga_disk
