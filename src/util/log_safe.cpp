#include "util/log_safe.h"

#include <cstdint>
#include <cstdio>

namespace vt::util {

namespace {

// The length of the well-formed UTF-8 sequence at the front of `text` and its
// code point, or 0 when the first byte does not begin one.
std::size_t decode(std::string_view text, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (first < 0x80) {
        code_point = first;
        return 1;
    }
    // Lead bytes 0xc0, 0xc1 and above 0xf4 are refused outright; least catches the remaining
    // overlong forms, as E0 80 80 decodes to 0, which is below 0x800.
    if (first >= 0xc2 && first <= 0xdf) length = 2, value = first & 0x1f, least = 0x80;
    else if (first >= 0xe0 && first <= 0xef) length = 3, value = first & 0x0f, least = 0x800;
    else if (first >= 0xf0 && first <= 0xf4) length = 4, value = first & 0x07, least = 0x10000;
    else return 0;
    // A sequence cut off at the end fails, leaving only its lead byte escaped.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3f);
    }
    // Surrogate halves and values past U+10FFFF are refused too.
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    code_point = value;
    return length;
}

bool is_escaped(char32_t c) {
    if (c < 0x20 || c == 0x7f) return true;                      // C0 controls and DEL
    if (c >= 0x80 && c <= 0x9f) return true;                     // C1 controls
    if (c == 0x061c || c == 0x200e || c == 0x200f) return true;  // letter and direction marks
    if (c >= 0x202a && c <= 0x202e) return true;                 // embeddings and overrides
    if (c >= 0x2066 && c <= 0x2069) return true;                 // isolates
    return c == 0x2028 || c == 0x2029;                           // line and paragraph separators
}

void append_escape(std::string& out, const char* form, std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, form, value);
    out += buffer;
}

}  // namespace

std::string log_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t length = decode(text, c);
        if (length == 0) {
            append_escape(out, "\\x{%x}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (is_escaped(c)) append_escape(out, "\\u{%x}", static_cast<std::uint32_t>(c));
                else out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace vt::util
