#pragma once

// A run's files are put into a folder by renames, which land one by one: no
// file system renames many files at once. So that the jobs of a run are
// whole after a power cut at any moment, the run writes an intent record
// beside its temporary files, naming each temporary, its target and what it
// holds, and makes the record durable in the same flush round as the
// temporaries, before the first rename. The next run that opens the folder
// completes the renames of a record whose temporaries are all on the disk
// (roll forward) or discards one whose temporaries are not (no rename had
// begun). The protocol is pure: it works on a folder_medium, which the real
// folder implements and the tests replace by a recording one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/binary_file.h"
#include "io/result.h"

namespace korvix::io {

// The folder of the record and the folders of the temporaries, as the
// protocol sees them. A file goes by a name: a bare name for a file of the
// record's folder, else a whole path (a linked target's folder). Every call
// fails as a value naming the file and the reason.
class folder_medium {
public:
    virtual ~folder_medium() = default;

    // Writes a new temporary file beside the target, holding these bytes; its
    // name. `entry` is the file's place in the commit, for the medium's own
    // bookkeeping (the mode the new file gets).
    virtual result<std::string> write_temporary(std::size_t entry, const std::string& target,
                                                std::span<const std::uint8_t> data) = 0;
    // Makes these files' bytes durable, all in one round.
    virtual result<done> flush_files(std::span<const std::string> names) = 0;
    // Makes the names in every folder the medium has touched durable.
    virtual result<done> flush_folders() = 0;
    virtual result<done> rename(const std::string& from, const std::string& to) = 0;
    virtual result<done> remove(const std::string& name) = 0;
    // A file's bytes, or nullopt when there is none; at most max_size of them.
    virtual result<std::optional<bytes>> read(const std::string& name, std::size_t max_size) = 0;

    // The record, beside the targets of the place.
    virtual result<done> create_record(std::span<const std::uint8_t> bytes) = 0;
    virtual std::string record_name() const = 0;
    // Removes whatever temporary files killed runs left in the record's folder,
    // which a record cut short cannot name.
    virtual void remove_leftovers() = 0;
    // A file as messages show it, quoted.
    virtual std::string shown(const std::string& name) const = 0;

    // Asked once, after everything is durable and before the first rename: a
    // refusal (a signal came) leaves every target as it was.
    virtual result<done> may_rename() = 0;
};

// ---- The record's layout, written once ----
//
// A header, one entry per file in the order of its renames, the names the
// entries point into, then a checksum: all numbers most significant byte
// first. The length follows from the header, so a record cut short is told
// by its length or its checksum, never by a guess.
namespace intent_header {
constexpr std::size_t magic = 0, magic_end = 8, version = 8, entry_count = 12, names_size = 16, reserved = 20;
constexpr std::size_t size = 24;
static_assert(reserved + 4 == size);
}  // namespace intent_header

namespace intent_entry {
constexpr std::size_t data_size = 0, data_crc32 = 8, temporary_length = 12, target_length = 14;
constexpr std::size_t size = 16;
static_assert(target_length + 2 == size);
}  // namespace intent_entry

namespace intent_trailer {
constexpr std::size_t crc32 = 0;  // over every byte before it
constexpr std::size_t size = 4;
}  // namespace intent_trailer

constexpr std::uint8_t INTENT_MAGIC[8] = {'K', 'O', 'R', 'V', 'I', 'X', 'I', 'R'};
constexpr std::uint32_t INTENT_VERSION = 1;
// Names and sizes a record holds at most: far beyond a level set's 113
// files, and bounded so that no record makes recovery allocate without end.
constexpr std::size_t INTENT_MOST_ENTRIES = 4096;
constexpr std::size_t INTENT_MOST_NAME = 4096;
constexpr std::uint64_t INTENT_MOST_DATA = 64ull << 20;

// One rename the run means to make: the temporary, the file it replaces and
// what the temporary holds.
struct intended_rename {
    std::string temporary;
    std::string target;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    bool operator==(const intended_rename&) const = default;
};

std::vector<std::uint8_t> encode_intent(std::span<const intended_rename> renames);

struct decoded_intent {
    enum class state { torn, unknown_version, whole } what = state::torn;
    std::vector<intended_rename> renames;
};
decoded_intent decode_intent(std::span<const std::uint8_t> bytes);

std::uint32_t data_checksum(std::span<const std::uint8_t> data);

// ---- The protocol ----

// One file of a commit: its target, the job it belongs to, and its bytes. A
// backup (NAME~) comes just before the file it keeps.
struct planned_file {
    std::string target;
    std::size_t job = 0;
    std::span<const std::uint8_t> data;
    bool backup = false;
};

// What became of each job of a commit; a job whose temporary could not be
// written is left out, and the others go on.
struct folder_commit {
    std::vector<std::optional<failure>> jobs;  // nullopt: the job's files are in place and durable
};

// Writes the files' temporaries and the record, flushes them together, then
// the folders, renames each temporary over its target and flushes the
// folders again. A failure before the renames leaves every target as it
// was and removes what was written; one during the renames leaves the
// record, and the next run completes them. jobs is the number of jobs.
folder_commit commit_folder(folder_medium& medium, std::span<const planned_file> files, std::size_t jobs);

struct intent_recovery {
    enum class outcome {
        nothing,        // no record, or one whose renames all landed: removed unseen
        stale,          // only looking: a record whose renames all landed
        completed,      // the temporaries were durable: their renames are done now
        discarded,      // the run was cut off before its files were durable
        would_complete, // only looking
        would_discard,  // only looking
        unknown_version,  // left alone
    } what = outcome::nothing;
    std::size_t files = 0;  // renamed, or that would be
    // Only looking at a record to complete: the renames it would make, so
    // that a dry run reads the files as the real run will.
    std::vector<intended_rename> would_rename;
};

// Looks for a record and, unless only looking, completes or discards it.
result<intent_recovery> recover_folder(folder_medium& medium, bool only_look);

}  // namespace korvix::io
