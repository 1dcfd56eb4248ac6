#include "hard_disk/journal.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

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

// Changes are told by their place k in a sorted list: offset_of(k) and, for
// the side written, pick(k), the block's bytes or null to leave it.

// Writes the given side of the chosen changes, new or old, in as few writes
// as the blocks allow: blocks that follow one another go out as one run.
template <typename Offset, typename Pick>
result<done> write_runs(commit_medium& medium, std::size_t count, Offset offset_of, Pick pick) {
    std::vector<std::uint8_t> run;
    std::uint64_t run_start = 0;
    const auto flush_run = [&]() -> result<done> {
        if (run.empty()) return done{};
        auto written = medium.write(run_start, run);
        run.clear();
        return written;
    };
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t* bytes = pick(k);
        if (!bytes) continue;
        const std::uint64_t offset = offset_of(k);
        if (!run.empty() && offset != run_start + run.size()) {
            if (auto written = flush_run(); !written) return written;
        }
        if (run.empty()) run_start = offset;
        run.insert(run.end(), bytes, bytes + BLOCK_SIZE);
    }
    return flush_run();
}

// The runs of the changes, as offset and length.
template <typename Offset>
std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_of(std::size_t count, Offset offset_of) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t offset = offset_of(k);
        if (!runs.empty() && runs.back().first + runs.back().second == offset) {
            runs.back().second += BLOCK_SIZE;
        } else {
            runs.emplace_back(offset, BLOCK_SIZE);
        }
    }
    return runs;
}

// The old bytes of the chosen changes back and flushed, then the journal
// gone.
template <typename Offset, typename Pick>
result<done> put_back(commit_medium& medium, std::size_t count, Offset offset_of, Pick old_of) {
    if (auto written = write_runs(medium, count, offset_of, old_of); !written) return written;
    if (auto flushed = medium.flush(); !flushed) return flushed;
    if (auto removed = medium.remove_journal(); !removed) return removed;
    return medium.flush_folder();
}

std::uint64_t body_length_of(std::size_t name_length, std::size_t count) {
    return journal_header::size + name_length + std::uint64_t{count} * journal_entry::size + journal_trailer::size;
}

// A sealed body: the checksum in its last bytes is right.
bool sealed(std::span<const std::uint8_t> body) {
    if (body.size() < journal_trailer::size) return false;
    const std::size_t end = body.size() - journal_trailer::size;
    return get_u32be(body, end + journal_trailer::crc32) == crc32_of(body.first(end));
}

// Journals of version 1, which korvix wrote before: no name, a device
// number (never asked now) and the entries right after the header, and no
// note; the body ended with its checksum.
namespace first_version_header {
constexpr std::size_t block_size = 12, image_size = 16, device = 24, inode = 32, entry_count = 40, reserved = 44;
constexpr std::size_t size = 48;
static_assert(image_size + 8 == device && device + 8 == inode && reserved + 4 == size);
}  // namespace first_version_header

bool whole_first_version(std::span<const std::uint8_t> bytes) {
    using namespace first_version_header;
    if (bytes.size() < size + journal_trailer::size) return false;
    return bytes.size() == size + std::uint64_t{get_u32be(bytes, entry_count)} * journal_entry::size +
                               journal_trailer::size &&
           sealed(bytes);
}

// The entries from `at` on, into j.changes as sized. In order, whole blocks,
// inside the image: anything else is no journal korvix writes.
bool read_entries(std::span<const std::uint8_t> bytes, std::size_t at, journal& j) {
    for (block_change& change : j.changes) {
        change.offset = get_u64be(bytes, at + journal_entry::offset);
        const bool in_order = &change == j.changes.data() || change.offset > (&change - 1)->offset;
        if (!in_order || change.offset % BLOCK_SIZE != 0 || change.offset > j.identity.size ||
            j.identity.size - change.offset < BLOCK_SIZE) {
            return false;
        }
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + journal_entry::old_bytes), BLOCK_SIZE, change.old_bytes.begin());
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + journal_entry::new_bytes), BLOCK_SIZE, change.new_bytes.begin());
        at += journal_entry::size;
    }
    return true;
}

