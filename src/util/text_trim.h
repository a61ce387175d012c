#pragma once
// Trimming of user-given text by the Unicode White_Space property, so a
// no-break or ideographic space counts as blank as well as an ASCII one.

#include <string>
#include <string_view>

namespace vt::text {

// `text` without leading and trailing Unicode white space. Invalid UTF-8 is
// never white space, so it is kept as it is.
std::string_view trim(std::string_view text);

// True when `text` holds nothing but Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// Only A to Z change; every other byte stays.
std::string ascii_lower(std::string_view text);

}  // namespace vt::text
