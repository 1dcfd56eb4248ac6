#include "hard_disk/journal.h"

#include <algorithm>
#include <array>

#include "amiga/big_endian.h"

#ifdef KORVIX_HAVE_ZLIB
#include <zlib.h>
#endif

namespace korvix::disk_image {

namespace {

using amiga_disk::block;
using amiga_disk::BLOCK_SIZE;

// CRC-32 as zip and PNG compute it (reflected, polynomial 0xEDB88320): a
// torn or damaged journal fails it with near certainty. zlib's takes
// several bytes a step, about a millisecond less over the journal of a
// level set; builds without zlib (the web page) use the table.
#ifdef KORVIX_HAVE_ZLIB
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    // zlib counts in unsigned int.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1u << 30);
        c = ::crc32(c, bytes.data() + at, static_cast<uInt>(n));
        at += n;
    }
    return static_cast<std::uint32_t>(c);
}
#else
constexpr std::array<std::uint32_t, 256> CRC_TABLE = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = CRC_TABLE[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}
#endif

void put_u64be(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) {
    put_u32be(bytes, at, static_cast<std::uint32_t>(value >> 32));
    put_u32be(bytes, at + 4, static_cast<std::uint32_t>(value));
}

std::uint64_t get_u64be(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint64_t{get_u32be(bytes, at)} << 32 | get_u32be(bytes, at + 4);
}

// Writes one side of the changes, new or old, in as few writes as the blocks
// allow: blocks that follow one another go out as one run.
result<done> write_runs(commit_medium& medium, const std::vector<block_change>& changes, bool new_side) {
    std::vector<std::uint8_t> run;
    std::uint64_t run_start = 0;
    const auto flush_run = [&]() -> result<done> {
        if (run.empty()) return done{};
        auto written = medium.write(run_start, run);
        run.clear();
        return written;
    };
    for (const block_change& change : changes) {
        if (!run.empty() && change.offset != run_start + run.size()) {
            if (auto written = flush_run(); !written) return written;
        }
        if (run.empty()) run_start = change.offset;
        const block& bytes = new_side ? change.new_bytes : change.old_bytes;
        run.insert(run.end(), bytes.begin(), bytes.end());
    }
    return flush_run();
}

// The old bytes back and flushed, then the journal gone.
result<done> roll_back(commit_medium& medium, const std::vector<block_change>& changes) {
    if (auto written = write_runs(medium, changes, false); !written) return written;
    if (auto flushed = medium.flush(); !flushed) return flushed;
    if (auto removed = medium.remove_journal(); !removed) return removed;
    return medium.flush_folder();
}

}  // namespace

std::uint32_t journal_checksum(std::span<const std::uint8_t> bytes) { return crc32_of(bytes); }

std::vector<std::uint8_t> encode_journal(const journal& j) {
    using namespace journal_header;
    std::vector<std::uint8_t> bytes(size + j.changes.size() * journal_entry::size + journal_trailer::size);
    const std::span<std::uint8_t> all(bytes);
    std::copy(std::begin(JOURNAL_MAGIC), std::end(JOURNAL_MAGIC), bytes.begin() + magic);
    put_u32be(all, version, JOURNAL_VERSION);
    put_u32be(all, block_size, BLOCK_SIZE);
    put_u64be(all, image_size, j.identity.size);
    put_u64be(all, device, j.identity.device);
    put_u64be(all, inode, j.identity.inode);
    put_u32be(all, entry_count, static_cast<std::uint32_t>(j.changes.size()));
    std::size_t at = size;
    for (const block_change& change : j.changes) {
        put_u64be(all, at + journal_entry::offset, change.offset);
        std::copy(change.old_bytes.begin(), change.old_bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + journal_entry::old_bytes));
        std::copy(change.new_bytes.begin(), change.new_bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + journal_entry::new_bytes));
        at += journal_entry::size;
    }
    put_u32be(all, at + journal_trailer::crc32, crc32_of(all.first(at)));
    return bytes;
}

decoded_journal decode_journal(std::span<const std::uint8_t> bytes) {
    using namespace journal_header;
    decoded_journal decoded;
    if (bytes.size() < size + journal_trailer::size) return decoded;
    if (!std::equal(std::begin(JOURNAL_MAGIC), std::end(JOURNAL_MAGIC), bytes.begin() + magic)) return decoded;
    // The count is checked against the length before anything is held, so
    // no journal makes korvix allocate more than the journal's own size.
    const std::uint64_t count = get_u32be(bytes, entry_count);
    if (bytes.size() != size + count * journal_entry::size + journal_trailer::size) return decoded;
    const std::size_t body = bytes.size() - journal_trailer::size;
    if (get_u32be(bytes, body + journal_trailer::crc32) != crc32_of(bytes.first(body))) return decoded;

    // Whole, and written by a korvix: from here on it is never taken for torn.
    decoded.what = decoded_journal::state::unknown_version;
    if (get_u32be(bytes, version) != JOURNAL_VERSION || get_u32be(bytes, block_size) != BLOCK_SIZE ||
        get_u32be(bytes, reserved) != 0) {
        return decoded;
    }
    journal& j = decoded.contents;
    j.identity = {get_u64be(bytes, image_size), get_u64be(bytes, device), get_u64be(bytes, inode)};
    j.changes.resize(static_cast<std::size_t>(count));
    std::size_t at = size;
    for (block_change& change : j.changes) {
        change.offset = get_u64be(bytes, at + journal_entry::offset);
        // In order, whole blocks, inside the image: anything else is no
        // journal this version writes.
        const bool in_order = &change == j.changes.data() || change.offset > (&change - 1)->offset;
        if (!in_order || change.offset % BLOCK_SIZE != 0 || change.offset > j.identity.size ||
            j.identity.size - change.offset < BLOCK_SIZE) {
            decoded.contents = {};
            return decoded;
        }
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + journal_entry::old_bytes), BLOCK_SIZE, change.old_bytes.begin());
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + journal_entry::new_bytes), BLOCK_SIZE, change.new_bytes.begin());
        at += journal_entry::size;
    }
    decoded.what = decoded_journal::state::whole;
    return decoded;
}

