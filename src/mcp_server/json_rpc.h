#pragma once
// Reading request lines and writing replies of the bot tool server: one JSON
// text per line, newline-delimited JSON-RPC 2.0.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace vt::mcp_server {

// Nesting of arrays and objects a request may have, the request itself counting as one.
inline constexpr int kMaxNesting = 127;

struct JsonRpcRequest {
    std::string jsonrpc;
    Json id;  // null when absent
    std::string method;
    Json params;  // null when absent
    // JSON pointers, relative to "params", of members given twice in one
    // object (e.g. "/arguments/groups/0/id"); the parsed value keeps the last.
    std::vector<std::string> duplicate_keys_at;
};

// One JSON value, at most `kMaxNesting` deep, with nothing but white space
// after it. Each member given twice is reported by its JSON pointer.
struct ParsedJson {
    Json value;
    std::vector<std::string> duplicate_keys_at;
};
std::optional<ParsedJson> parse_json_text(std::string_view text);

// A request as an object (other members skipped) or as the array of its
// values; nothing when the text does not read as one, or repeats one of the
// four members.
std::optional<JsonRpcRequest> read_request(std::string_view text);

// A reply line: {"jsonrpc":"2.0","id":...,"result"|"error":...} and a line feed.
std::string write_response(const Json& id, const Json* result, const Json* error);

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown on.
std::string to_compact_text(const Json& value);
// Indented by two spaces per level, for texts handed to the client to read.
std::string to_pretty_text(const Json& value);

}  // namespace vt::mcp_server