// A whole journal of version 1, told by its file number and size alone.
decoded_journal decode_first_version(std::span<const std::uint8_t> bytes) {
    using namespace first_version_header;
    decoded_journal decoded;
    if (!whole_first_version(bytes)) return decoded;
    decoded.what = decoded_journal::state::unknown_version;
    if (get_u32be(bytes, block_size) != BLOCK_SIZE || get_u32be(bytes, reserved) != 0) return decoded;
    journal j{{get_u64be(bytes, image_size), get_u64be(bytes, inode), {}}, {}, std::nullopt};
    j.changes.resize(get_u32be(bytes, entry_count));
    if (!read_entries(bytes, size, j)) return decoded;
    decoded.contents = std::move(j);
    decoded.what = decoded_journal::state::whole;
    return decoded;
}

std::optional<std::string> decode_note(std::span<const std::uint8_t> note) {
    using namespace journal_note;
    if (note.size() != size || !std::equal(std::begin(NOTE_MAGIC), std::end(NOTE_MAGIC), note.begin() + magic)) {
        return std::nullopt;
    }
    const std::uint32_t length = get_u32be(note, text_length);
    if (length > TEXT_MAX || get_u32be(note, crc32) != crc32_of(note.first(crc32))) return std::nullopt;
    return std::string(note.begin() + text, note.begin() + static_cast<std::ptrdiff_t>(text + length));
}

}  // namespace

std::uint32_t journal_checksum(std::span<const std::uint8_t> bytes) { return crc32_of(bytes); }

std::uint64_t note_offset(const journal& j) {
    return body_length_of(std::min(j.identity.name.size(), JOURNAL_NAME_MAX), j.changes.size());
}

std::vector<std::uint8_t> encode_note(const std::string& why) {
    using namespace journal_note;
    std::vector<std::uint8_t> note(size);
    const std::span<std::uint8_t> all(note);
    const std::size_t length = std::min(why.size(), TEXT_MAX);
    std::copy(std::begin(NOTE_MAGIC), std::end(NOTE_MAGIC), note.begin() + magic);
    put_u32be(all, text_length, static_cast<std::uint32_t>(length));
    std::copy_n(why.begin(), length, note.begin() + text);
    put_u32be(all, crc32, crc32_of(all.first(crc32)));
    return note;
}

namespace {

// A journal's bytes while its entries are put in: the header and the name
// laid out, room for `count` entries, then the checksum and the note.
class journal_bytes {
public:
    journal_bytes(const image_identity& identity, std::size_t count)
        : name_(std::string_view(identity.name).substr(0, JOURNAL_NAME_MAX)), count_(count),
          bytes_(static_cast<std::size_t>(body_length_of(name_.size(), count)) + journal_note::size) {
        using namespace journal_header;
        const std::span<std::uint8_t> all(bytes_);
        std::copy(std::begin(JOURNAL_MAGIC), std::end(JOURNAL_MAGIC), bytes_.begin() + magic);
        put_u32be(all, version, JOURNAL_VERSION);
        put_u32be(all, body_length, static_cast<std::uint32_t>(body()));
        put_u32be(all, block_size, BLOCK_SIZE);
        put_u32be(all, entry_count, static_cast<std::uint32_t>(count));
        put_u64be(all, image_size, identity.size);
        put_u64be(all, inode, identity.inode);
        put_u32be(all, name_length, static_cast<std::uint32_t>(name_.size()));
        std::copy(name_.begin(), name_.end(), bytes_.begin() + size);
    }

