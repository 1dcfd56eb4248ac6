// Writes a small starting corpus for each fuzz target, made of built blocks.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/zip_writer.h"
#include "convert/dos_to_amiga.h"
#include "floppy/gzip.h"
#include "hard_disk/journal.h"
#include "places/folder_commit.h"
#include "floppy/mfm.h"
#include "archive_builder.h"
#include "hdf_builder.h"
#include "image_builder.h"
#include "overlay_builder.h"

using namespace korvix;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& dir, const std::string& name, const std::vector<std::uint8_t>& data) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::uint8_t> dos_seed(const dos_player_list& players, const dos_hall_of_fame& fame) {
    std::vector<std::uint8_t> data(players.begin(), players.end());
    data.insert(data.end(), fame.begin(), fame.end());
    return data;
}

void put_name(std::span<std::uint8_t> block, std::size_t at, const std::string& name) {
    std::copy(name.begin(), name.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
}

// Players part way, with skips, finished and at the end; short and full names.
std::pair<dos_player_list, dos_hall_of_fame> game_like() {
    dos_player_list players{};
    dos_hall_of_fame fame{};
    const char* names[] = {"ABCDEFGH", "BOB", "CAROLINE", "", "EVE"};
    for (std::size_t p = 0; p < 5; ++p) {
        put_name(players, record_at(p), names[p]);
        players[record_at(p) + dos_player_record::hours] = static_cast<std::uint8_t>(p * 60);
        players[record_at(p) + dos_player_record::minutes] = static_cast<std::uint8_t>(p * 13);
        for (std::size_t n = 1; n <= p * 30 && n <= LEVELS; ++n) players[level_state_at(p, n)] = LEVEL_SOLVED;
    }
    players[level_state_at(2, 7)] = LEVEL_SKIPPED;
    players[level_state_at(4, 1)] = LEVEL_SKIPPED;
    players[record_at(4) + dos_player_record::finished] = 1;
    for (std::size_t n = 1; n <= LEVELS; ++n) players[level_state_at(4, n)] = n % 40 ? LEVEL_SOLVED : LEVEL_SKIPPED;
    for (std::size_t k = 0; k < FAME_ENTRIES; ++k) {
        put_name(fame, dos_fame_at(k), names[k]);
        fame[dos_fame_at(k) + dos_fame_entry::hours] = static_cast<std::uint8_t>(k * 100);
    }
    return {players, fame};
}

// Small volumes of each kind, holding what a save disk holds: a folder, the
// game's files, names sharing a bucket, a file with extension blocks.
std::vector<std::uint8_t> disk_seed(std::uint8_t dos_type, std::uint8_t shape) {
    namespace ib = korvix::image_builder;
    ib::image built(dos_type, 200, "Zeza");
    built.scatter(3);
    const std::uint32_t saves = built.add_folder(built.root(), "Saves");
    std::vector<std::uint8_t> data(80 * 488);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    built.add_file(saves, "zeza_03", std::span(data).first(3000), {"level", 0x10});
    built.add_file(saves, "ZEZA_02", data);
    built.add_file(built.root(), "file_1a", std::span(data).first(100));
    built.add_file(built.root(), "file_24", std::span(data).first(600));
    built.add_file(built.root(), "ZEZA_03", {});
    std::vector<std::uint8_t> seed{shape};
    const std::vector<std::uint8_t> image = built.bytes();
    seed.insert(seed.end(), image.begin(), image.end());
    return seed;
}

// A FAT12 volume of 64 sectors, small enough for mutations to reach every
// field: one reserved sector, two FATs of one sector, a root of 16 entries,
// and PLAYER.LST of 600 bytes in clusters 2 and 3.
std::vector<std::uint8_t> fat12_seed() {
    std::vector<std::uint8_t> v(64 * 512, 0);
    const std::uint8_t boot[] = {0xEB, 0x3C, 0x90, 'k', 'o', 'r', 'v', 'i', 'x', ' ', ' ', 0x00, 0x02, 1, 1, 0,
                                 2, 16, 0, 64, 0, 0xF8, 1, 0};
    std::copy(std::begin(boot), std::end(boot), v.begin());
    v[510] = 0x55;
    v[511] = 0xAA;
    for (std::size_t fat : {512u, 1024u}) {
        const std::uint8_t entries[] = {0xF8, 0xFF, 0xFF, 0x03, 0xF0, 0xFF};  // 0, 1, 2 -> 3, 3 -> end
        std::copy(std::begin(entries), std::end(entries), v.begin() + static_cast<std::ptrdiff_t>(fat));
    }
    put_name(std::span(v).subspan(1536), 0, "PLAYER  LST");
    v[1536 + 11] = 0x20;
    v[1536 + 26] = 2;
    v[1536 + 28] = 600 & 0xFF;
    v[1536 + 29] = 600 >> 8;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path root = argv[1];
    const auto [players, fame] = game_like();
    const dos_player_list zero_players{};
    const dos_hall_of_fame zero_fame{};

    for (const char* target : {"fuzz_dos_to_amiga", "fuzz_round_trip"}) {
        write(root / target, "game_like", dos_seed(players, fame));
        write(root / target, "all_zero", dos_seed(zero_players, zero_fame));
    }
    const amiga_player_file amiga = convert_dos_to_amiga(players, fame);
    write(root / "fuzz_amiga_to_dos", "game_like", std::vector<std::uint8_t>(amiga.begin(), amiga.end()));
    write(root / "fuzz_amiga_to_dos", "all_zero", std::vector<std::uint8_t>(AMIGA_PLAYER_FILE_SIZE, 0));

    auto args = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    write(root / "fuzz_options", "ad", args("ad\0amiga\0dos"s));
    write(root / "fuzz_options", "dal07", args("dal07\0a/b\0c d"s));
    write(root / "fuzz_options", "separator", args("ad/1\0a\0d"s));
    write(root / "fuzz_options", "options", args("-bn\0--\0adl07\0a\0d"s));
    write(root / "fuzz_options", "options_after_the_word", args("ad\0a\0-n\0d\0--\0-b"s));

    // Hard-disk images with small partitions, so that mutations reach the table.
    using korvix::test::dos_type;
    using korvix::test::partition_stub;
    const korvix::test::hdf_layout small{.rdsk_block = 1, .first_part_block = 2, .data_start = 16};
    write(root / "fuzz_disk_image", "two_partitions",
          korvix::test::build_hdf({{.drive_name = "DH0", .bytes = partition_stub(16, dos_type('D', 'O', 'S', 1), "Boot")},
                                   {.drive_name = "DH1", .bytes = partition_stub(32, dos_type('P', 'F', 'S', 3), "Work")}},
                                  small));
    const auto packed = korvix::disk_image::gzip_pack(std::vector<std::uint8_t>(4096, 7), "seed");
    if (packed) write(root / "fuzz_disk_image", "packed", packed.value());
    // A journal of two blocks, without its checksum: the target seals it.
    korvix::disk_image::journal two_blocks{{64 * 512, 12, "Work.hdf"}, {{512, {}, {}}, {1024, {}, {}}}, std::nullopt};
    two_blocks.changes[0].new_bytes.fill(0x5A);
    std::vector<std::uint8_t> journal = korvix::disk_image::encode_journal(two_blocks);
    journal.resize(korvix::disk_image::note_offset(two_blocks) - korvix::disk_image::journal_trailer::size);
    write(root / "fuzz_journal", "two_blocks", journal);

    // A record of two renames, one into a linked target's folder, without
    // its checksum: the target seals it.
    const std::vector<korvix::io::intended_rename> renames = {{".A.korvix-1-2-3", "A", 2048, 7},
                                                             {"/far/.B.korvix-1-3-0", "/far/B", 36, 9}};
    std::vector<std::uint8_t> record = korvix::io::encode_intent(renames);
    record.resize(record.size() - korvix::io::intent_trailer::size);
    write(root / "fuzz_intent", "two_renames", record);
    // A raw track (its number and bit length first), turned so that a sector
    // wraps, and a small overlay holding it.
    korvix::mfm::track_data track{};
    for (std::size_t i = 0; i < track.size(); ++i) track[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
    const auto raw = korvix::test::rotated(korvix::mfm::encode_track(track, 3), korvix::mfm::RAW_TRACK_BITS, 50000);
    std::vector<std::uint8_t> track_seed{3, 0x01, 0x8B, 0xE0};
    track_seed.insert(track_seed.end(), raw.begin(), raw.end());
    write(root / "fuzz_overlay", "track", track_seed);
    std::vector<std::uint8_t> overlay = korvix::test::empty_container(4);
    korvix::test::put_container_track(overlay, 3, raw, korvix::mfm::RAW_TRACK_BITS);
    write(root / "fuzz_overlay", "overlay", overlay);
    // An install archive of stored members, one in a folder.
    write(root / "fuzz_archive", "stored",
          korvix::test::stored_lha({{"Zeza/ZEZA_03", std::vector<std::uint8_t>(300, 3)},
                                    {"Zeza/Zeza.slave", std::vector<std::uint8_t>(40, 9)}}));
    // A save zip of two files and its record of one deletion.
    const std::string mods = "DELETE|GAME\\HALLFAME.LST\r\nREDIRECTFILE|GAME\\B|GAME\\C\r\n";
    auto save = korvix::archive::rewrite_zip({}, "seed.zip", {},
                                             std::vector<korvix::archive::zip_entry>{
                                                 {"GAME/HALLFAME.LST", std::vector<std::uint8_t>(36, 2), 0},
                                                 {"FILEMODS.DBP", std::vector<std::uint8_t>(mods.begin(), mods.end()), 0}});
    if (save) write(root / "fuzz_save_zip", "save", save.value());
    write(root / "fuzz_save_zip", "mods", std::vector<std::uint8_t>(mods.begin(), mods.end()));
    for (std::uint8_t type = 0; type <= 5; ++type)
        write(root / "fuzz_disk", "dos" + std::to_string(type), disk_seed(type, static_cast<std::uint8_t>(type * 41 + 1)));
    std::vector<std::uint8_t> fat = fat12_seed();
    fat.insert(fat.begin(), 0x05);  // the job's shape
    write(root / "fuzz_fat", "fat12", fat);
    // The same volume as partition 1 of a disk with a master boot record.
    std::vector<std::uint8_t> disk(1 + 512, 0);
    disk[0] = 0x02;
    disk[1 + 446 + 4] = 0x01;
    disk[1 + 446 + 8] = 1;
    disk[1 + 446 + 12] = 64;
    disk[1 + 510] = 0x55;
    disk[1 + 511] = 0xAA;
    disk.insert(disk.end(), fat.begin() + 1, fat.end());
    write(root / "fuzz_fat", "partitioned", disk);
    return 0;
}
