#pragma once
// Unicode-aware text operations on UTF-8 (ICU underneath).

#include <string>
#include <string_view>

namespace vt::unicode {

// Full Unicode lower case, so that e.g. U+212A KELVIN SIGN becomes "k" and
// U+0130 becomes "i" with a combining dot. Invalid bytes become U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace vt::unicode
