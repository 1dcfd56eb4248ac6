/*
 * Turns the Amiga's single player file into two DOS ones, a list of player records and a hall of
 * fame. For players, binary fields are copied at matching offsets and the level states are rebuilt
 * from the level reached and the skipped slots. Hall of fame entries are text, so their times have
 * to be parsed. Both paths store the time through put_time, and amiga_level_states is public so
 * that the player views show the same states that are written here.
 */
#include "convert/amiga_to_dos.h"

#include <algorithm>
#include <optional>

#include "amiga/big_endian.h"

namespace korvix {

namespace {

struct play_time {
    long long hours, minutes, seconds;
};

// Hours beyond what a byte holds would wrap to a short time: the longest
// time a DOS file can hold is stored instead.
void put_time(std::span<std::uint8_t> out, std::size_t hours_at, play_time time) {
    // All three parts are replaced together: 300:10:05 becomes 255:59:59, where the mask alone
    // would have given 44:10:05.
    if (time.hours > static_cast<long long>(MAX_DOS_HOURS)) time = {MAX_DOS_HOURS, 59, 59};
    out[hours_at] = static_cast<std::uint8_t>(time.hours & 0xFF);
    out[hours_at + 1] = static_cast<std::uint8_t>(time.minutes & 0xFF);
    out[hours_at + 2] = static_cast<std::uint8_t>(time.seconds & 0xFF);
}

void convert_player(const amiga_player_file& amiga, std::size_t p, dos_player_list& out) {
    using namespace dos_player_record;
    const std::size_t status = status_at(p), record = record_at(p);

    std::copy_n(amiga.begin() + list_entry_at(p) + player_list_entry::name, NAME_SIZE,
                out.begin() + record + name);
    out[record + name_end] = 0;

    put_time(out, record + hours,
             {get_u16be(amiga, status + player_status::time_hours),
              amiga[status + player_status::time_minutes],
              amiga[status + player_status::time_seconds]});

    const std::array<std::uint8_t, LEVELS> states = amiga_level_states(amiga, p);
    std::copy(states.begin(), states.end(), out.begin() + record + level_state);
    std::fill_n(out.begin() + record + reserved, current_level - reserved, std::uint8_t{0});
    const unsigned reached = get_u16be(amiga, status + player_status::pos);
    // Capped before it is narrowed to a byte: the marker level 999 of a finished player would
    // otherwise be stored as 231.
    out[record + current_level] = static_cast<std::uint8_t>(std::min(reached, 113u));

    // Visiting the slots from the last leaves the first skipped level as the
    // level to play.
    for (std::size_t slot = player_status::SKIPPED_SLOTS; slot-- > 0;) {
        // A zero slot is empty, so a player without skips keeps the level set above. Slots 3, 7
        // and 0 give 3, whatever level was reached.
        const unsigned level = get_u16be(amiga, skipped_at(p, slot));
        if (level != 0) out[record + current_level] = static_cast<std::uint8_t>(level & 0xFF);
    }

    out[record + finished] = amiga[status + player_status::stat1] == FINISHED_STAT ? 1 : 0;
}

bool is_space(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// A decimal scan of the entry's text from `at` that never passes the entry's
// end: white space, an optional sign, digits. No digits read as 0.
long long scan_decimal(std::span<const std::uint8_t> entry, std::size_t at) {
    while (at < entry.size() && is_space(entry[at])) ++at;
    bool negative = false;
    if (at < entry.size() && (entry[at] == '+' || entry[at] == '-')) negative = entry[at++] == '-';
    long long value = 0;
    for (; at < entry.size() && is_digit(entry[at]); ++at) value = value * 10 + (entry[at] - '0');
    return negative ? -value : value;
}

// The DOS to Amiga conversion writes a name under 8 characters as
// "NAME H:MM:SS", so its time does not stand at the fixed offsets. Returns
// where the name ends (the last space) when the text has that form.
std::optional<std::size_t> short_name_end(std::span<const std::uint8_t> entry) {
    // Works backwards from the first zero byte, or from the entry's end if there is none: seconds
    // and minutes must each follow a colon, hours a space. For "BOB 001:02:03" the index goes from
    // 13 to 10, 7 and then 3, the length of the name.
    const std::size_t length =
        static_cast<std::size_t>(std::find(entry.begin(), entry.end(), 0) - entry.begin());
    std::size_t at = length;
    for (int field = 0; field < 3; ++field) {
        const std::size_t digits_end = at;
        while (at > 0 && is_digit(entry[at - 1])) --at;
        if (at == digits_end || at == 0) return std::nullopt;
        const std::uint8_t separator = field < 2 ? ':' : ' ';
        if (entry[at - 1] != separator) return std::nullopt;
        --at;
    }
    if (at >= NAME_SIZE) return std::nullopt;
    return at;
}

void convert_fame_entry(std::span<const std::uint8_t> entry, std::span<std::uint8_t> out) {
    using namespace amiga_fame_entry;
    // The fixed layout is tested first and is also the fallback: an entry that matches neither
    // form is read at the fixed offsets, where missing digits count as 0.
    const bool fixed_form = entry[NAME_SIZE] == ' ' && entry[minutes_text - 1] == ':' &&
                            entry[seconds_text - 1] == ':';
    std::optional<std::size_t> name_end = fixed_form ? std::nullopt : short_name_end(entry);

    std::fill_n(out.begin(), dos_fame_entry::size, std::uint8_t{0});
    if (name_end) {
        std::copy_n(entry.begin(), *name_end, out.begin() + dos_fame_entry::name);
        // short_name_end has already found the space and two colons after it, so the unbounded
        // searches for ':' below stop inside the entry.
        std::size_t at = *name_end + 1;
        const long long hours = scan_decimal(entry, at);
        while (entry[at] != ':') ++at;
        const long long minutes = scan_decimal(entry, ++at);
        while (entry[at] != ':') ++at;
        put_time(out, dos_fame_entry::hours, {hours, minutes, scan_decimal(entry, at + 1)});
        return;
    }
    std::copy_n(entry.begin(), NAME_SIZE, out.begin() + dos_fame_entry::name);
    put_time(out, dos_fame_entry::hours,
             {scan_decimal(entry, hours_text), scan_decimal(entry, minutes_text),
              scan_decimal(entry, seconds_text)});
}

}  // namespace

std::array<std::uint8_t, LEVELS> amiga_level_states(const amiga_player_file& amiga, std::size_t p) {
    std::array<std::uint8_t, LEVELS> states;
    const unsigned reached = get_u16be(amiga, status_at(p) + player_status::pos);
    for (std::size_t n = 1; n <= LEVELS; ++n) states[n - 1] = n < reached ? LEVEL_SOLVED : LEVEL_OPEN;
    // The slots come second because a skipped level below the one reached has just been marked
    // solved. With level 5 reached and 3 in a slot, levels 1, 2 and 4 are solved, 3 is skipped and
    // the rest are open. The range test drops empty slots and keeps the index inside the array.
    for (std::size_t slot = 0; slot < player_status::SKIPPED_SLOTS; ++slot) {
        const unsigned level = get_u16be(amiga, skipped_at(p, slot));
        if (level >= 1 && level <= LEVELS) states[level - 1] = LEVEL_SKIPPED;
    }
    return states;
}

dos_player_files convert_amiga_to_dos(const amiga_player_file& amiga) {
    dos_player_files out;
    for (std::size_t p = 0; p < PLAYERS; ++p) convert_player(amiga, p, out.player_list);
    for (std::size_t k = 0; k < FAME_ENTRIES; ++k) {
        convert_fame_entry(std::span(amiga).subspan(fame_at(k), amiga_fame_entry::size),
                           std::span(out.hall_of_fame).subspan(dos_fame_at(k), dos_fame_entry::size));
    }
    return out;
}

}  // namespace korvix
