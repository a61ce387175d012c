#pragma once
// Readers for the members of a record given as a JSON object. Each fails with
// the reader's description of the mismatch ("missing field `id`",
// "invalid type: integer `5`, expected a string"), which the command layer
// quotes in its argument error.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace vt::json_fields {

Error missing(std::string_view key);
Error wrong_type(const Json& value, std::string_view expected);

// The member, or nullptr when the object has none.
const Json* find(const Json& object, std::string_view key);

Result<std::string> string(const Json& object, std::string_view key);
// Absent and null are both "not given".
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key);
Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key);
// Absent gives the empty text; null and other kinds are refused.
Result<std::string> defaulted_string(const Json& object, std::string_view key);
// A member that may come under either spelling; both at once is a key given twice.
Result<const Json*> find_either(const Json& object, std::string_view key, std::string_view alias);
// Fails unless `value` is an object; `record` names the record in the message.
Result<void> expect_object(const Json& value, std::string_view record);
// A map of strings from an object value.
Result<std::map<std::string, std::string>> string_map(const Json& value);
// A list of strings from an array value.
Result<std::vector<std::string>> string_list(const Json& value);

// The same readers on a value already taken out of its record.
Result<std::string> as_string(const Json& value);
Result<std::optional<std::string>> as_optional_string(const Json& value);
Result<std::optional<bool>> as_optional_bool(const Json& value);

}  // namespace vt::json_fields
