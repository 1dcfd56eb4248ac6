/*
 * Maps a file's bytes to blocks and back. The file size rules the layout: the number of data
 * blocks follows from it, and the pointer tables of the header and its extension blocks must add
 * up to exactly that number. read_chain checks those tables and collects them into a file_chain,
 * which read_data then relies on to fetch the bytes. write_chain builds the same structure from
 * block numbers that the caller has already picked. With ffs a data block is all payload; without
 * it each one also carries fields that tie it to its file and its successor.
 */
#include "amiga_disk/file.h"

#include <algorithm>

#include "amiga_disk/layout.h"

namespace korvix::amiga_disk {

std::size_t data_bytes_per_block(bool ffs) { return ffs ? BLOCK_SIZE : ofs_data::CAPACITY; }

std::uint64_t data_blocks_for(std::uint64_t size, bool ffs) {
    const std::uint64_t per = data_bytes_per_block(ffs);
    // Rounds up, so with 512-byte FFS blocks 1025 bytes take 3 blocks, and an empty file takes
    // none.
    return (size + per - 1) / per;
}

std::uint64_t extension_blocks_for(std::uint64_t data_blocks) {
    // The header holds the first 72 pointers itself: 72 data blocks need no extension, 73 to 144
    // need one, 145 need two. The test also keeps 0 - 1 from wrapping for an empty file.
    return data_blocks <= HASH_SIZE ? 0 : (data_blocks - 1) / HASH_SIZE;
}

namespace {

// Takes the pointers of one table (header or extension) into the chain.
result<done> take_pointers(const block_view& view, const block& table, std::uint64_t number, block_kind kind,
                           std::uint64_t wanted, few_blocks& seen, file_chain& chain) {
    const std::uint32_t count = get_u32(table, header::high_seq);
    const std::uint64_t left = wanted - chain.data.size();
    // Every table but the last must be full: a file of 100 data blocks has 72 in its header and 28
    // in its extension block. Since count must equal this, the loop below stays within the table
    // and the chain never outgrows wanted.
    const std::uint64_t expected = std::min<std::uint64_t>(left, HASH_SIZE);
    if (count != expected)
        return view.damaged(number, kind, number_text("it holds %llu data blocks, %llu expected", count, expected));
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t pointer = get_u32(table, header::data_pointer(k));
        if (pointer < RESERVED_BLOCKS || pointer >= view.count())
            return view.damaged(number, kind, number_text("it names block %llu, outside the volume", pointer));
        // The set is shared by the whole file and also holds its header and the extension blocks
        // met so far, so a data block cannot double as one of those either.
        if (!seen.insert(pointer))
            return view.damaged(number, kind, number_text("block %llu stands twice in the file", pointer));
        chain.data.push_back(pointer);
    }
    return done{};
}

}  // namespace

result<file_chain> read_chain(const block_view& view, const block& file_header, bool ffs) {
    file_chain chain;
    if (auto ok = read_chain(view, file_header, ffs, chain); !ok) return ok.error();
    return chain;
}

// The vectors are cleared but keep their capacity. After an error the chain may hold the part that
// was read before it, so it is only fit for use when the call succeeds.
result<done> read_chain(const block_view& view, const block& file_header, bool ffs, file_chain& chain) {
    chain.data.clear();
    chain.extensions.clear();
    const std::uint64_t number = get_u32(file_header, header::own);
    chain.size = get_u32(file_header, header::byte_size);
    const std::uint64_t wanted = data_blocks_for(chain.size, ffs);
    // A size that the volume cannot hold is damage, whatever the pointers say.
    if (wanted > view.count())
        return view.damaged(number, block_kind::header, number_text("its size of %llu bytes exceeds the volume", chain.size));
    few_blocks seen;
    // The header counts as seen from the start, so no table can name it as a data or extension
    // block.
    seen.insert(number);
    if (auto taken = take_pointers(view, file_header, number, block_kind::header, wanted, seen, chain); !taken)
        return taken.error();
    // These two follow the block whose extension link is being taken, so that a bad link is
    // reported at the block that holds it and not at its target.
    std::uint64_t from = number;
    block_kind from_kind = block_kind::header;
    std::uint64_t next = get_u32(file_header, header::extension);
    // Each round adds at least one pointer or fails, because take_pointers expects a count above 0
    // while blocks are still wanted; so the loop ends. An empty file skips it.
    while (chain.data.size() < wanted) {
        if (next == 0)
            return view.damaged(from, from_kind, number_text("its file ends after %llu of %llu data blocks",
                                                             chain.data.size(), wanted));
        if (!seen.insert(next))
            return view.damaged(from, from_kind, number_text("it names block %llu again", next));
        auto ext = view.read(next, block_kind::extension);
        if (!ext) return ext.error();
        if (get_u32(*ext.value(), header::parent) != number)
            return view.damaged(next, block_kind::extension,
                                number_text("it names block %llu as its file, not %llu",
                                            get_u32(*ext.value(), header::parent), number));
        if (auto taken = take_pointers(view, *ext.value(), next, block_kind::extension, wanted, seen, chain); !taken)
            return taken.error();
        chain.extensions.push_back(next);
        from = next;
        from_kind = block_kind::extension;
        next = get_u32(*ext.value(), header::extension);
    }
    // Here next is the link of the last table read, which must be 0 once all the pointers are in;
    // this holds for an empty file's header too.
    if (next != 0)
        return view.damaged(from, from_kind, "it names an extension block past the file's end");
    if (!chain.data.empty() && get_u32(file_header, header::first_data) != chain.data.front())
        return view.damaged(number, block_kind::header, "its first data block disagrees with its table");
    return done{};
}

