#pragma once

// An install archive (LHA/LZH or ZIP) as bytes in memory: its members listed
// and the ones a job needs unpacked, through libarchive. Nothing here touches
// a file: the place above hands the archive's bytes in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/binary_file.h"
#include "io/result.h"

namespace korvix::archive {

enum class archive_kind { lha, zip };

// Told from the first bytes, as disk images are: an LHA header names its
// method ("-lh5-", "-lz4-") at offset 2, a ZIP starts with its first local
// header. head may be shorter than 7 bytes.
std::optional<archive_kind> recognise_archive(std::span<const std::uint8_t> head);

// "an LHA archive", "a ZIP archive", as refusals name them.
const char* archive_kind_text(archive_kind kind);

// False where korvix was built without libarchive (Windows, the page):
// archives are then refused by name.
bool can_read_archives();

// No game file comes near this; a member over it is refused rather than
// unpacked into memory.
constexpr std::uint64_t MEMBER_MAX = 16u << 20;
// An install has a few hundred members at most; a listing is cut here.
constexpr std::size_t MEMBERS_MAX = 1u << 16;

struct member {
    std::string path;  // ISO-8859-1 as the Amiga wrote it, parts joined by '/', none empty
    bool folder = false;
    std::uint64_t size = 0;  // as the header says; 0 when it says nothing
    std::size_t index = 0;   // the member's place in the archive, headers counted from 0
};

struct listing {
    std::vector<member> members;
    // A header that could not be read ends the listing: the members after
    // it are unknown, and a file missing from the list may be among them.
    std::optional<failure> cut_short;
};

// A member path's folder ("" at the top) and its last part.
inline std::string folder_of_member(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
inline std::string name_of_member(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every member's header, read without unpacking anything. shown names the
// archive in refusals, as messages show it. A member whose path leaves the
// archive (a '..' part, an absolute path, an Amiga volume name) is refused.
result<listing> list_members(std::span<const std::uint8_t> archive, const std::string& shown);

// The bytes of one listed member. An encrypted member, one over MEMBER_MAX
// or one whose data is damaged is refused, naming the archive and the
// member.
result<io::bytes> extract_member(std::span<const std::uint8_t> archive, const std::string& shown,
                                 const member& wanted);

}  // namespace korvix::archive
