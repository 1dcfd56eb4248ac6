#pragma once

// Builds hard-disk images for tests: a partition table (RDSK and one PART
// block per partition) in front of bare partition images, as an Amiga
// partitioning tool lays them out. Header only, for any test that needs one.

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvix::test {

constexpr std::size_t HDF_BLOCK = 512;

inline std::uint32_t hdf_get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}

inline void hdf_put_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

constexpr std::uint32_t dos_type(char a, char b, char c, std::uint8_t d) {
    return std::uint32_t{static_cast<std::uint8_t>(a)} << 24 | std::uint32_t{static_cast<std::uint8_t>(b)} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(c)} << 8 | d;
}

struct hdf_partition {
    std::string drive_name = "DH0";
    std::vector<std::uint8_t> bytes;  // a bare partition image, a whole number of blocks
    std::uint32_t dos_type = 0;       // 0: the one its boot block starts with
    std::uint32_t reserved = 2;
    std::uint32_t block_longs = 128;  // the block size in longs: 128 for 512 bytes
    std::uint32_t surfaces = 0;       // 0 with blocks_per_track 0: a geometry that fits the size
    std::uint32_t blocks_per_track = 0;
};

struct hdf_layout {
    std::size_t rdsk_block = 0;        // anywhere in the first 16 blocks
    std::size_t first_part_block = 1;  // the PART blocks follow one another from here
    std::size_t data_start = 64;       // the first partition's first block
};

// Sets the checksum of a partition-table block so that its summed longs add
// up to zero, after a test changed a field.
inline void set_hardblock_checksum(std::span<std::uint8_t> image, std::size_t block) {
    std::span<std::uint8_t> b = image.subspan(block * HDF_BLOCK, HDF_BLOCK);
    hdf_put_u32(b, 8, 0);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < hdf_get_u32(b, 4); ++i) sum += hdf_get_u32(b, 4 * i);
    hdf_put_u32(b, 8, 0u - sum);
}

// Sets a long of a partition-table block and its checksum with it.
inline void set_hardblock_long(std::span<std::uint8_t> image, std::size_t block, std::size_t offset,
                               std::uint32_t value);

// The PART block of the n-th partition in an image built with this layout.
constexpr std::size_t part_block_of(std::size_t n, const hdf_layout& layout = {}) { return layout.first_part_block + n; }

inline void set_hardblock_long(std::span<std::uint8_t> image, std::size_t block, std::size_t offset,
                               std::uint32_t value) {
    hdf_put_u32(image, block * HDF_BLOCK + offset, value);
    set_hardblock_checksum(image, block);
}