// The chain must come from read_chain for the same header and the same ffs, since the block
// arithmetic trusts its size and its number of blocks to agree. Blocks past max_size are neither
// read nor checked.
result<std::vector<std::uint8_t>> read_data(const block_view& view, const block& file_header,
                                            const file_chain& chain, bool ffs, std::size_t max_size) {
    const std::uint64_t number = get_u32(file_header, header::own);
    const std::uint64_t size = std::min<std::uint64_t>(chain.size, max_size);
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(size));
    const std::size_t per = data_bytes_per_block(ffs);
    for (std::size_t k = 0; k < chain.data.size() && data.size() < size; ++k) {
        const std::uint64_t n = chain.data[k];
        // in_block is what the block holds by the full file size, take is what the caller still
        // wants of it. On FFS with a size of 1025 and max_size 600, the blocks give 512 and 88
        // bytes and the third is not read. The OFS size field is compared with in_block, so a
        // shortened read still checks it correctly.
        const std::size_t in_block = static_cast<std::size_t>(std::min<std::uint64_t>(per, chain.size - k * per));
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(in_block, size - data.size()));
        if (ffs) {
            auto got = view.raw(n, block_kind::ofs_data, true);
            if (!got) return got.error();
            data.insert(data.end(), got.value()->begin(), got.value()->begin() + static_cast<std::ptrdiff_t>(take));
            continue;
        }
        auto got = view.read(n, block_kind::ofs_data, true);
        if (!got) return got.error();
        const block& b = *got.value();
        // Taken from the whole chain, not from the part being read; only the file's last block
        // must name 0.
        const std::uint64_t next = k + 1 < chain.data.size() ? chain.data[k + 1] : 0;
        if (get_u32(b, ofs_data::header) != number)
            return view.damaged(n, block_kind::ofs_data, number_text("it belongs to block %llu, not %llu",
                                                                     get_u32(b, ofs_data::header), number));
        if (get_u32(b, ofs_data::sequence) != k + 1)
            return view.damaged(n, block_kind::ofs_data, number_text("its sequence number is %llu, not %llu",
                                                                     get_u32(b, ofs_data::sequence), k + 1));
        if (get_u32(b, ofs_data::size) != in_block)
            return view.damaged(n, block_kind::ofs_data, number_text("it holds %llu bytes, not %llu",
                                                                     get_u32(b, ofs_data::size), in_block));
        if (get_u32(b, ofs_data::next) != next)
            return view.damaged(n, block_kind::ofs_data, number_text("it names block %llu as the next, not %llu",
                                                                     get_u32(b, ofs_data::next), next));
        const auto from = b.begin() + static_cast<std::ptrdiff_t>(ofs_data::data);
        data.insert(data.end(), from, from + static_cast<std::ptrdiff_t>(take));
    }
    return data;
}

