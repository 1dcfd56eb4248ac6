#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "amiga/big_endian.h"

namespace korvix::disk_image {

// Four characters read as a long: 'RDSK', 'PART', 'DOS\1'.
constexpr std::uint32_t four_cc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 8 | static_cast<std::uint8_t>(d);
}

}  // namespace korvix::disk_image
