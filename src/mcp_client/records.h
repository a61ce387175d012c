#pragma once
// The records the MCP client reads from servers and hands to the front end.
// Each is written as a compact object with its keys in declaration order; when
// read, keys may come in any order, unknown keys are ignored, and a missing
// required key or a value of the wrong kind makes the record unreadable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_strict.h"
#include "util/result.h"

namespace vt::mcp_client {

// How to start one external MCP server.
struct McpServerConfig {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::optional<std::string> install_path;
    std::map<std::string, std::string> env;

    static Result<McpServerConfig> from_json(const Json& value);
    Json to_json() const;
};

// One tool a server offers; read from `inputSchema` or `input_schema`.
struct McpToolDef {
    std::string name;
    std::string description;
    Json input_schema;  // null when the server gave none

    static Result<McpToolDef> from_json(const Json& value);
    Json to_json() const;
};

struct McpContent {
    std::string type;
    std::string text;

    static Result<McpContent> from_json(const Json& value);
    Json to_json() const;
};

// The result of one tool call; read from `isError` or `is_error`.
struct McpToolResult {
    std::vector<McpContent> content;
    bool is_error = false;

    static Result<McpToolResult> from_json(const Json& value);
    Json to_json() const;
};

struct JsonRpcRequest {
    std::uint64_t id = 0;
    std::string method;
    std::optional<Json> params;  // the key is left out when absent

    Json to_json() const;
};

struct JsonRpcError {
    std::int64_t code = 0;
    std::string message;

    static Result<JsonRpcError> from_json(const Json& value);
};

struct JsonRpcResponse {
    std::string jsonrpc;
    std::optional<std::uint64_t> id;
    std::optional<Json> result;  // none when absent or null
    std::optional<JsonRpcError> error;
    // Keys given twice inside the result, located from it, for the reader of
    // whatever record the result holds.
    std::vector<DuplicateKey> result_duplicates;
    // The result as the line wrote it, for messages about it; only when it gave a key twice.
    std::string result_text;

    static Result<JsonRpcResponse> from_json(const Json& value);
    // Reads one line of a server; duplicate keys of the response or of its
    // error object make it unreadable.
    static Result<JsonRpcResponse> from_line(std::string_view line);
    // The same for a line already read as `noted`.
    static Result<JsonRpcResponse> from_parsed(NotedJson noted, std::string_view line);
};

// Where a tool call's result holds records: the result itself and each content item.
extern const std::vector<JsonPattern> kToolResultRecords;
// Where a tool listing's result holds records: each tool definition.
extern const std::vector<JsonPattern> kToolListRecords;

// Reads a JSON array element by element; the first failing element fails all.
Result<std::vector<McpToolDef>> tool_defs_from_json(const Json& value);

}  // namespace vt::mcp_client