    std::uint64_t offset(std::size_t k) const { return get_u64be(bytes_, entry(k) + journal_entry::offset); }
    void set_offset(std::size_t k, std::uint64_t offset) { put_u64be(bytes_, entry(k) + journal_entry::offset, offset); }
    std::span<std::uint8_t> old_side(std::size_t k) { return side(k, journal_entry::old_bytes); }
    std::span<std::uint8_t> new_side(std::size_t k) { return side(k, journal_entry::new_bytes); }

    // Once every entry is in.
    void seal(const std::optional<std::string>& failed) {
        const std::size_t end = entry(count_);
        put_u32be(bytes_, end + journal_trailer::crc32, crc32_of(std::span(bytes_).first(end)));
        if (failed) {
            const std::vector<std::uint8_t> note = encode_note(*failed);
            std::copy(note.begin(), note.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(body()));
        }
    }

    std::uint64_t body() const { return body_length_of(name_.size(), count_); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::size_t entry(std::size_t k) const { return journal_header::size + name_.size() + k * journal_entry::size; }
    std::span<std::uint8_t> side(std::size_t k, std::size_t at) {
        return std::span(bytes_).subspan(entry(k) + at, BLOCK_SIZE);
    }

    std::string_view name_;
    std::size_t count_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::vector<std::uint8_t> encode_journal(const journal& j) {
    journal_bytes encoded(j.identity, j.changes.size());
    for (std::size_t k = 0; k < j.changes.size(); ++k) {
        const block_change& change = j.changes[k];
        encoded.set_offset(k, change.offset);
        std::copy(change.old_bytes.begin(), change.old_bytes.end(), encoded.old_side(k).begin());
        std::copy(change.new_bytes.begin(), change.new_bytes.end(), encoded.new_side(k).begin());
    }
    encoded.seal(j.failed);
    return encoded.take();
}

decoded_journal decode_journal(std::span<const std::uint8_t> bytes) {
    using namespace journal_header;
    decoded_journal decoded;
    if (bytes.size() < body_length + 4) return decoded;
    if (!std::equal(std::begin(JOURNAL_MAGIC), std::end(JOURNAL_MAGIC), bytes.begin() + magic)) return decoded;
    if (get_u32be(bytes, version) == 1) return decode_first_version(bytes);
    // The body's length is checked against the bytes before anything is
    // held, so no journal makes korvix allocate more than its own size; what
    // follows the body is no more than a note.
    const std::uint64_t body = get_u32be(bytes, body_length);
    if (body < size + journal_trailer::size || body > bytes.size() || bytes.size() - body > journal_note::size) {
        return decoded;
    }
    if (!sealed(bytes.first(static_cast<std::size_t>(body)))) return decoded;

    // Whole, and written by a korvix: from here on it is never taken for torn.
    decoded.what = decoded_journal::state::unknown_version;
    const std::uint64_t count = get_u32be(bytes, entry_count), name_bytes = get_u32be(bytes, name_length);
    if (get_u32be(bytes, version) != JOURNAL_VERSION || get_u32be(bytes, block_size) != BLOCK_SIZE ||
        get_u32be(bytes, reserved) != 0 || name_bytes > JOURNAL_NAME_MAX ||
        body != body_length_of(static_cast<std::size_t>(name_bytes), static_cast<std::size_t>(count))) {
        return decoded;
    }
    journal& j = decoded.contents;
    j.identity.size = get_u64be(bytes, image_size);
    j.identity.inode = get_u64be(bytes, inode);
    j.identity.name.assign(bytes.begin() + size, bytes.begin() + static_cast<std::ptrdiff_t>(size + name_bytes));
    j.changes.resize(static_cast<std::size_t>(count));
    if (!read_entries(bytes, size + static_cast<std::size_t>(name_bytes), j)) {
        decoded.contents = {};
        return decoded;
    }
    j.failed = decode_note(bytes.subspan(static_cast<std::size_t>(body)));
    decoded.what = decoded_journal::state::whole;
    return decoded;
}

std::optional<image_identity> journal_image_of(std::span<const std::uint8_t> header) {
    using namespace journal_header;
    if (header.size() < size || !std::equal(std::begin(JOURNAL_MAGIC), std::end(JOURNAL_MAGIC), header.begin()) ||
        get_u32be(header, version) != JOURNAL_VERSION) {
        return std::nullopt;
    }
    return image_identity{get_u64be(header, image_size), get_u64be(header, inode), {}};
}

result<journal_fit> fit_of(commit_medium& medium, const std::vector<block_change>& changes) {
    journal_fit fit;
    block now{};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (auto read = medium.read(changes[i].offset, now); !read) return read.error();
        if (now == changes[i].old_bytes) continue;
        if (now == changes[i].new_bytes) {
            fit.written.push_back(i);
        } else if (fit.fits) {
            fit.fits = false;
            fit.first_misfit = changes[i].offset;
        }
    }
    return fit;
}

bool journal_is_for(const image_identity& journal, const image_identity& image) {
    if (journal.size != image.size) return false;
    return (journal.inode != 0 && journal.inode == image.inode) || journal.name == image.name;
}

// The protocol. Each step says what a crash (a kill, or a power cut that
// keeps only what was flushed) right after it leaves, and what the next run
// (recover) does then. The image is written only between steps 5 and 7, and
// only while a whole, durable journal holds every block's old bytes.
result<done> commit_in_place(commit_medium& medium, const image_identity& identity,
                             const std::map<std::uint64_t, block>& blocks) {
    std::vector<new_block> sorted;
    sorted.reserve(blocks.size());
    for (const auto& [offset, bytes] : blocks) sorted.push_back({offset, &bytes});
    return commit_in_place(medium, identity, sorted);
}

result<done> commit_in_place(commit_medium& medium, const image_identity& identity, std::span<const new_block> blocks) {
    if (blocks.empty()) return done{};
    // The journal's bytes are the one copy of every change: the old sides
    // are read straight into them, and the image is written from them.
    journal_bytes j(identity, blocks.size());
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        j.set_offset(k, blocks[k].offset);
        if (auto read = medium.read(blocks[k].offset, j.old_side(k)); !read) return read.error();
        std::copy(blocks[k].bytes->begin(), blocks[k].bytes->end(), j.new_side(k).begin());
    }
    j.seal(std::nullopt);
    const auto offset_of = [&](std::size_t k) { return blocks[k].offset; };
    // Before the image is written the journal can simply go.
    const auto abandon = [&](failure why) {
        (void)medium.remove_journal();
        (void)medium.flush_folder();
        return why;
    };