// The protocol. Each step says what a crash (a kill, or a power cut that
// keeps only what was flushed) right after it leaves, and what the next run
// (recover) does then. The image is written only between steps 4 and 6, and
// only while a whole, durable journal holds every block's old bytes.
result<done> commit_in_place(commit_medium& medium, const image_identity& identity,
                             const std::map<std::uint64_t, block>& blocks) {
    if (blocks.empty()) return done{};
    journal j{identity, {}};
    for (const auto& [offset, bytes] : blocks) {
        block_change change{offset, {}, bytes};
        if (auto read = medium.read(offset, change.old_bytes); !read) return read.error();
        j.changes.push_back(change);
    }
    // Before the image is written the journal can simply go.
    const auto abandon = [&](failure why) {
        (void)medium.remove_journal();
        (void)medium.flush_folder();
        return why;
    };

    // 1. The journal, in one write. Crash: no journal, a torn one, or a whole
    //    one, and the image untouched. Recovery removes a torn journal and
    //    rolls a whole one back, which writes the bytes the image still holds.
    if (auto created = medium.create_journal(encode_journal(j)); !created) return created.error();
    // 2. The journal and its name flushed. Crash: the same, but after a power
    //    cut too the journal is whole.
    if (auto flushed = medium.flush_journal(); !flushed) return abandon(flushed.error());
    // 3. The last word: a signal before here, or another program's write
    //    into the image, leaves the image untouched.
    if (auto allowed = medium.may_write(); !allowed) return abandon(allowed.error());
    // 4. The new blocks, sorted, in runs. Crash: the image part new, part old
    //    (after a power cut, any of the writes may be lost); the journal is
    //    whole, and recovery writes every old block back.
    // 5. The image flushed. Crash: the image new, the journal whole: recovery
    //    rolls it back to old, since the run reported nothing.
    // A write that fails (a sparse image's hole with no room left, say) is
    // undone at once where it can be.
    const auto undo = [&](failure why) {
        if (roll_back(medium, j.changes)) return why;
        why.message += "; the image is put back as it was by the next korvix run that opens it";
        return why;
    };
    if (auto written = write_runs(medium, j.changes, true); !written) return undo(written.error());
    if (auto flushed = medium.flush(); !flushed) return undo(flushed.error());
    // 6. The journal removed. Crash: the image new; the journal gone, or after
    //    a power cut perhaps back, and then recovery rolls the image back to
    //    old. A journal that cannot be removed fails the job, and the next run
    //    rolls it back.
    if (auto removed = medium.remove_journal(); !removed) return undo(removed.error());
    // 7. The folder flushed: the image is new for good.
    return medium.flush_folder();
}

result<recovery> recover(commit_medium& medium, const image_identity& identity, bool only_look) {
    auto found = medium.read_journal();
    if (!found) return found.error();
    if (!found.value()) return recovery{};
    decoded_journal decoded = decode_journal(*found.value());
    using outcome = recovery::outcome;
    switch (decoded.what) {
    case decoded_journal::state::torn:
        // Cut off while the journal was written: the image was never touched.
        if (only_look) return recovery{outcome::would_remove_torn, {}};
        if (auto removed = medium.remove_journal(); !removed) return removed.error();
        if (auto flushed = medium.flush_folder(); !flushed) return flushed.error();
        return recovery{outcome::removed_torn, {}};
    case decoded_journal::state::unknown_version:
        return recovery{outcome::unknown_version, {}};
    case decoded_journal::state::whole:
        break;
    }
    if (!(decoded.contents.identity == identity)) return recovery{outcome::other_image, {}};
    if (only_look) return recovery{outcome::would_roll_back, std::move(decoded.contents.changes)};
    // Cut off anywhere from step 2 to 7: every old block back, whatever the
    // image holds now. A crash during the roll-back leaves the journal, and
    // the next run does it again.
    if (auto rolled = roll_back(medium, decoded.contents.changes); !rolled) return rolled.error();
    return recovery{outcome::rolled_back, std::move(decoded.contents.changes)};
}

}  // namespace korvix::disk_image
