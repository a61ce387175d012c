/*
 * Trims Unicode White_Space from both ends of UTF-8 text by stepping one code point at a time with
 * ICU's UTF-8 macros, and lower-cases ASCII letters only.
 */
#include "util/text_trim.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vt::text {

std::string_view trim(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // U8_PREV steps back over a whole sequence but never before begin, so the two scans cannot
        // cross; e.g. "\xC2\xA0x\xE3\x80\x80" trims to "x".
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace vt::text
