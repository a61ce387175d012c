#pragma once
// JSON text read with every key given twice noted, so that the readers of
// records can refuse them while free-form values (tool arguments, schemas,
// maps) keep the usual rule that the last value counts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace vt {

// Where a value sits in a document: object keys and array indices from the root.
using JsonLocation = std::vector<std::variant<std::string, std::size_t>>;

// A set of locations: a key stands for itself, `kEachElement` for every index
// of an array. The empty pattern is the root.
using JsonPattern = std::vector<std::optional<std::string>>;
inline const std::optional<std::string> kEachElement = std::nullopt;
// The value itself is a record; each element of an array value is a record.
inline const std::vector<JsonPattern> kRecordItself{JsonPattern{}};
inline const std::vector<JsonPattern> kEachRecord{JsonPattern{kEachElement}};

// An object that holds `key` more than once.
struct DuplicateKey {
    JsonLocation at;
    std::string key;
};

struct NotedJson {
    Json value;                            // a repeated key keeps its last value
    std::vector<DuplicateKey> duplicates;  // in the order met in the text
};

// Parses `text` as one JSON value; malformed text fails with the parser's message.
Result<NotedJson> parse_json_noting_duplicates(std::string_view text);

// The duplicates inside the value at `base`, located relative to it.
std::vector<DuplicateKey> duplicates_below(const std::vector<DuplicateKey>& duplicates, const JsonLocation& base);

// The reader's refusal ("duplicate field `KEY`") for the first duplicate that
// sits in an object at one of `records`, or nothing.
std::optional<std::string> duplicate_in_records(const std::vector<DuplicateKey>& duplicates,
                                                const std::vector<JsonPattern>& records);

}  // namespace vt
