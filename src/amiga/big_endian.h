#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix {

// The Amiga stores every number most significant byte first: 16-bit words
// in the player file, 32-bit longs in the blocks of its disks.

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

inline std::uint32_t get_u32be(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) << 24 | static_cast<std::uint32_t>(bytes[offset + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 8 | static_cast<std::uint32_t>(bytes[offset + 3]);
}

inline void put_u32be(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace korvix