// The caller must pass as many blocks as data_blocks_for and extension_blocks_for give for this
// data, as the counts are not checked here, and sizes and numbers must fit in 32 bits. The file
// header is edited in place only: its checksum is not set and it is not put into changes.
void write_chain(block& file_header, std::uint64_t header_number, std::span<const std::uint8_t> data,
                 std::span<const std::uint64_t> data_blocks, std::span<const std::uint64_t> extension_blocks,
                 bool ffs, std::map<std::uint64_t, block>& changes, const stays_as_it_is& stays) {
    const std::size_t per = data_bytes_per_block(ffs);
    // The header's table, then each extension block's, 72 pointers at most.
    auto fill_table = [&](block& table, std::size_t first) {
        // Clears pointers left from earlier contents, which would otherwise stay behind the new
        // count.
        for (std::size_t k = 0; k < HASH_SIZE; ++k) put_u32(table, header::data_pointer(k), 0);
        // The inner min keeps the subtraction from wrapping when first lies past the end. With 100
        // blocks, first = 72 leaves 28 pointers and first = 144 leaves 0.
        const std::size_t count = std::min(HASH_SIZE, data_blocks.size() - std::min(first, data_blocks.size()));
        for (std::size_t k = 0; k < count; ++k)
            put_u32(table, header::data_pointer(k), static_cast<std::uint32_t>(data_blocks[first + k]));
        put_u32(table, header::high_seq, static_cast<std::uint32_t>(count));
    };
    fill_table(file_header, 0);
    put_u32(file_header, header::first_data, data_blocks.empty() ? 0 : static_cast<std::uint32_t>(data_blocks[0]));
    put_u32(file_header, header::byte_size, static_cast<std::uint32_t>(data.size()));
    put_u32(file_header, header::extension,
            extension_blocks.empty() ? 0 : static_cast<std::uint32_t>(extension_blocks[0]));
    // Each block is made whole before it goes into the map; one that the
    // disk holds as it is already does not go in at all.
    block made{};
    // One buffer serves every block, so a block must go through keep before fresh is called again.
    // The zeros also fill unused fields and the tail of a short last block.
    const auto fresh = [&made]() -> block& {
        made.fill(0);
        return made;
    };
    const auto keep = [&](std::uint64_t n) {
        // An earlier change to block n may still be in the map; it has to go, or it would replace
        // contents on the disk that are already right. Without a stays function every block is
        // stored.
        if (stays && stays(n, made))
            changes.erase(n);
        else
            changes.insert_or_assign(n, made);
    };
    for (std::size_t e = 0; e < extension_blocks.size(); ++e) {
        block& ext = fresh();
        put_u32(ext, header::type, T_LIST);
        put_u32(ext, header::own, static_cast<std::uint32_t>(extension_blocks[e]));
        // The header covers pointers 0 to 71, so extension block 0 starts at 72 and block 1 at
        // 144.
        fill_table(ext, (e + 1) * HASH_SIZE);
        put_u32(ext, header::parent, static_cast<std::uint32_t>(header_number));
        put_u32(ext, header::extension,
                e + 1 < extension_blocks.size() ? static_cast<std::uint32_t>(extension_blocks[e + 1]) : 0);
        put_u32(ext, header::sec_type, ST_FILE);
        // The checksum covers the fields above, so it comes after the last of them, and before
        // keep, which compares and stores the finished block.
        set_checksum(ext, header::checksum);
        keep(extension_blocks[e]);
    }
    for (std::size_t k = 0; k < data_blocks.size(); ++k) {
        const std::size_t at = k * per;
        // Only the last block can be short: 1025 bytes on FFS leave 1 byte for the third block, at
        // offset 1024.
        const std::size_t size = std::min(per, data.size() - at);
        block& b = fresh();
        const std::size_t offset = ffs ? 0 : ofs_data::data;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), size, b.begin() + static_cast<std::ptrdiff_t>(offset));
        // These are the fields that read_data checks: sequence numbers start at 1, size is the
        // payload of this block alone, and the last block names 0 as its next.
        if (!ffs) {
            put_u32(b, ofs_data::type, T_DATA);
            put_u32(b, ofs_data::header, static_cast<std::uint32_t>(header_number));
            put_u32(b, ofs_data::sequence, static_cast<std::uint32_t>(k + 1));
            put_u32(b, ofs_data::size, static_cast<std::uint32_t>(size));
            put_u32(b, ofs_data::next, k + 1 < data_blocks.size() ? static_cast<std::uint32_t>(data_blocks[k + 1]) : 0);
            set_checksum(b, ofs_data::checksum);
        }
        keep(data_blocks[k]);
    }
}

}  // namespace korvix::amiga_disk
