#pragma once

// Another program that holds a file open may write it back over what korvix
// writes (an emulator keeps its own copy of a disk), so an image or overlay
// is written only when no other process has it open.

#include <filesystem>
#include <string>

#include "io/result.h"

namespace korvix::io {

// Fails when a process other than this one holds the file open, naming the
// program where it can: a holder the kernel tells of but korvix may not
// look at (another user's) is a holder all the same. shown is how messages
// name the file.
result<done> refuse_if_open_elsewhere(const std::filesystem::path& file, const std::string& shown);

}  // namespace korvix::io
