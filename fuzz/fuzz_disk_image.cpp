// Any file named as an image: recognising it, unpacking it and reading its
// partition table never read outside it, every partition tells how much of
// it lies inside the image, and only one wholly inside is ever chosen.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "floppy/gzip.h"
#include "places/image_file.h"
#include "hard_disk/partition_table.h"
#include "places/recognise.h"

using namespace korvix::disk_image;

// Sorts the input with recognise_image, which is given only the leading bytes but the full size,
// and follows two of the kinds further. A packed floppy is unpacked under a bound; a partitioned
// image has its table read through memory_blocks, its entries checked one by one, and then a
// partition chosen by name. An input that is refused on the way, or is of another kind, ends the
// run without a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> image(data, data + size);
    auto kind = recognise_image(std::span(image).first(std::min(size, RECOGNITION_BYTES)), size, "x.hdf");
    if (!kind) return 0;
    if (kind.value() == image_kind::packed_floppy) {
        // A small bound, so that the fuzzer reaches it.
        constexpr std::size_t BOUND = 64 * 1024;
        auto unpacked = gunzip_bounded(image, BOUND, "x.adz");
        // The message calls value() only after the condition has failed, which needs a result to
        // be there, so a refusal never reaches it.
        KORVIX_CHECK(!unpacked || unpacked.value().size() <= BOUND, "%zu bytes", unpacked.value().size());
        return 0;
    }
    if (kind.value() != image_kind::partitioned) return 0;
    const memory_blocks blocks(image);
    auto table = read_partition_table(blocks, "x.hdf");
    check_shown(table);
    if (!table) return 0;
    for (const partition& p : table.value()) {
        // Counted in blocks. With first_block 100 and block_count 50 in an image of 120 blocks,
        // inside is false: blocks_in_file may then be 20, but 50 would break the check. A count of
        // 0 skips the range test, since such a partition may start past the end.
        const bool inside = p.first_block + p.block_count <= blocks.block_count();
        KORVIX_CHECK(p.block_count > 0 && p.blocks_in_file <= p.block_count &&
                         (p.blocks_in_file == 0 || p.first_block + p.blocks_in_file <= blocks.block_count()) &&
                         (p.blocks_in_file == p.block_count) == inside,
                     "partition at %llu of %llu blocks, %llu of them in the file, in %llu",
                     static_cast<unsigned long long>(p.first_block), static_cast<unsigned long long>(p.block_count),
                     static_cast<unsigned long long>(p.blocks_in_file),
                     static_cast<unsigned long long>(blocks.block_count()));
        KORVIX_CHECK(p.reserved > 0 && p.reserved < p.block_count, "reserved %u", p.reserved);
    }
    const std::vector<std::string> parts{"dh0", "Work"};
    auto chosen = choose_partition(table.value(), parts, "x.hdf");
    check_shown(chosen);
    // This has to come before the index is used below to look the partition up in the table.
    KORVIX_CHECK(!chosen || chosen.value().index < table.value().size(), "partition %zu", chosen.value().index);
    if (chosen) {
        const partition& p = table.value()[chosen.value().index];
        KORVIX_CHECK(p.first_block + p.block_count <= blocks.block_count(), "chosen partition past the end at %llu",
                     static_cast<unsigned long long>(p.first_block));
    }
    return 0;
}
