#pragma once
// Unicode-aware text steps of the chat channels (trimming is util/text_trim.h,
// lower case util/unicode.h): white space is the Unicode White_Space property,
// case-insensitive search uses simple case folding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::channels::text {

// The pieces between runs of white space, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);
// Byte offset and length of the leftmost occurrence of `needle` in `haystack`,
// both compared after simple case folding. An empty needle matches at 0.
std::optional<std::pair<std::size_t, std::size_t>> find_case_insensitive(std::string_view haystack, std::string_view needle);
// At most `max_bytes` of `text`, cut back to a character boundary.
std::string_view preview(std::string_view text, std::size_t max_bytes);
// The text in double quotes, escaped as util::log_safe does and its double quotes as \".
std::string quoted(std::string_view text);
// Splits `text` into pieces of at most `max_bytes` that put together give the
// text back: a piece ends after the last line feed within the limit, else at
// the last character boundary (never between a CR and its LF).
std::vector<std::string> split_message(std::string_view text, std::size_t max_bytes);

}  // namespace vt::channels::text
