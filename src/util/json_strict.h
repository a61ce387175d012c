#pragma once
// The one reader of JSON text from outside the process (the page, the
// development bridge, MCP servers, the bot tool server's clients, chat
// services, web answers, update manifests). It refuses nesting deeper than
// `kMaxJsonNesting`, so no later copy, comparison or dump of the value can
// recurse without bound, and it reads in time linear in the text: objects are
// built by appending, with one hash table per object to find a key given twice.
// Every key given twice is noted, so that the readers of records can refuse
// them while free-form values (tool arguments, schemas, maps) keep the usual
// rule that the last value counts.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace vt {

// Arrays and objects a text from outside may nest, the outermost value counting as one.
inline constexpr std::size_t kMaxJsonNesting = 127;

// Where a value sits in a document: object keys and array indices from the root.
using JsonLocation = std::vector<std::variant<std::string, std::size_t>>;

// A set of locations: a key stands for itself, `kEachElement` for every index
// of an array. The empty pattern is the root.
using JsonPattern = std::vector<std::optional<std::string>>;
inline const std::optional<std::string> kEachElement = std::nullopt;
// The value itself is a record; each element of an array value is a record.
inline const std::vector<JsonPattern> kRecordItself{JsonPattern{}};
inline const std::vector<JsonPattern> kEachRecord{JsonPattern{kEachElement}};

// One step of a location, linked to the step before it. Duplicates in one
// container share its steps, so noting many of them below long keys costs no
// more than the text that holds them.
struct JsonStep {
    std::shared_ptr<const JsonStep> parent;  // null for the first step
    std::variant<std::string, std::size_t> step;
    std::size_t depth;  // steps from the root to here, this one included
};

// An object that holds `key` more than once.
struct DuplicateKey {
    std::shared_ptr<const JsonStep> in;  // the object's location; null for the root
    std::size_t from = 0;                // leading steps that lie above the base the location is relative to
    std::string key;

    // Steps from the base to the object.
    std::size_t depth() const { return (in ? in->depth : 0) - from; }
    JsonLocation at() const;
};

struct NotedJson {
    Json value;                            // a repeated key keeps its last value, in its first place
    std::vector<DuplicateKey> duplicates;  // in the order met in the text
};

// Reads `text` as one JSON value with nothing but white space after it.
// Malformed text fails with the parser's message; nesting deeper than
// `kMaxJsonNesting` fails with "JSON nested deeper than 127 levels".
Result<NotedJson> parse_json_noting_duplicates(std::string_view text);
Result<Json> read_json(std::string_view text);
// The text of the member `key` of the object that `text` (readable JSON) is,
// exactly as written there: what a reader shows of a value it refused, with a
// key given twice still twice. Nothing when the text is no object or has no
// such member.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);
// The same for callers that handle an unreadable text in a `catch`: throws
// `JsonReadError` with the message above.
struct JsonReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
Json read_json_or_throw(std::string_view text);

// The duplicates inside the value at `base`, located relative to it.
std::vector<DuplicateKey> duplicates_below(const std::vector<DuplicateKey>& duplicates, const JsonLocation& base);

// The reader's refusal ("duplicate field `KEY`") for the first duplicate that
// sits in an object at one of `records`, or nothing.
std::optional<std::string> duplicate_in_records(const std::vector<DuplicateKey>& duplicates, const std::vector<JsonPattern>& records);

}  // namespace vt
