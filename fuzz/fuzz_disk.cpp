// Any image: opening it, reading from it and writing into it never crashes or
// hangs, a refused write changes nothing, and a write into a volume that
// passed the check leaves one that passes it, with the files read back whole.
#include <cstdint>
#include <string>
#include <vector>

#include "amiga_disk/volume.h"
#include "check.h"

using namespace korvix;
using namespace korvix::amiga_disk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte shapes the job; the rest is the image.
    if (size < 1 + 4 * BLOCK_SIZE) return 0;
    const std::uint8_t shape = data[0];
    const std::span<const std::uint8_t> image(data + 1, (size - 1) / BLOCK_SIZE * BLOCK_SIZE);
    memory_source source(image);
    auto opened = volume::open(source, "fuzz.adf");
    if (!opened) return 0;
    volume& vol = opened.value();
    const auto first_check = vol.check();
    check_shown(first_check);
    const bool clean = first_check.ok();

    const std::string saves[] = {"Saves"};
    auto found = vol.find_folder(saves);
    check_shown(found);
    const folder_id folder = (shape & 1) != 0 && found ? found.value() : vol.root_block();
    constexpr std::size_t LIMIT = 1 << 20;
    if (auto got = vol.read_file(folder, "ZEZA_03", LIMIT); got)
        KORVIX_CHECK(got.value().size() <= LIMIT, "%zu bytes", got.value().size());

    std::vector<std::uint8_t> level(static_cast<std::size_t>(shape >> 1) * 397, 0), player(2048, 0);
    for (std::size_t i = 0; i < level.size(); ++i) level[i] = static_cast<std::uint8_t>(i * 7 + shape);
    for (std::size_t i = 0; i < player.size(); ++i) player[i] = static_cast<std::uint8_t>(i ^ shape);
    const new_file files[] = {{"ZEZA_03", level}, {"player", player}};
    auto written = vol.write_files(folder, files, amiga_date{15000, 100, 0});
    if (!written) {
        KORVIX_CHECK(vol.changed_blocks().empty(), "%s", written.error().message.c_str());
        return 0;
    }
    if (!clean) return 0;  // the commit's own check stops such an image
    auto checked = vol.check();
    KORVIX_CHECK(checked.ok(), "%s", checked.ok() ? "" : checked.error().message.c_str());
    // The commit's own checks, over what the job touched, pass wherever the
    // whole check does.
    auto before = vol.check_before();
    KORVIX_CHECK(before.ok(), "before: %s", before.ok() ? "" : before.error().message.c_str());
    auto changes = vol.check_changes();
    KORVIX_CHECK(changes.ok(), "changes: %s", changes.ok() ? "" : changes.error().message.c_str());
    auto level_back = vol.read_file(folder, "zeza_03", LIMIT);
    KORVIX_CHECK(level_back && level_back.value() == level, "level file read back");
    auto player_back = vol.read_file(folder, "PLAYER", LIMIT);
    KORVIX_CHECK(player_back && player_back.value() == player, "player file read back");
    return 0;
}
