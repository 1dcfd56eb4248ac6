/*
 * Checks the text helpers that make names fit to print and fit for the Amiga side: escaped,
 * shown_latin1 and latin1_from_typed. Two of the tests walk a table whose first column says what
 * the case shows and is printed when it fails. The expected strings are spelled in bytes wherever
 * a control or a broken UTF-8 sequence matters, so this source must stay UTF-8 for the plain
 * letters to compare equal.
 */
#include <gtest/gtest.h>

#include <string>

#include "io/shown_text.h"

namespace korvix::io {
namespace {

TEST(shown_text, escapes_control_characters_and_bytes_that_are_not_utf8) {
    struct text_case {
        const char* shows;
        std::string text, shown;
    };
    // Literals are split as in "\x9b" "b" because a hex escape takes every hex digit after it, so
    // "\x9bb" would be one escape. The NUL case gives its length, or the string would end at "a".
    const text_case cases[] = {
        {"printable text and UTF-8 letters stay", "Saves/Spielstände €", "Saves/Spielstände €"},
        {"a newline, a colour sequence, DEL", "a\nb\x1b[31mc\x7f", "a\\x0ab\\x1b[31mc\\x7f"},
        {"a C1 control, written in UTF-8", "a\xc2\x9b" "b", "a\\xc2\\x9bb"},
        {"a Latin-1 byte, not UTF-8", "Spielst\xe4nde", "Spielst\\xe4nde"},
        {"a cut-off character at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
        {"an overlong slash", "a\xc0\xaf" "b", "a\\xc0\\xafb"},
        {"a surrogate half", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"a NUL", std::string("a\0b", 3), "a\\x00b"},
    };
    for (const text_case& c : cases) {
        EXPECT_EQ(escaped(c.text), c.shown) << c.shows;
        // A backslash has to pass through unescaped for this to hold: "a\\x0ab" must not grow a
        // second backslash when it is escaped again.
        EXPECT_EQ(escaped(c.shown), c.shown) << c.shows << ": escaping again changes nothing";
    }
}

TEST(shown_text, amiga_names_are_shown_in_utf8) {
    EXPECT_EQ(shown_latin1("Spielst\xe4nde"), "Spielstände");
    EXPECT_EQ(shown_latin1("\xff\xa0x"), "ÿ\xc2\xa0x") << "the no-break space is a character, not a control";
    // Byte 0x9b is taken to UTF-8 first and escaped second, so it shows as its two bytes, c2 and
    // 9b.
    EXPECT_EQ(shown_latin1("a\n\x9b\x7f"), "a\\x0a\\xc2\\x9b\\x7f");
}

TEST(shown_text, typed_names_are_taken_to_iso_8859_1) {
    struct typed_case {
        const char* shows;
        std::string typed, latin1, unholdable;
    };
    const typed_case cases[] = {
        {"ASCII as it is", "Saves", "Saves", ""},
        {"UTF-8 letters of Latin-1", "Spielstände ÿ", "Spielst\xe4nde \xff", ""},
        {"raw Latin-1, which is not UTF-8", "Spielst\xe4nde", "Spielst\xe4nde", ""},
        {"a character outside Latin-1", "Spiel€stände", "", "€"},
        {"only the first one is named", "a😀€", "", "😀"},
    };
    for (const typed_case& c : cases) {
        const latin1_name name = latin1_from_typed(c.typed);
        EXPECT_EQ(name.unholdable, c.unholdable) << c.shows;
        // A name with an unholdable character has no Latin-1 form to compare, so its latin1 column
        // is only a filler.
        if (c.unholdable.empty()) {
            EXPECT_EQ(name.text, c.latin1) << c.shows;
        }
    }
}

}  // namespace
}  // namespace korvix::io
