#pragma once

// A file's data: the data-block pointers of its header and of its chain of
// extension blocks, and on OFS the data blocks' own chain, which must agree.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "amiga_disk/blocks.h"

namespace korvix::amiga_disk {

struct file_chain {
    std::vector<std::uint64_t> data;        // in file order
    std::vector<std::uint64_t> extensions;  // in chain order
    std::uint64_t size = 0;
};

std::size_t data_bytes_per_block(bool ffs);
std::uint64_t data_blocks_for(std::uint64_t size, bool ffs);
std::uint64_t extension_blocks_for(std::uint64_t data_blocks);

// The pointers of the file whose header is given, checked: counts, ranges,
// extension blocks that name the file as parent, no block twice.
result<file_chain> read_chain(const block_view& view, const block& file_header, bool ffs);
// The same into a chain kept between files, whose room is used again.
result<done> read_chain(const block_view& view, const block& file_header, bool ffs, file_chain& chain);

// The file's first max_size bytes; on OFS every data block read is checked
// against the header (its file, its sequence number, its size, its next).
result<std::vector<std::uint8_t>> read_data(const block_view& view, const block& file_header,
                                            const file_chain& chain, bool ffs, std::size_t max_size);

// True when block n as made is what the disk holds there already.
using stays_as_it_is = std::function<bool(std::uint64_t n, const block& made)>;

// Lays the data into the given blocks: the header's table and fields, the
// extension blocks and (on OFS) the data blocks' headers; every block goes
// into changes with its checksum set, but for those that stay as they are,
// which are taken out of changes.
void write_chain(block& file_header, std::uint64_t header_number, std::span<const std::uint8_t> data,
                 std::span<const std::uint64_t> data_blocks, std::span<const std::uint64_t> extension_blocks,
                 bool ffs, std::map<std::uint64_t, block>& changes, const stays_as_it_is& stays = {});

}  // namespace korvix::amiga_disk