inline std::vector<std::uint8_t> build_hdf(const std::vector<hdf_partition>& partitions, const hdf_layout& layout = {}) {
    std::size_t total = layout.data_start;
    for (const hdf_partition& p : partitions) {
        if (p.bytes.size() % HDF_BLOCK != 0) throw std::invalid_argument("a partition of part of a block");
        total += p.bytes.size() / HDF_BLOCK;
    }
    std::vector<std::uint8_t> image(total * HDF_BLOCK);

    std::span<std::uint8_t> rdsk(image.data() + layout.rdsk_block * HDF_BLOCK, HDF_BLOCK);
    hdf_put_u32(rdsk, 0, dos_type('R', 'D', 'S', 'K'));
    hdf_put_u32(rdsk, 4, 64);
    hdf_put_u32(rdsk, 12, 7);
    hdf_put_u32(rdsk, 16, HDF_BLOCK);
    hdf_put_u32(rdsk, 24, 0xFFFFFFFF);
    hdf_put_u32(rdsk, 28, partitions.empty() ? 0xFFFFFFFF : static_cast<std::uint32_t>(layout.first_part_block));
    hdf_put_u32(rdsk, 32, 0xFFFFFFFF);
    set_hardblock_checksum(image, layout.rdsk_block);

    std::size_t at = layout.data_start;
    for (std::size_t n = 0; n < partitions.size(); ++n) {
        const hdf_partition& p = partitions[n];
        const std::size_t blocks = p.bytes.size() / HDF_BLOCK;
        std::uint32_t surfaces = p.surfaces, per_track = p.blocks_per_track;
        if (surfaces == 0 || per_track == 0) {
            // The largest track that divides both the start and the size.
            surfaces = 1;
            per_track = 64;
            while (at % per_track != 0 || blocks % per_track != 0) per_track /= 2;
        }
        const std::size_t per_cylinder = std::size_t{surfaces} * per_track;
        if (at % per_cylinder != 0 || blocks % per_cylinder != 0 || blocks == 0) {
            throw std::invalid_argument("a partition that is not a whole number of cylinders");
        }
        const std::size_t part_at = part_block_of(n, layout);
        std::span<std::uint8_t> part(image.data() + part_at * HDF_BLOCK, HDF_BLOCK);
        hdf_put_u32(part, 0, dos_type('P', 'A', 'R', 'T'));
        hdf_put_u32(part, 4, 64);
        hdf_put_u32(part, 12, 7);
        hdf_put_u32(part, 16, n + 1 < partitions.size() ? static_cast<std::uint32_t>(part_at + 1) : 0xFFFFFFFF);
        part[36] = static_cast<std::uint8_t>(p.drive_name.size());
        std::copy(p.drive_name.begin(), p.drive_name.end(), part.begin() + 37);
        const std::uint32_t environment[] = {
            16,                                                    // longs in the vector
            p.block_longs, 0, surfaces, 1, per_track, p.reserved,  // size .. reserved
            0, 0,                                                  // pre-allocated, interleave
            static_cast<std::uint32_t>(at / per_cylinder),                   // low cylinder
            static_cast<std::uint32_t>((at + blocks) / per_cylinder - 1),    // high cylinder
            30, 0, 0x7FFFFFFF, 0xFFFFFFFE, 0,                                // buffers .. boot priority
            p.dos_type ? p.dos_type : hdf_get_u32(p.bytes, 0)};
        for (std::size_t i = 0; i < std::size(environment); ++i) hdf_put_u32(part, 0x80 + 4 * i, environment[i]);
        set_hardblock_checksum(image, part_at);
        std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at * HDF_BLOCK));
        at += blocks;
    }
    return image;
}

// The first block of the n-th partition of an image built with this layout:
// a test cuts a partition out of the image with it (to read it with unadf).
inline std::size_t partition_start(const std::vector<hdf_partition>& partitions, std::size_t n,
                                   const hdf_layout& layout = {}) {
    std::size_t at = layout.data_start;
    for (std::size_t i = 0; i < n; ++i) at += partitions[i].bytes.size() / HDF_BLOCK;
    return at;
}

// A bare partition with a boot block and a root block that names the volume,
// but no bitmap and no files: enough for what lies around a volume.
inline std::vector<std::uint8_t> partition_stub(std::size_t blocks, std::uint32_t type, const std::string& volume_name,
                                                std::uint32_t reserved = 2) {
    std::vector<std::uint8_t> bytes(blocks * HDF_BLOCK);
    hdf_put_u32(bytes, 0, type);
    std::span<std::uint8_t> root(bytes.data() + (reserved + blocks - 1) / 2 * HDF_BLOCK, HDF_BLOCK);
    hdf_put_u32(root, 0, 2);
    hdf_put_u32(root, 12, 72);
    hdf_put_u32(root, 0x138, 0xFFFFFFFF);
    root[0x1B0] = static_cast<std::uint8_t>(volume_name.size());
    std::copy(volume_name.begin(), volume_name.end(), root.begin() + 0x1B1);
    hdf_put_u32(root, 0x1FC, 1);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < HDF_BLOCK / 4; ++i) sum += hdf_get_u32(root, 4 * i);
    hdf_put_u32(root, 0x14, 0u - sum);
    return bytes;
}

}  // namespace korvix::test
