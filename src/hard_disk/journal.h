#pragma once

// A hard-disk image is changed in place, behind an undo journal beside it,
// so that a job that is cut off at any moment (a kill, a crash, a power cut)
// leaves the image wholly old or wholly new once the next run has looked at
// it. The protocol is pure: it works on a commit_medium, which the real
// image file implements and the tests replace by a recording one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "amiga_disk/volume.h"
#include "io/result.h"

namespace korvix::disk_image {

// Which file a journal belongs to. Copying the image, or restoring it from
// elsewhere, gives it another identity, and the journal is then no longer
// its own: a roll-back would write another file's old bytes into it.
struct image_identity {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const image_identity&) const = default;
};

// The image and the journal beside it, as the protocol sees them. Every call
// fails as a value naming the file and the reason.
class commit_medium {
public:
    virtual ~commit_medium() = default;

    // The image: bytes at an offset, and a flush that returns once every
    // write before it is on the disk.
    virtual result<done> read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
    virtual result<done> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual result<done> flush() = 0;

    // The journal: its bytes, or nullopt when there is none.
    virtual result<std::optional<std::vector<std::uint8_t>>> read_journal() = 0;
    // Creates the journal holding these bytes, in one write.
    virtual result<done> create_journal(std::span<const std::uint8_t> bytes) = 0;
    // Makes the journal's bytes and its name in the folder durable.
    virtual result<done> flush_journal() = 0;
    virtual result<done> remove_journal() = 0;
    // Makes the journal's removal durable.
    virtual result<done> flush_folder() = 0;

    // Asked once, after the journal is durable and before the image is first
    // written: a refusal (a signal came, another program changed the image)
    // leaves the image untouched.
    virtual result<done> may_write() = 0;
};

// ---- The journal's layout, written once ----
//
// A header, then one entry per changed block, then a checksum: all numbers
// most significant byte first. The length follows from the entry count, so
// a journal cut short is told by its length or its checksum, never by a guess.
namespace journal_header {
constexpr std::size_t magic = 0, magic_end = 8, version = 8, block_size = 12, image_size = 16, device = 24,
                      inode = 32, entry_count = 40, reserved = 44;
constexpr std::size_t size = 48;
static_assert(reserved + 4 == size);
}  // namespace journal_header

namespace journal_entry {
constexpr std::size_t offset = 0, old_bytes = 8, new_bytes = old_bytes + amiga_disk::BLOCK_SIZE;
constexpr std::size_t size = new_bytes + amiga_disk::BLOCK_SIZE;
static_assert(size == 1032);
}  // namespace journal_entry

namespace journal_trailer {
constexpr std::size_t crc32 = 0;  // over every byte before it
constexpr std::size_t size = 4;
}  // namespace journal_trailer

constexpr std::uint8_t JOURNAL_MAGIC[8] = {'K', 'O', 'R', 'V', 'I', 'X', 'J', 'L'};
constexpr std::uint32_t JOURNAL_VERSION = 1;

// One changed block: where it lies in the image file, in bytes, and what it
// held and is to hold.
struct block_change {
    std::uint64_t offset = 0;
    amiga_disk::block old_bytes{};
    amiga_disk::block new_bytes{};
};

struct journal {
    image_identity identity;
    std::vector<block_change> changes;
};

std::vector<std::uint8_t> encode_journal(const journal& j);

// The checksum a journal's trailer holds over the bytes before it.
std::uint32_t journal_checksum(std::span<const std::uint8_t> bytes);

// A journal as found: torn (cut short, or bytes that are no journal of
// korvix's), of a version this korvix does not know, or whole.
struct decoded_journal {
    enum class state { torn, unknown_version, whole } what = state::torn;
    journal contents;
};
decoded_journal decode_journal(std::span<const std::uint8_t> bytes);

// ---- The protocol ----

// Writes the blocks (by offset into the image file; each lies inside
// identity.size) into the image behind a journal. On failure the image is
// as it was, unless the failure came after the first write into it: then
// the journal stays, and the next run rolls the image back. A failure from
// may_write carries its own reason, interrupted included.
result<done> commit_in_place(commit_medium& medium, const image_identity& identity,
                             const std::map<std::uint64_t, amiga_disk::block>& blocks);

struct recovery {
    enum class outcome {
        nothing,            // no journal
        removed_torn,       // a torn journal: the image was never written
        rolled_back,        // the image is back as it was before the interrupted commit
        would_roll_back,    // only looking: a whole journal waits
        would_remove_torn,  // only looking: a torn journal waits
        other_image,        // a whole journal of another file: left alone
        unknown_version,    // left alone
    } what = outcome::nothing;
    std::vector<block_change> changes;  // the blocks rolled back, or that would be
};

// Looks for the journal of an interrupted commit and, unless only looking,
// acts on it: a whole journal of this image is rolled back (the image
// flushed, then the journal removed), a torn one removed. A journal of
// another image or version is left alone, for the caller to refuse.
result<recovery> recover(commit_medium& medium, const image_identity& identity, bool only_look);

}  // namespace korvix::disk_image
