#pragma once

// Names of files and folders: the case rule of a disk (plain, or the
// international one of INTL and DIRCACHE disks) and the hash that places a
// name in its bucket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "amiga_disk/volume.h"

namespace korvix::amiga_disk {

std::uint8_t upper(std::uint8_t c, bool intl);
std::size_t name_bucket(std::string_view name, bool intl);
bool same_name(std::string_view a, std::string_view b, bool intl);

// The name stored at `at` (a length byte, then the bytes); a length past the
// field is cut to the field.
std::string stored_name(const block& b, std::size_t at, std::size_t max_length);
void put_name(block& b, std::size_t at, std::string_view name);

// Why a job's name cannot stand on the disk, or nothing when it can.
std::optional<std::string> name_problem(std::string_view name);

}  // namespace korvix::amiga_disk
