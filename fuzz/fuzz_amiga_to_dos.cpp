// Any Amiga player file: the DOS files hold only what the DOS edition reads,
// and the report is safe to print on a terminal.
#include <algorithm>
#include <cstdint>

#include "amiga/report.h"
#include "check.h"
#include "convert/amiga_to_dos.h"

using namespace korvix;

// Copies the leading bytes of the input into one fixed array, ignores what follows, and sends that
// array down two independent paths. convert_amiga_to_dos gives the player list and hall of fame,
// which are checked field by field; player_info_text gives the report, which is checked byte by
// byte and then by its number of lines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < AMIGA_PLAYER_FILE_SIZE) return 0;  // the tool refuses shorter files
    amiga_player_file amiga;
    std::copy_n(data, amiga.size(), amiga.begin());

    const dos_player_files dos = convert_amiga_to_dos(amiga);
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        const std::size_t record = record_at(p);
        KORVIX_CHECK(dos.player_list[record + dos_player_record::name_end] == 0, "player %zu", p);
        for (std::size_t n = 1; n <= LEVELS; ++n) {
            KORVIX_CHECK(dos.player_list[level_state_at(p, n)] <= LEVEL_SKIPPED, "player %zu level %zu", p, n);
        }
        for (std::size_t i = dos_player_record::reserved; i < dos_player_record::current_level; ++i) {
            KORVIX_CHECK(dos.player_list[record + i] == 0, "player %zu byte %zu", p, i);
        }
        KORVIX_CHECK(dos.player_list[record + dos_player_record::finished] <= 1, "player %zu", p);
    }
    for (std::size_t k = 0; k < FAME_ENTRIES; ++k) {
        KORVIX_CHECK(dos.hall_of_fame[dos_fame_at(k) + dos_fame_entry::name_end] == 0, "entry %zu", k);
    }

    const std::string report = player_info_text(amiga);
    std::size_t lines = 0;
    // Taken as unsigned so that bytes from 0x80 up compare as 128 to 255; as negative chars they
    // would fail the 0x20 test. 0x80 to 0x9F are refused as the C1 control codes.
    for (unsigned char c : report) {
        lines += c == '\n';
        KORVIX_CHECK(c == '\n' || (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F)), "byte %02x", c);
    }
    KORVIX_CHECK(lines == 48, "%zu lines", lines);
    return 0;
}
