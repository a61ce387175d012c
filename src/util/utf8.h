#pragma once
// UTF-8 checks and repairs shared by every place that turns bytes into text.

#include <cstddef>
#include <string>
#include <string_view>

namespace vt::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid(std::string_view bytes);

// Replaces each maximal invalid subsequence with one U+FFFD.
std::string lossy(std::string_view bytes);

// Length of the longest prefix of `text` that is at most `max_bytes` long and
// ends on a character boundary. `text` is assumed valid UTF-8.
std::size_t floor_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace vt::utf8
