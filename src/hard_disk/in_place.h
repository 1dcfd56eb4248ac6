#pragma once

// The journaled commit (hard_disk/journal.h) over a real image file: its
// journal lies beside it as .NAME.korvix-journal.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "amiga_disk/volume.h"
#include "places/image_file.h"
#include "io/result.h"

namespace korvix::disk_image {

std::filesystem::path journal_name_of(const std::filesystem::path& image);

// What the first look at an image found of an interrupted commit.
struct recovered_image {
    std::optional<std::string> notice;  // what was done, or in a dry run would be, without "korvix: "
    // In a dry run, the blocks a real run would put back, numbered from the
    // image file's start: a dry run reads the image as the real run would.
    std::map<std::uint64_t, amiga_disk::block> pending;
};

// Looks for the image's journal and acts on it (see recover), under the lock
// on the image's folder; a dry run only looks and takes no lock, and refuses
// the image while another run holds that lock. The journal is the one
// beside the image under its name, or one in its folder written for this
// same file under another name. A journal that is not this image's, or no
// longer fits it, refuses the image.
result<recovered_image> recover_image(const std::filesystem::path& image, bool dry_run);

// Bytes the journal of a commit of this many blocks into this image takes.
std::uint64_t journal_size(std::size_t blocks, const std::filesystem::path& image);

// Fails, naming the journal, when it could not be made beside the image.
result<done> check_journal_can_be_made(const std::filesystem::path& image);

// Fails when the folder of the image has no room for what a commit of these
// blocks (numbered from first_block) takes first: its journal, the holes of
// the image it fills, and with backup the backup copy (none where the file
// system clones). Where free space cannot be told, passes.
result<done> check_room_for_commit(const std::filesystem::path& image,
                                   const std::map<std::uint64_t, amiga_disk::block>& changed, std::uint64_t first_block,
                                   bool backup);

struct in_place_commit {
    std::optional<copy_method> backup;  // how NAME~ was made, when asked for
};

// Writes the changed blocks (numbered from first_block) into the image
// itself, behind its journal. stamp is the image as it was read: it is
// checked again just before the first write, and a change refuses the job.
// A backup keeps the image as it was as NAME~, made before any write.
// held gives a block (numbered as changed is) as the run read it, or null:
// the journal takes those bytes instead of reading them again, and the
// stamp check before the first write refuses an image changed since.
using held_blocks = std::function<const amiga_disk::block*(std::uint64_t n)>;
result<in_place_commit> write_blocks_in_place(const std::filesystem::path& image, const file_stamp& stamp,
                                              std::uint64_t first_block,
                                              const std::map<std::uint64_t, amiga_disk::block>& changed,
                                              bool backup, const held_blocks& held = {});

}  // namespace korvix::disk_image
