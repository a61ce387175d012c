#pragma once
// Standard Base64 (with padding), through libsodium.

#include <optional>
#include <string>
#include <string_view>

namespace vt::util {

std::string base64_encode(std::string_view bytes);

// Null when `text` is not Base64; the characters in `ignore` may stand anywhere in it.
std::optional<std::string> base64_decode(std::string_view text, const char* ignore);

}  // namespace vt::util
