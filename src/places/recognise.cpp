/*
 * Tells from a file's leading bytes and its total size which kind of Amiga disk image it is, or
 * builds the failure that says why it is none. The tests run from the most telling to the least:
 * signatures first, then a partition table, then the DOS type in the first four bytes weighed
 * against the size. The first match decides, so their order is part of the result. Nothing here
 * opens a file; the caller passes in the bytes and the size.
 */
#include "places/recognise.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "hard_disk/longs.h"
#include "io/binary_file.h"

namespace korvix::disk_image {

namespace {

constexpr std::uint32_t DOS = four_cc('D', 'O', 'S', 0);
constexpr std::uint32_t TYPE_PREFIX_MASK = 0xFFFFFF00;
// Volumes so small cannot hold a boot block, a root and a bitmap apart.
constexpr std::uint64_t SMALLEST_PARTITION_BLOCKS = 4;

// A head shorter than the magic is no match. The cast matters where char is signed: the gzip byte
// 0x8B would otherwise be negative and never equal.
bool starts_with(std::span<const std::uint8_t> head, std::string_view magic) {
    return head.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), head.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

bool has_partition_table(std::span<const std::uint8_t> head) {
    // Looks only at block starts; a short head is searched as far as it goes.
    for (std::size_t at = 0; at + 4 <= head.size() && at < RECOGNITION_BYTES; at += BLOCK_BYTES) {
        if (starts_with(head.subspan(at), "RDSK")) return true;
    }
    return false;
}

// The prefixes of file systems that people put on Amiga disks, so that such
// a disk is refused by the name of its file system rather than as noise.
bool is_known_file_system(std::uint32_t dos_type) {
    for (std::uint32_t prefix : {four_cc('D', 'O', 'S', 0), four_cc('P', 'F', 'S', 0), four_cc('P', 'D', 'S', 0),
                                 four_cc('S', 'F', 'S', 0), four_cc('A', 'F', 'S', 0), four_cc('m', 'u', 'F', 0)}) {
        // The last byte is a variant number and is masked off: 0x50465303 becomes 0x50465300 and
        // matches PFS.
        if ((dos_type & TYPE_PREFIX_MASK) == prefix) return true;
    }
    return false;
}

std::string first_bytes(std::span<const std::uint8_t> head) {
    std::string text;
    for (std::size_t i = 0; i < std::min<std::size_t>(head.size(), 4); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", head[i]);
        text += hex;
    }
    return text;
}

}  // namespace

// Printable bytes stand as they are; others are escaped, the last in decimal and the rest in hex,
// so 0x444F5303 gives DOS\3.
std::string dos_type_text(std::uint32_t dos_type) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>(dos_type >> shift);
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, shift == 0 ? "\\%u" : "\\x%02X", c);
            text += escaped;
        }
    }
    return text;
}

// Narrower than recognise_image, which gives a kind to variants 6 and 7 too: a recognised volume
// may still be unreadable.
bool is_readable_dos_type(std::uint32_t dos_type) { return dos_type >= DOS && dos_type <= DOS + 5; }

failure unreadable_file_system(const std::string& subject, std::uint32_t dos_type) {
    return failure{subject + " uses " + dos_type_text(dos_type) + ", which korvix cannot read"};
}

result<image_kind> recognise_image(std::span<const std::uint8_t> head, std::uint64_t size, const std::string& shown) {
    const std::string name = io::quoted(shown);
    auto not_an_image = [&](const std::string& why) {
        return failure{name + " is not an Amiga disk image: " + why};
    };
    auto refused = [&](const std::string& what, const std::string& advice) {
        return failure{name + " is " + what + ", which korvix cannot read; " + advice};
    };

    if (starts_with(head, "UAE-1ADF")) return image_kind::extended_floppy;
    if (starts_with(head, "UAE--ADF")) {
        return refused("an old extended ADF image (UAE--ADF)", "save it as a plain .adf in the emulator first");
    }
    if (starts_with(head, "DMS!")) return refused("a DMS archive", "unpack it to a plain .adf first");
    if (starts_with(head, "CAPS")) return refused("an IPF image", "copy its files to a plain .adf first");
    if (starts_with(head, "\x1F\x8B")) return image_kind::packed_floppy;
    if (size == 0) return not_an_image("it is empty");
    // Comes before the size and DOS type tests, so a partitioned image passes even with a ragged
    // end or a first block that starts with DOS.
    if (has_partition_table(head)) return image_kind::partitioned;
    if (size % BLOCK_BYTES != 0) {
        return not_an_image(std::to_string(size) + " bytes, not a whole number of 512-byte blocks");
    }

    // A head under four bytes yields 0, which matches no known type.
    const std::uint32_t dos_type = head.size() >= 4 ? get_u32be(head, 0) : 0;
    const bool floppy_size = size == DD_FLOPPY_SIZE || size == HD_FLOPPY_SIZE;
    if (dos_type >= DOS && dos_type <= DOS + 7) {
        if (floppy_size) return image_kind::floppy;
        // 1536 bytes are three blocks and refused; 2048 are four and pass.
        if (size / BLOCK_BYTES < SMALLEST_PARTITION_BLOCKS) {
            return not_an_image(std::to_string(size) + " bytes, too small to hold a volume");
        }
        return image_kind::bare_partition;
    }
    // DOS variants above 7 also end up here.
    if (is_known_file_system(dos_type)) return unreadable_file_system(name, dos_type);
    if (floppy_size) {
        return not_an_image(std::to_string(size) + " bytes, the size of a floppy, but not a DOS disk (it starts " +
                            first_bytes(head) + ")");
    }
    return not_an_image(std::to_string(size) +
                        " bytes, with neither a DOS boot block nor a partition table in its first 16 blocks");
}

}  // namespace korvix::disk_image