    // 1. Room in the image for every block, holes filled, no byte changed.
    //    Crash: the image as it was, perhaps less sparse; no journal. A full
    //    disk fails the job here, before anything changed.
    for (const auto& [offset, length] : runs_of(blocks.size(), offset_of)) {
        if (auto room = medium.allocate(offset, length); !room) return room.error();
    }
    // 2. The journal, in one write. Crash: no journal, a torn one, or a whole
    //    one, and the image untouched. Recovery removes a torn journal, and a
    //    whole one whose blocks all hold their old bytes.
    if (auto created = medium.create_journal(j.bytes()); !created) return created.error();
    // 3. The journal and its name flushed. Crash: the same, but after a power
    //    cut too the journal is whole.
    if (auto flushed = medium.flush_journal(); !flushed) return abandon(flushed.error());
    // 4. The last word: a signal before here, or another program's write
    //    into the image, leaves the image untouched.
    if (auto allowed = medium.may_write(); !allowed) return abandon(allowed.error());
    // 5. The new blocks, sorted, in runs. Crash: each block old or new
    //    (after a power cut, any of the writes may be lost); the journal is
    //    whole, and recovery writes every new block back to old.
    // 6. The image flushed. Crash: the image new, the journal whole: recovery
    //    rolls it back to old, since the run reported nothing.
    // A write that fails (a disk error, or a full disk the room of step 1
    // did not keep from it) is undone at once where it can be; where it
    // cannot, the journal notes why the run failed, for the next run to say.
    const auto undo = [&](failure why) {
        if (put_back(medium, blocks.size(), offset_of, [&](std::size_t k) { return j.old_side(k).data(); })) return why;
        (void)medium.mark_journal(j.body(), encode_note(why.message));
        why.message += "; the image is put back as it was by the next korvix run that opens it";
        return why;
    };
    const auto new_side = [&](std::size_t k) -> const std::uint8_t* { return j.new_side(k).data(); };
    if (auto written = write_runs(medium, blocks.size(), offset_of, new_side); !written) return undo(written.error());
    if (auto flushed = medium.flush(); !flushed) return undo(flushed.error());
    // 7. The journal removed. Crash: the image new; the journal gone, or after
    //    a power cut perhaps back, and then recovery rolls the image back to
    //    old. A journal that cannot be removed fails the job, and the next run
    //    rolls it back.
    if (auto removed = medium.remove_journal(); !removed) return undo(removed.error());
    // 8. The folder flushed: the image is new for good.
    return medium.flush_folder();
}

result<recovery> recover(commit_medium& medium, const image_identity& identity, bool only_look) {
    auto found = medium.read_journal();
    if (!found) return found.error();
    if (!found.value()) return recovery{};
    decoded_journal decoded = decode_journal(*found.value());
    using outcome = recovery::outcome;
    recovery told;
    const auto remove = [&]() -> result<recovery> {
        told.changes.clear();
        if (only_look) {
            told.what = outcome::would_remove;
            return told;
        }
        if (auto removed = medium.remove_journal(); !removed) return removed.error();
        if (auto flushed = medium.flush_folder(); !flushed) return flushed.error();
        told.what = outcome::removed;
        return told;
    };
    switch (decoded.what) {
    case decoded_journal::state::torn:
        // Cut off while the journal was written: the image was never touched.
        return remove();
    case decoded_journal::state::unknown_version:
        told.what = outcome::unknown_version;
        return told;
    case decoded_journal::state::whole:
        break;
    }
    journal& j = decoded.contents;
    told.journal_identity = j.identity;
    told.failed = j.failed;
    if (!journal_is_for(j.identity, identity)) {
        told.what = outcome::other_image;
        return told;
    }
    // Applied only to the image in a state the commit left it in: a block
    // that holds neither its old nor its new bytes was written by something
    // else since (a restored copy, another tool), and putting the old bytes
    // back would undo that as well.
    auto fit = fit_of(medium, j.changes);
    if (!fit) return fit.error();
    if (!fit.value().fits) {
        told.what = outcome::misfit;
        told.first_misfit = fit.value().first_misfit;
        return told;
    }
    // Cut off before the first write reached the disk: nothing to put back.
    if (fit.value().written.empty()) return remove();
    std::vector<bool> chosen(j.changes.size(), false);
    for (std::size_t i : fit.value().written) {
        chosen[i] = true;
        told.changes.push_back(j.changes[i]);
    }
    if (only_look) {
        told.what = outcome::would_roll_back;
        return told;
    }
    // Cut off anywhere from step 5 to 8: the blocks that hold new bytes go
    // back to old; those still old are not written, so that a full disk
    // does not stop the roll-back of a sparse image. A crash during the
    // roll-back leaves the journal, and each block old or new: the next run
    // does it again.
    const auto offset_of = [&](std::size_t k) { return j.changes[k].offset; };
    const auto old_of = [&](std::size_t k) -> const std::uint8_t* {
        return chosen[k] ? j.changes[k].old_bytes.data() : nullptr;
    };
    if (auto rolled = put_back(medium, j.changes.size(), offset_of, old_of); !rolled) return rolled.error();
    told.what = outcome::rolled_back;
    return told;
}

}  // namespace korvix::disk_image
