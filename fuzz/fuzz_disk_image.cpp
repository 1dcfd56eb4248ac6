// Any file named as an image: recognising it, unpacking it and reading its
// partition table never read outside it, and every partition read lies
// inside the image.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "floppy/gzip.h"
#include "places/image_file.h"
#include "hard_disk/partition_table.h"
#include "places/recognise.h"

using namespace korvix::disk_image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> image(data, data + size);
    auto kind = recognise_image(std::span(image).first(std::min(size, RECOGNITION_BYTES)), size, "x.hdf");
    if (!kind) return 0;
    if (kind.value() == image_kind::packed_floppy) {
        // A small bound, so that the fuzzer reaches it.
        constexpr std::size_t BOUND = 64 * 1024;
        auto unpacked = gunzip_bounded(image, BOUND, "x.adz");
        KORVIX_CHECK(!unpacked || unpacked.value().size() <= BOUND, "%zu bytes", unpacked.value().size());
        return 0;
    }
    if (kind.value() != image_kind::partitioned) return 0;
    const memory_blocks blocks(image);
    auto table = read_partition_table(blocks, "x.hdf");
    check_shown(table);
    if (!table) return 0;
    for (const partition& p : table.value()) {
        KORVIX_CHECK(p.block_count > 0 && p.first_block + p.block_count <= blocks.block_count(),
                     "partition at %llu of %llu blocks in %llu", static_cast<unsigned long long>(p.first_block),
                     static_cast<unsigned long long>(p.block_count),
                     static_cast<unsigned long long>(blocks.block_count()));
        KORVIX_CHECK(p.reserved > 0 && p.reserved < p.block_count, "reserved %u", p.reserved);
    }
    const std::vector<std::string> parts{"dh0", "Work"};
    auto chosen = choose_partition(table.value(), parts, "x.hdf");
    check_shown(chosen);
    KORVIX_CHECK(!chosen || chosen.value().index < table.value().size(), "partition %zu", chosen.value().index);
    return 0;
}
