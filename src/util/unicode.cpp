#include "util/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vt::unicode {

std::string to_lower(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {
        // Most paths are plain ASCII; spare them the round trip through UTF-16.
        out.reserve(text.size());
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale: no language-specific rules, the same result everywhere.
    s.toLower(icu::Locale::getRoot());
    s.toUTF8String(out);
    return out;
}

}  // namespace vt::unicode
