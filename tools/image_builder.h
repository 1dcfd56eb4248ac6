#pragma once

// Builds Amiga volumes for tests, benchmarks and fuzz seeds: an empty
// OFS/FFS/INTL/DIRCACHE floppy or a bare partition of any size, then folders,
// files and links laid in by code of its own, so that a fault of korvix's
// writer cannot hide itself in the images it is tested on.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace korvix::image_builder {

constexpr std::uint64_t DD_BLOCKS = 1760, HD_BLOCKS = 3520;
constexpr std::uint8_t OFS = 0, FFS = 1, OFS_INTL = 2, FFS_INTL = 3, OFS_DIRCACHE = 4, FFS_DIRCACHE = 5;

struct file_options {
    std::string comment;
    std::uint32_t protection = 0;
};

class image {
public:
    image(std::uint8_t dos_type, std::uint64_t blocks, std::string volume_name = "Game");

    std::uint32_t root() const { return root_; }

    // From now on, each block taken lies `step` blocks past the last one
    // (wrapping round), so that files are scattered over the disk.
    void scatter(std::uint32_t step) { step_ = step; }

    // Each returns the new entry's header block; the entry goes at the end
    // of its hash chain, as a disk filled over time often has it.
    std::uint32_t add_folder(std::uint32_t parent, const std::string& name);
    std::uint32_t add_file(std::uint32_t parent, const std::string& name, std::span<const std::uint8_t> data,
                           const file_options& options = {});
    std::uint32_t add_hard_link(std::uint32_t parent, const std::string& name, std::uint32_t target);

    std::uint64_t free_blocks() const;
    std::uint64_t block_count() const { return blocks_; }
    // Takes every free block but `spare` (and at least one) with one file of
    // the folder, `name`, of whatever bytes.
    void fill(std::uint32_t parent, const std::string& name, std::uint64_t spare);
    // The image with its bitmap written out.
    std::vector<std::uint8_t> bytes() const;
    // The same as the blocks that hold anything, by number; every other
    // block is zeros. A volume of gigabytes is built and written this way.
    using block = std::array<std::uint8_t, 512>;
    std::map<std::uint64_t, block> filled_blocks() const;

private:
    std::uint32_t take();
    std::uint32_t add_entry(std::uint32_t parent, const std::string& name, std::uint32_t sec_type,
                            std::uint32_t size, const file_options& options);
    std::uint32_t new_cache(std::uint32_t folder);
    void cache_entry(std::uint32_t parent, std::uint32_t entry);
    std::uint8_t* at(std::uint64_t n) { return dense_.empty() ? sparse_[n].data() : dense_.data() + n * 512; }
    std::map<std::uint64_t, block> bitmap_blocks() const;

    std::uint8_t dos_type_;
    std::uint64_t blocks_;
    std::uint32_t root_;
    std::vector<std::uint32_t> bitmap_pages_;
    std::vector<bool> used_;
    std::uint64_t cursor_;
    std::uint32_t step_ = 1;
    // Up to a gigabyte the volume is held whole, which hands its memory back
    // when the image goes; beyond, only the blocks written, zeros when first met.
    std::vector<std::uint8_t> dense_;
    std::map<std::uint64_t, block> sparse_;
};

// Damage for refusal tests, on built bytes.
std::uint32_t get_long(const std::vector<std::uint8_t>& image, std::uint64_t block, std::size_t offset);
// Sets a long; with the checksum offset given (20 for most blocks, 0 for
// bitmap blocks), keeps the block's checksum right.
void set_long(std::vector<std::uint8_t>& image, std::uint64_t block, std::size_t offset, std::uint32_t value,
              int checksum_at = -1);
// Spoils the block's checksum.
void break_checksum(std::vector<std::uint8_t>& image, std::uint64_t block);

}  // namespace korvix::image_builder
