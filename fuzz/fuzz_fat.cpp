// Any bytes as a DOS disk: recognising it, choosing its volume, opening,
// reading and writing never crash or hang, a refused write changes nothing,
// and a write that is taken reads back whole.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "fat_fs/volume.h"

using namespace korvix;
using namespace korvix::fat_fs;

// Runs the input through the steps of a real job: recognise the disk, choose a volume, open it,
// find a folder, read a file, write two files and check the changes. The chosen volume becomes a
// source of its own, cut out of the image, so the volume code sees only that volume's blocks. Bits
// of the first byte vary the path parts, the folder and the size of one file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte shapes the job; the rest is the disk.
    if (size < 1 + 2 * BLOCK_SIZE) return 0;
    const std::uint8_t shape = data[0];
    // Rounds down to whole blocks and drops a partial one at the end. The size test above leaves
    // at least two, so first and last are different blocks.
    const std::span<const std::uint8_t> image(data + 1, (size - 1) / BLOCK_SIZE * BLOCK_SIZE);
    amiga_disk::memory_source disk(image);
    block first{}, last{};
    std::copy_n(image.begin(), BLOCK_SIZE, first.begin());
    std::copy_n(image.end() - BLOCK_SIZE, BLOCK_SIZE, last.begin());
    auto recognised = recognise_dos_disk(first, last, image.size(), "fuzz.img");
    check_shown(recognised);
    const std::string parts[] = {"2", "GAME"};
    auto chosen = choose_volume(disk, std::span(parts).first(shape & 1 ? 2 : 1), "fuzz.img");
    check_shown(chosen);
    if (!chosen) return 0;
    // A part that named the volume is used up, and the folder search starts after it. With shape 3
    // and a named volume the folder is "GAME"; when no part named the volume it is "2". At most
    // one part is taken, so the subspan stays within the two.
    const std::size_t used = chosen.value().named ? 1 : 0;
    const auto bytes = image.subspan(static_cast<std::size_t>(chosen.value().first_block * BLOCK_SIZE),
                                     static_cast<std::size_t>(chosen.value().block_count * BLOCK_SIZE));
    amiga_disk::memory_source source(bytes);
    auto opened = volume::open(source, "fuzz.img");
    check_shown(opened);
    if (!opened) return 0;
    volume& v = opened.value();
    auto where = v.find_folder(std::span(parts).subspan(used, (shape & 2) ? 1 : 0));
    check_shown(where);
    // A folder that is not found is no failure: the job goes on in the default one.
    const folder place = where ? where.value() : folder{};
    constexpr std::size_t LIMIT = 1 << 20;
    if (auto got = v.read_file(place, "PLAYER.LST", LIMIT); got)
        KORVIX_CHECK(got.value().size() <= LIMIT, "%zu bytes", got.value().size());

    // The two low bits are already spent, so the upper six give 0 to 63 steps of 613 bytes: from
    // an empty file up to 38619 bytes.
    std::vector<std::uint8_t> levels(static_cast<std::size_t>(shape >> 2) * 613), players(4096);
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<std::uint8_t>(i * 7 + shape);
    for (std::size_t i = 0; i < players.size(); ++i) players[i] = static_cast<std::uint8_t>(i ^ shape);
    const new_file files[] = {{"LEVELS.DAT", levels}, {"player.lst", players}};
    auto written = v.write_files(place, files, dos_time_of(2026, 1, 2, 3, 4, 5));
    if (!written) {
        KORVIX_CHECK(v.changed_blocks().empty(), "%s", written.error().message.c_str());
        return 0;
    }
    auto checked = v.check_changes(place, files);
    KORVIX_CHECK(checked.ok(), "%s", checked.ok() ? "" : checked.error().message.c_str());
    return 0;
}
