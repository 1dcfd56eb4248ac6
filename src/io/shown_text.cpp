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
    // The first byte tells the length and holds the top bits; each length
    // has a smallest code point, below which the form is an overlong one.
    struct form {
        unsigned char mask, lead;
        std::size_t length;
        char32_t smallest;
    };
    constexpr form FORMS[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    for (const form& f : FORMS) {
        if ((first & f.mask) != f.lead) continue;
        if (at + f.length > text.size()) return 0;
        code = first & static_cast<unsigned char>(~f.mask);
        for (std::size_t i = 1; i < f.length; ++i) {
            if ((byte(at + i) & 0xC0) != 0x80) return 0;
            code = code << 6 | (byte(at + i) & 0x3F);
        }
        if (code < f.smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
        return f.length;
    }
    return 0;
}

bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

void put_escape(std::string& out, unsigned char byte) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    out += escape;
}

// How many bytes from `at` on are printable ASCII, which every rule here
// leaves as it is: most names are nothing else, and go over in one copy.
std::size_t plain_run(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20 &&
           static_cast<unsigned char>(text[end]) < 0x7F)
        ++end;
    return end - at;
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t plain = plain_run(text, at)) {
            shown.append(text, at, plain);
            at += plain;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = utf8_character(text, at, code);
        if (length == 0 || is_control(code)) {
            const std::size_t bytes = length ? length : 1;
            for (std::size_t i = 0; i < bytes; ++i) put_escape(shown, static_cast<unsigned char>(text[at + i]));
            at += bytes;
        } else {
            shown.append(text, at, length);
            at += length;
        }
    }
    return shown;
}

std::string latin1_to_utf8(std::string_view latin1) {
    if (plain_run(latin1, 0) == latin1.size()) return std::string(latin1);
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
