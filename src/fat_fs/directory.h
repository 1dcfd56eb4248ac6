#pragma once

// A folder's entries as read from its slots: shared by the reading and the
// writing halves of the volume.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fat_fs/layout.h"
#include "fat_fs/names.h"
#include "fat_fs/volume.h"

namespace korvix::fat_fs {

using slot_bytes = std::array<std::uint8_t, dir_entry::size>;

struct volume::entry {
    std::size_t slot = 0;  // of the short entry, in listing::slots
    short_name name{};     // as stored, a leading 0x05 read as 0xE5
    std::uint8_t attributes = 0;
    std::uint32_t first_cluster = 0;
    std::uint32_t size = 0;
    std::string long_name;  // ISO-8859-1, '?' for what it cannot hold; empty when there is none
    bool folder() const { return (attributes & dir_entry::DIRECTORY) != 0; }
};

struct volume::listing {
    std::vector<std::uint64_t> offsets;  // of every slot, in order
    std::vector<slot_bytes> slots;
    std::vector<std::uint32_t> clusters;  // the folder's chain; empty for a fixed root
    std::vector<entry> entries;           // files and folders, without ".", "..", labels and long-name parts
    std::size_t end = 0;                  // the slot of the end mark, or the slot count when there is none
};

}  // namespace korvix::fat_fs
