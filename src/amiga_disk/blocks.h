#pragma once

// Reading a block by number with its type, its own number and its checksum
// checked, and setting the checksum of a block about to be written.

#include <array>
#include <cstdint>
#include <map>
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

// The blocks of a source found sound, by the kind they were read as. A
// source's bytes do not change under its volume, so each block of it is
// checked once however often it is read; a volume forgets the blocks whose
// bytes it lays over its source.
struct checked_blocks {
    std::array<block_bits, BLOCK_KINDS> by_kind;
    void forget(std::uint64_t n) {
        for (block_bits& kind : by_kind) kind.erase(n);
    }
};

// The blocks of a volume as the job sees them: the source, with the blocks
// changed so far laid over it (or without them, to compare with the source).
class block_view {
public:
    block_view(const block_source& source, const std::string& shown,
               const std::map<std::uint64_t, block>* changes, checked_blocks* checked = nullptr)
        : source_(&source), shown_(&shown), changes_(changes), checked_(checked) {}

    std::uint64_t count() const { return source_->block_count(); }
    const std::string& shown() const { return *shown_; }

    // The bytes of block n, unchecked; n must lie inside the volume past the
    // boot blocks.
    result<block> raw(std::uint64_t n, block_kind kind) const;
    // The block checked as the kind says: its type, its own number where it
    // has one, its checksum where it has one.
    result<block> read(std::uint64_t n, block_kind kind) const;
    // Blocks first .. first + count - 1 in one read from the source,
    // unchecked or each checked as read() checks it.
    result<std::vector<block>> raw_run(std::uint64_t first, std::uint64_t count, block_kind kind) const;
    result<std::vector<block>> read_run(std::uint64_t first, std::uint64_t count, block_kind kind) const;

    // A failure naming the block and the image.
    failure damaged(std::uint64_t n, block_kind kind, const std::string& reason) const;

private:
    result<done> verify(std::uint64_t n, block_kind kind, const block& b) const;
    // verify, but once for a block of the source.
    result<done> verify_once(std::uint64_t n, block_kind kind, const block& b) const;

    const block_source* source_;
    const std::string* shown_;
    const std::map<std::uint64_t, block>* changes_;
    checked_blocks* checked_;
};

// A message part with one or two numbers in it: format takes them as %llu.
std::string number_text(const char* format, std::uint64_t a, std::uint64_t b = 0);

}  // namespace korvix::amiga_disk
