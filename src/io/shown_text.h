#pragma once

// Text from outside korvix (paths on the command line, names read from a
// disk image) as a message shows it. Messages go out as UTF-8, and no byte
// of a name may act on the terminal: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 are shown as \xNN, as the command word is. The
// rule changes nothing it was applied to before, so text may pass through it
// more than once.
//
// Names on Amiga disks are ISO-8859-1; the command line is UTF-8 (Windows
// passes it wide, and main converts it).

#include <string>
#include <string_view>

namespace korvix::io {

// Escapes every control character and every byte that is not part of a
// valid UTF-8 character.
std::string escaped(std::string_view text);

std::string latin1_to_utf8(std::string_view latin1);

// An Amiga name (ISO-8859-1) as a message shows it.
inline std::string shown_latin1(std::string_view latin1) { return escaped(latin1_to_utf8(latin1)); }

// A typed name in ISO-8859-1. Valid UTF-8 is decoded; text that is not
// UTF-8 is taken to be ISO-8859-1 already, as a Latin-1 terminal sends it.
// unholdable is the first typed character that ISO-8859-1 has no place for
// (empty when there is none), and text is then of no use.
struct latin1_name {
    std::string text;
    std::string unholdable;
};
latin1_name latin1_from_typed(std::string_view typed);

}  // namespace korvix::io
