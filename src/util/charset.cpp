/*
 * Decodes a body to UTF-8 text. A byte-order mark wins first, then the charset parameter found by
 * from_content_type, mapped to an ICU converter name. A missing or UTF-8 label, or a charset ICU
 * cannot open or decode with, ends in utf8::lossy.
 */
#include "util/charset.h"

#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include "util/text_trim.h"
#include "util/utf8.h"

namespace vt::charset {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Labels that browsers read as windows-1252 (a superset of Latin-1 and ASCII).
bool is_windows_1252_label(const std::string& label) {
    // Exact matches only; decode passes a label already lower-cased by from_content_type.
    static constexpr const char* kLabels[] = {
        "ansi_x3.4-1968", "ascii",      "cp1252",          "cp819", "csisolatin1", "ibm819",   "iso-8859-1",   "iso-ir-100", "iso8859-1",
        "iso88591",       "iso_8859-1", "iso_8859-1:1987", "l1",    "latin1",      "us-ascii", "windows-1252", "x-cp1252"};
    for (const char* l : kLabels) {
        if (label == l) return true;
    }
    return false;
}

// Decodes with an ICU converter; nothing when ICU knows no such charset.
std::optional<std::string> decode_with(const char* name, std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name, &status), &ucnv_close);
    if (U_FAILURE(status) || !conv) return std::nullopt;
    // Bytes the charset cannot map become the substitution character instead of stopping the
    // conversion.
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    const char* source = bytes.data();
    UChar* target = reinterpret_cast<UChar*>(units.data());
    UChar* target_begin = target;
    // A single call with flush set converts all of the input; should the room above run out, ICU
    // reports a failure and decode falls back.
    ucnv_toUnicode(conv.get(), &target, target_begin + units.size(), &source, bytes.data() + bytes.size(), nullptr, true, &status);
    if (U_FAILURE(status)) return std::nullopt;
    int32_t length = static_cast<int32_t>(target - target_begin);
    int32_t needed = 0;
    status = U_ZERO_ERROR;
    // A first pass with no buffer only measures the length; its overflow status is cleared before
    // the real pass into a string of exactly that size.
    u_strToUTF8WithSub(nullptr, 0, &needed, target_begin, length, 0xFFFD, nullptr, &status);
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), needed, &needed, target_begin, length, 0xFFFD, nullptr, &status);
    // An exact-size buffer leaves no room for a terminator, which std::string supplies itself.
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> from_content_type(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    // Walks each ';'-separated parameter and returns the first one named charset, in any case:
    // "text/html; q=1; Charset=\"UTF-8\"" gives "utf-8".
    while (semicolon != std::string_view::npos) {
        std::string_view rest = content_type.substr(semicolon + 1);
        auto next = rest.find(';');
        std::string_view param = trim(rest.substr(0, next));
        auto eq = param.find('=');
        if (eq != std::string_view::npos && text::ascii_lower(trim(param.substr(0, eq))) == "charset") {
            std::string_view value = trim(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return text::ascii_lower(trim(value));
        }
        // next counts from rest, so it is made absolute again.
        semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
    }
    return std::nullopt;
}

std::string decode(std::string_view bytes, std::optional<std::string_view> content_type) {
    // A UTF-8 mark is stripped before decoding.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8::lossy(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE") {
        // A UTF-16 mark that ICU cannot decode with falls through to the label.
        if (auto text = decode_with("UTF-16LE", bytes.substr(2))) return *text;
    }
    if (bytes.substr(0, 2) == "\xFE\xFF") {
        if (auto text = decode_with("UTF-16BE", bytes.substr(2))) return *text;
    }
    std::optional<std::string> label = content_type ? from_content_type(*content_type) : std::nullopt;
    if (!label || *label == "utf-8" || *label == "utf8" || *label == "unicode-1-1-utf-8") return utf8::lossy(bytes);
    std::string name = *label;
    // Every windows-1252 label takes one ICU name, and a UTF-16 label with no byte order is read
    // as little-endian.
    if (is_windows_1252_label(name)) name = "windows-1252";
    else if (name == "utf-16" || name == "unicode" || name == "ucs-2") name = "UTF-16LE";
    if (auto text = decode_with(name.c_str(), bytes)) return *text;
    return utf8::lossy(bytes);
}

}  // namespace vt::charset
