#include "amiga/report.h"

#include <cstdio>

#include "amiga/big_endian.h"

namespace korvix {

namespace {

// One line of the report, put together field by field. Each text field of
// the save is shown up to its own NUL, so a short name hides nothing that
// follows it; the spaces the report adds for alignment are dropped again at
// the end of the line, while every byte shown from the file stays.
class row {
public:
    // A text field of the save, up to its first NUL.
    row& field(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t byte : bytes) {
            if (byte == 0) break;
            text_ += shown_character(byte);
            shown_ = text_.size();
        }
        return *this;
    }
    row& field(const amiga_player_file& block, std::size_t offset, std::size_t width) {
        return field(std::span(block).subspan(offset, width));
    }
    // Text of the report's own, such as the numbers of a status row.
    row& text(const char* part) {
        text_ += part;
        shown_ = text_.size();
        return *this;
    }
    // Spaces up to a column, or a gap of spaces.
    row& pad_to(std::size_t column) {
        if (text_.size() < column) text_.append(column - text_.size(), ' ');
        return *this;
    }
    row& gap(std::size_t count) { return pad_to(text_.size() + count); }

    void print(std::string& out) const {
        out.append(text_, 0, shown_);
        out += '\n';
    }

private:
    std::string text_;
    std::size_t shown_ = 0;  // the end of the last thing shown that is not padding
};

void ranking_rows(std::string& out, const amiga_player_file& block) {
    constexpr std::size_t GAP = 4;
    for (std::size_t r = 0; r < PLAYERS / 2; ++r) {
        row()
            .field(block, ranking_at(r), ranking_line::size)
            .pad_to(ranking_line::size)
            .gap(GAP)
            .field(block, ranking_at(r + PLAYERS / 2), ranking_line::size)
            .print(out);
    }
}

void list_rows(std::string& out, const amiga_player_file& block) {
    constexpr std::size_t COLUMNS = 4, GAP = 3, ROWS = PLAYERS / COLUMNS;
    for (std::size_t r = 0; r < ROWS; ++r) {
        row line;
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            if (c > 0) line.pad_to(c * (NAME_SIZE + GAP));
            line.field(block, list_entry_at(r + c * ROWS) + player_list_entry::name, NAME_SIZE);
        }
        line.print(out);
    }
}

void status_rows(std::string& out, const amiga_player_file& block) {
    using namespace player_status;
    for (std::size_t p = 0; p < PLAYERS; ++p) {
        const std::size_t at = status_at(p);
        char numbers[64], time_and_pos[64];
        std::snprintf(numbers, sizeof numbers, "stat:%02hx:%02hx skipped:%03d,%03d,%03d name:",
                      static_cast<unsigned short>(block[at + stat0]),
                      static_cast<unsigned short>(block[at + stat1]),
                      get_u16be(block, skipped_at(p, 0)), get_u16be(block, skipped_at(p, 1)),
                      get_u16be(block, skipped_at(p, 2)));
        std::snprintf(time_and_pos, sizeof time_and_pos, " time:%03d:%02d:%02d pos:%03d",
                      get_u16be(block, at + time_hours), block[at + time_minutes],
                      block[at + time_seconds], get_u16be(block, at + pos));
        row().text(numbers).field(block, at + name, NAME_SIZE).text(time_and_pos).print(out);
    }
}

void fame_rows(std::string& out, const amiga_player_file& block) {
    for (std::size_t k = 0; k < FAME_ENTRIES; ++k) {
        row().field(block, fame_at(k), amiga_fame_entry::size).print(out);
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
