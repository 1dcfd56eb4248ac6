#include "amiga/report.h"

#include <cstdio>
#include <vector>

#include "amiga/big_endian.h"

namespace korvix {

namespace {

// A row is built in a byte buffer and printed up to its first NUL. A save
// file is outside input, so bytes that a terminal would take as control
// sequences print as '?'.
void print_row(std::string& out, std::span<const std::uint8_t> row) {
    for (std::uint8_t byte : row) {
        if (byte == 0) break;
        bool control = byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F);
        out += control ? '?' : static_cast<char>(byte);
    }
    out += '\n';
}

void append_text(std::vector<std::uint8_t>& row, const char* text) {
    for (; *text; ++text) row.push_back(static_cast<std::uint8_t>(*text));
}

void append_bytes(std::vector<std::uint8_t>& row, std::span<const std::uint8_t> block,
                  std::size_t offset, std::size_t count) {
    row.insert(row.end(), block.begin() + static_cast<std::ptrdiff_t>(offset),
               block.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

void ranking_rows(std::string& out, const amiga_player_file& block) {
    constexpr std::size_t GAP = 4;
    for (std::size_t r = 0; r < PLAYERS / 2; ++r) {
        std::array<std::uint8_t, 2 * ranking_line::size + GAP + 1> row{};
        std::copy_n(block.begin() + ranking_at(r), ranking_line::size, row.begin());
        std::fill_n(row.begin() + ranking_line::size, GAP, std::uint8_t{' '});
        std::copy_n(block.begin() + ranking_at(r + PLAYERS / 2), ranking_line::size,
                    row.begin() + ranking_line::size + GAP);
        print_row(out, row);
    }
}

void list_rows(std::string& out, const amiga_player_file& block) {
    constexpr std::size_t COLUMNS = 4, COLUMN_WIDTH = NAME_SIZE + 3, ROWS = PLAYERS / COLUMNS;
    for (std::size_t r = 0; r < ROWS; ++r) {
        std::array<std::uint8_t, COLUMNS * COLUMN_WIDTH - 3 + 1> row{};
        row.fill(' ');
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            std::copy_n(block.begin() + list_entry_at(r + c * ROWS) + player_list_entry::name,
                        NAME_SIZE, row.begin() + c * COLUMN_WIDTH);
        }
        row.back() = 0;
        print_row(out, row);
    }
}

void status_rows(std::string& out, const amiga_player_file& block) {
    using namespace player_status;
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        const std::size_t at = status_at(p);
        char text[96];
        std::vector<std::uint8_t> row;
        std::snprintf(text, sizeof text, "stat:%02hx:%02hx skipped:%03d,%03d,%03d name:",
                      static_cast<unsigned short>(block[at + stat0]),
                      static_cast<unsigned short>(block[at + stat1]),
                      get_u16be(block, skipped_at(p, 0)), get_u16be(block, skipped_at(p, 1)),
                      get_u16be(block, skipped_at(p, 2)));
        append_text(row, text);
        append_bytes(row, block, at + name, NAME_SIZE);
        std::snprintf(text, sizeof text, " time:%03d:%02d:%02d pos:%03d",
                      get_u16be(block, at + time_hours), block[at + time_minutes],
                      block[at + time_seconds], get_u16be(block, at + pos));
        append_text(row, text);
        print_row(out, row);
    }
}

void fame_rows(std::string& out, const amiga_player_file& block) {
    for (std::size_t k = 0; k < FAME_ENTRIES; ++k) {
        print_row(out, std::span(block).subspan(fame_at(k), amiga_fame_entry::size));
    }
}

}  // namespace

std::string player_info_text(const amiga_player_file& block) {
    std::string out = "KORVIDEX Amiga - DOS converter 1.0 by Orrin Talvek\n";
    out += "Player info:\n\n";
    out += "Player ranking:\n";
    ranking_rows(out, block);
    out += "\nPlayer list:\n";
    list_rows(out, block);
    out += "\nPlayer status:\n";
    status_rows(out, block);
    out += "\nHall of fame:\n";
    fame_rows(out, block);
    return out;
}

}  // namespace korvix
