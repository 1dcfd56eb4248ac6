#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix {

// The Amiga stores every 16-bit number most significant byte first.

constexpr std::uint16_t swap16(std::uint16_t value) {
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

inline std::uint16_t get_u16be(std::span<const std::uint8_t> block, std::size_t offset) {
    return static_cast<std::uint16_t>((block[offset] << 8) | block[offset + 1]);
}

inline void put_u16be(std::span<std::uint8_t> block, std::size_t offset, std::uint16_t value) {
    block[offset] = static_cast<std::uint8_t>(value >> 8);
    block[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace korvix
