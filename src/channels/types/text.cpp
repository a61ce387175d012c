/*
 * Implements the channel text steps with ICU. Text is first decoded into code points that remember
 * their byte span, so white-space splitting and case-folded search work on characters yet return
 * byte offsets into the original text. Ill-formed UTF-8 decodes to negative values, which count as
 * neither space nor a match. Previewing and message splitting cut bytes at character boundaries
 * instead, and splitting prefers line ends.
 */
#include "channels/types/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/log_safe.h"
#include "util/utf8.h"

namespace vt::channels::text {

namespace {

struct CodePoint {
    UChar32 value;
    std::size_t begin;
    std::size_t end;
};

// U8_NEXT moves i past one character, or past the ill-formed bytes, and yields a negative value
// for the latter, so the spans lie end to end and cover the whole text.
std::vector<CodePoint> decode(std::string_view text) {
    std::vector<CodePoint> out;
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        int32_t begin = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        out.push_back({c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i)});
    }
    return out;
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

// Example: "  a  bc " yields "a" and "bc"; start holds the byte where the current piece began.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::optional<std::size_t> start;
    for (const auto& p : decode(text)) {
        if (is_space(p.value)) {
            if (start) pieces.push_back(text.substr(*start, p.begin - *start));
            start.reset();
        } else if (!start) {
            start = p.begin;
        }
    }
    if (start) pieces.push_back(text.substr(*start));
    return pieces;
}

std::optional<std::pair<std::size_t, std::size_t>> find_case_insensitive(std::string_view haystack, std::string_view needle) {
    auto hay = decode(haystack);
    auto pattern = decode(needle);
    if (pattern.empty()) return std::make_pair(std::size_t{0}, std::size_t{0});
    for (auto& p : hay) p.value = p.value < 0 ? p.value : u_foldCase(p.value, U_FOLD_CASE_DEFAULT);
    for (auto& p : pattern) p.value = p.value < 0 ? p.value : u_foldCase(p.value, U_FOLD_CASE_DEFAULT);
    if (pattern.size() > hay.size()) return std::nullopt;
    for (std::size_t i = 0; i + pattern.size() <= hay.size(); ++i) {
        bool match = true;
        for (std::size_t j = 0; j < pattern.size(); ++j) {
            // A negative (ill-formed) value never matches, even against the same bytes in the
            // needle.
            if (hay[i + j].value != pattern[j].value || hay[i + j].value < 0) {
                match = false;
                break;
            }
        }
        // Example: haystack "Héllo HEY", needle "hey": the match starts at code point 6, which is
        // byte 7 because é takes two bytes, giving (7, 3).
        if (match) return std::make_pair(hay[i].begin, hay[i + pattern.size() - 1].end - hay[i].begin);
    }
    return std::nullopt;
}

std::string_view preview(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    return text.substr(0, utf8::floor_char_boundary(text, max_bytes));
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : util::log_safe(text)) {
        if (c == '"') out += "\\\"";
        else out.push_back(c);
    }
    out += "\"";
    return out;
}

std::vector<std::string> split_message(std::string_view text, std::size_t max_bytes) {
    std::vector<std::string> pieces;
    std::string_view rest = text;
    while (rest.size() > max_bytes) {
        // Example: "ab\ncd" with limit 4: the window is 4 bytes and its last line feed is at 2, so
        // the piece is "ab\n" and "cd" follows as the last piece.
        std::size_t window = utf8::floor_char_boundary(rest, max_bytes);
        std::size_t cut = window;
        // The line feed stays at the end of its piece; one at the very start would make a piece of its own.
        auto line_feed = rest.substr(0, window).rfind('\n');
        if (line_feed != std::string_view::npos && line_feed > 0) {
            cut = line_feed + 1;
        } else if (cut > 1 && rest[cut - 1] == '\r' && rest[cut] == '\n') {
            // A CR LF pair is not parted.
            --cut;
        }
        // A limit smaller than one character still moves on by a whole character.
        if (cut == 0) {
            // Skips the UTF-8 continuation bytes (10xxxxxx), so the piece ends at the next
            // character's start.
            cut = 1;
            while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
        }
        pieces.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
    }
    // An empty text still gives one empty piece.
    if (!rest.empty() || pieces.empty()) pieces.emplace_back(rest);
    return pieces;
}

}  // namespace vt::channels::text
