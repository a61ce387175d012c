#pragma once
// JSON text read with duplicate keys refused in the objects that are records.
// Objects below them (free-form values a peer sends) keep the last duplicate.

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace vt {

// A chain of object keys from the root; the empty path is the root object.
using JsonKeyPath = std::vector<std::string>;

// Parses `text` as one JSON value. A key that occurs twice in an object found
// at one of `record_paths` fails with "duplicate field `KEY`"; malformed text
// fails with the parser's message.
Result<Json> parse_json_refusing_duplicates(std::string_view text, const std::vector<JsonKeyPath>& record_paths);

}  // namespace vt
