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
#include <string>
#include <vector>

#include "amiga_disk/volume.h"
#include "io/result.h"

namespace korvix::disk_image {

// Which file a journal belongs to, told by what survives a reboot: its size,
// its file number and its name. The device number is left out, since a
// reboot may number the same disk otherwise (a USB disk, LVM, NVMe). None
// of these proves that the image is still as the journal left it: that is
// told by its blocks (see recover).
struct image_identity {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;  // 0 where the system has no file numbers
    std::string name;         // the image's file name, as its folder spells it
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

    // Makes sure the file system has room for these bytes of the image
    // before any is written (a sparse image's holes are filled), changing
    // none of them: a full disk then fails the commit before it starts.
    virtual result<done> allocate(std::uint64_t offset, std::uint64_t length) = 0;

    // The journal: its bytes, or nullopt when there is none.
    virtual result<std::optional<std::vector<std::uint8_t>>> read_journal() = 0;
    // Creates the journal holding these bytes, in one write.
    virtual result<done> create_journal(std::span<const std::uint8_t> bytes) = 0;
    // Makes the journal's bytes and its name in the folder durable.
    virtual result<done> flush_journal() = 0;
    virtual result<done> remove_journal() = 0;
    // Writes these bytes into the journal at an offset past its sealed body
    // and makes them durable; the body itself is never written again.
    virtual result<done> mark_journal(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    // Makes the journal's removal durable.
    virtual result<done> flush_folder() = 0;

    // Asked once, after the journal is durable and before the image is first
    // written: a refusal (a signal came, another program changed the image)
    // leaves the image untouched.
    virtual result<done> may_write() = 0;
};

// ---- The journal's layout, written once ----
//
// A sealed body (a header, the image's name, one entry per changed block,
// then a checksum over all of it; numbers most significant byte first),
// then a note of a fixed size outside the seal. The body's length is in
// the header and follows from the counts, so a journal cut short is told by
// its length or its checksum, never by a guess. The note stays zero unless
// the run that wrote the journal failed in mid-write and could not put the
// image back; it has a checksum of its own, and one torn or missing is read
// as no note, so that writing it can never spoil the body.
//
// Every later version keeps the magic, the version and the body's length
// where this one has them, and seals its body with the same checksum, so
// that a journal of a version korvix does not know is still told from a torn
// one. Journals of version 1 are still read (see journal.cpp).
namespace journal_header {
constexpr std::size_t magic = 0, magic_end = 8, version = 8, body_length = 12, block_size = 16, entry_count = 20,
                      image_size = 24, inode = 32, name_length = 40, reserved = 44;
constexpr std::size_t size = 48;
static_assert(reserved + 4 == size);
}  // namespace journal_header

// The image's file name follows the header: name_length bytes, at most
// this many.
constexpr std::size_t JOURNAL_NAME_MAX = 1024;

namespace journal_entry {
constexpr std::size_t offset = 0, old_bytes = 8, new_bytes = old_bytes + amiga_disk::BLOCK_SIZE;
constexpr std::size_t size = new_bytes + amiga_disk::BLOCK_SIZE;
static_assert(size == 1032);
}  // namespace journal_entry

namespace journal_trailer {
constexpr std::size_t crc32 = 0;  // over every byte of the body before it
constexpr std::size_t size = 4;
}  // namespace journal_trailer

// Why the run failed, as its message said it; zero bytes for no note.
namespace journal_note {
constexpr std::size_t magic = 0, magic_end = 8, text_length = 8, text = 12, crc32 = 508;  // over the bytes before it
constexpr std::size_t size = 512;
static_assert(crc32 + 4 == size);
constexpr std::size_t TEXT_MAX = crc32 - text;
}  // namespace journal_note

constexpr std::uint8_t JOURNAL_MAGIC[8] = {'K', 'O', 'R', 'V', 'I', 'X', 'J', 'L'};
constexpr std::uint8_t NOTE_MAGIC[8] = {'K', 'O', 'R', 'V', 'I', 'X', 'F', 'L'};
constexpr std::uint32_t JOURNAL_VERSION = 2;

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
    // Set when the run failed in mid-write and could not put the image back
    // itself: why, as it told the user.
    std::optional<std::string> failed;
};

// The body and an empty note, or the note that j.failed holds.
std::vector<std::uint8_t> encode_journal(const journal& j);
// The bytes of the note, and where in the journal they go.
std::vector<std::uint8_t> encode_note(const std::string& why);
std::uint64_t note_offset(const journal& j);

// The checksum a journal's trailer holds over the bytes before it.
std::uint32_t journal_checksum(std::span<const std::uint8_t> bytes);

// A journal as found: torn (cut short, or bytes that are no journal of
// korvix's), of a version this korvix does not know, or whole.
struct decoded_journal {
    enum class state { torn, unknown_version, whole } what = state::torn;
    journal contents;
};
decoded_journal decode_journal(std::span<const std::uint8_t> bytes);

// The size and file number of the image a journal of this version was
// written for, from its header alone (journal_header::size bytes); nullopt
// for anything else. Only a hint to find the journal by: decode_journal
// tells whether it is whole.
std::optional<image_identity> journal_image_of(std::span<const std::uint8_t> header);

// Whether the image's journaled blocks are a state the commit can leave: each
// block holds exactly its old or its new bytes. Anything else means another
// program wrote the image since, and the journal no longer fits it.
struct journal_fit {
    bool fits = true;
    std::uint64_t first_misfit = 0;   // offset of the first block that holds neither
    std::vector<std::size_t> written;  // changes whose block holds the new bytes
};
result<journal_fit> fit_of(commit_medium& medium, const std::vector<block_change>& changes);

// ---- The protocol ----

// Writes the blocks (by offset into the image file; each lies inside
// identity.size) into the image behind a journal. On failure the image is
// as it was, unless the failure came after the first write into it and the
// image could not be put back at once: then the journal stays, noting why
// the run failed, and the next run rolls the image back. A failure from
// may_write carries its own reason, interrupted included.
result<done> commit_in_place(commit_medium& medium, const image_identity& identity,
                             const std::map<std::uint64_t, amiga_disk::block>& blocks);
// The same for blocks held elsewhere, sorted by offset, each once: none is
// copied but into the journal.
struct new_block {
    std::uint64_t offset = 0;
    const amiga_disk::block* bytes = nullptr;
};
result<done> commit_in_place(commit_medium& medium, const image_identity& identity, std::span<const new_block> blocks);

// A journal is the image's when the size is the same and either the file
// number (the image renamed, or on a disk the reboot numbered anew) or the
// name (the image and its journal copied together) is.
bool journal_is_for(const image_identity& journal, const image_identity& image);

struct recovery {
    enum class outcome {
        nothing,          // no journal
        removed,          // torn, or whole with the image as before: the image was never written
        rolled_back,      // the image is back as it was before the interrupted commit
        would_roll_back,  // only looking: a whole journal waits, and fits the image
        would_remove,     // only looking: a journal waits that changes nothing
        other_image,      // a whole journal of another file: left alone
        misfit,           // a whole journal of this file, which another program wrote since: left alone
        unknown_version,  // left alone
    } what = outcome::nothing;
    std::vector<block_change> changes;   // the blocks put back, or that would be
    image_identity journal_identity;     // the file the journal was written for
    std::optional<std::string> failed;   // the run failed in mid-write, for this reason
    std::uint64_t first_misfit = 0;      // for a misfit: the offset of the first block that holds neither
};

// Looks for the journal of an interrupted commit and, unless only looking,
// acts on it. A whole journal of this image whose blocks all hold their old
// or their new bytes is rolled back (the new ones written back to old, the
// image flushed, then the journal removed); a torn one is removed. Any other
// journal is left alone, and the image with it, for the caller to refuse.
result<recovery> recover(commit_medium& medium, const image_identity& identity, bool only_look);

}  // namespace korvix::disk_image
