#pragma once

// The few calls on files that differ between POSIX systems and Windows, and
// the temporary files every replacement goes through, written once for the
// folders and the disk images alike. Descriptors are plain ints; a call
// that fails leaves errno set (GetLastError for move_over), as the system
// call it stands for does.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "io/result.h"

namespace korvix::io {

// Opened for reading only. On POSIX systems without blocking: a FIFO with no
// writer or a terminal would otherwise hold the run before its type is known.
int open_input(const std::filesystem::path& path);
// Some of count bytes; a read interrupted by a signal is tried again.
long read_some(int fd, std::uint8_t* data, std::size_t count);
int flush_to_disk(int fd);
int close_file(int fd);
// 0 when this user may write the file.
int check_writable(const std::filesystem::path& path);
// Opened for reading and writing in place.
int open_for_update(const std::filesystem::path& path);
// A new file, private to this user, for reading and writing; fails with
// EEXIST when the name is taken.
int create_new_file(const std::filesystem::path& path);

// Makes each file's bytes durable, together: the writeback of every file
// starts first, and a few helper threads then wait for the files at once,
// so that the file system joins their journal commits. fdatasync, since a
// new file's size goes with its data and its name with its folder's flush.
// errors[i] is set for a file that failed. Nothing here allocates. Only
// korvix's own files are flushed: a flush of the whole file system (syncfs)
// would wait for every other program's unwritten data too.
void flush_files_together(std::span<const int> fds, std::span<std::error_code> errors);

// Writes everything, or fails with errno set (EIO when nothing could be
// written).
bool write_all(int fd, std::span<const std::uint8_t> data);
// Reads or writes all of count bytes at offset; fails with errno set, EIO
// when the file ends first.
bool read_all_at(int fd, std::uint8_t* data, std::size_t count, std::uint64_t offset);
bool write_all_at(int fd, const std::uint8_t* data, std::size_t count, std::uint64_t offset);

// Replaces the target in one step. On Windows it returns only once the move
// is on the disk; on POSIX systems flush_folder makes it last.
std::error_code move_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes a folder's list of names durable, so that renames reported as done
// survive a power cut. Windows has nothing to flush: its moves write
// through.
std::error_code flush_folder(const std::filesystem::path& folder);

// The folder a file lies in, "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& file);

// The file a target finally names: the path itself, or, for a symbolic
// link, the end of its chain of links, so that writing a linked save
// replaces the file the link points to and leaves the link a link. A link to
// nothing, or a chain that goes round, is refused: `what` begins the refusal,
// which names the target. Windows links are not followed.
result<std::filesystem::path> final_target(const std::filesystem::path& target, const std::string& what);

std::error_code last_error();
// "what 'path': reason", marked not_found for a missing file.
failure system_failure(const std::string& what, const std::filesystem::path& path, std::error_code error);

// ---- Temporary files ----

// Written beside its target under a hidden name that marks it as korvix's:
// ".NAME.korvix-PID-COUNTER-ATTEMPT".
struct temporary_file {
    std::filesystem::path name;
    int fd = -1;
};

// A fresh name of that form; `attempt` counts the names already found taken.
std::filesystem::path temporary_name(const std::filesystem::path& target, unsigned attempt);

// Creates a temporary file beside the target, trying new names while they
// are taken; a failure begins with `what` and names the target.
// The file is created with `mode` less the umask.
result<temporary_file> create_temporary(const std::filesystem::path& target, const std::string& what,
                                        unsigned mode = 0600);

// True for any name that temporary_name makes, whatever its target.
bool is_temporary_name(const std::string& entry);

// True only for a name that temporary_name makes for the target (given by
// its file name), so that removing leftovers can never take a file of the
// user's.
bool is_temporary_of(const std::string& entry, const std::string& target);

// What every temporary name holds, and a quick test for one.
inline const std::string TEMPORARY_MARK = ".korvix-";

}  // namespace korvix::io
