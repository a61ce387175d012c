#pragma once
// Reading request lines and writing replies of the bot tool server: one JSON
// text per line, newline-delimited JSON-RPC 2.0.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_strict.h"

namespace vt::mcp_server {

struct JsonRpcRequest {
    std::string jsonrpc;
    Json id;              // null when absent
    bool has_id = false;  // without one the request is a notification, answered with nothing
    std::string method;
    Json params;  // null when absent
    // Members given twice in one object, located from "params"; the parsed
    // value keeps the last.
    std::vector<DuplicateKey> duplicates;
};

// One JSON value, read by the shared reader of outside JSON (at most
// `kMaxJsonNesting` deep), with nothing but white space after it.
std::optional<NotedJson> parse_json_text(std::string_view text);

// A request as an object (other members skipped) or as the array of its
// values; nothing when the text does not read as one, or repeats one of the
// four members.
std::optional<JsonRpcRequest> read_request(std::string_view text);
// The same from a text already read.
std::optional<JsonRpcRequest> read_request(NotedJson parsed);

// A reply line: {"jsonrpc":"2.0","id":...,"result"|"error":...} and a line feed.
std::string write_response(const Json& id, const Json* result, const Json* error);

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown on.
std::string to_compact_text(const Json& value);
// Indented by two spaces per level, for texts handed to the client to read.
std::string to_pretty_text(const Json& value);

}  // namespace vt::mcp_server
