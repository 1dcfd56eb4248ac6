#include "io/shown_text.h"

#include <cstdio>

namespace korvix::io {

namespace {

// The length of the valid UTF-8 character at `at`, and its code point;
// 0 for a byte that starts none (overlong forms and surrogates included).
std::size_t utf8_character(std::string_view text, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) {
        code = first;
        return 1;
    }
    std::size_t length = 0;
    char32_t smallest = 0;
    if ((first & 0xE0) == 0xC0) length = 2, code = first & 0x1F, smallest = 0x80;
    else if ((first & 0xF0) == 0xE0) length = 3, code = first & 0x0F, smallest = 0x800;
    else if ((first & 0xF8) == 0xF0) length = 4, code = first & 0x07, smallest = 0x10000;
    else return 0;
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

void put_escape(std::string& out, unsigned char byte) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    out += escape;
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = utf8_character(text, at, code);
        if (length == 0 || is_control(code)) {
            for (std::size_t i = 0; i < (length ? length : 1); ++i) put_escape(shown, static_cast<unsigned char>(text[at + i]));
            at += length ? length : 1;
        } else {
            shown.append(text, at, length);
            at += length;
        }
    }
    return shown;
}

std::string latin1_to_utf8(std::string_view latin1) {
    std::string utf8;
    for (char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += static_cast<char>(0xC0 | byte >> 6);
            utf8 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

latin1_name latin1_from_typed(std::string_view typed) {
    latin1_name name;
    for (std::size_t at = 0; at < typed.size();) {
        char32_t code = 0;
        const std::size_t length = utf8_character(typed, at, code);
        if (length == 0) return {std::string(typed), {}};  // not UTF-8: Latin-1 as it stands
        if (code > 0xFF && name.unholdable.empty()) name.unholdable = std::string(typed.substr(at, length));
        name.text += static_cast<char>(code & 0xFF);
        at += length;
    }
    return name;
}

}  // namespace korvix::io
