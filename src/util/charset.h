#pragma once
// Turns a body into text the way browsers do: a byte-order mark decides first,
// then the charset parameter of its Content-Type, else UTF-8; bytes that do not
// decode become U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace vt::charset {

// The charset parameter of a Content-Type value, lower-cased and unquoted.
std::optional<std::string> from_content_type(std::string_view content_type);

// Decodes `bytes` into UTF-8 text. An unknown or absent charset means UTF-8.
std::string decode(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace vt::charset
