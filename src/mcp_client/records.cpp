/*
 * Reads and writes the MCP client's records as JSON. Each from_json checks that the value is an
 * object, then reads its fields one at a time through the json_fields helpers, and VT_TRY returns
 * the first failure. Each to_json builds an object key by key. A server's line goes through
 * from_line, which parses it while noting duplicate keys, and then through from_parsed. That step
 * fails the line on a repeat in the response or its error object, reads the response, and keeps
 * the repeats found below "result" for whoever reads the records that result holds.
 */
#include "mcp_client/records.h"

#include <limits>

#include "util/json_fields.h"

namespace vt::mcp_client {

using namespace json_fields;

// Fields are read in order and the first failing one is the error returned. "args" is required
// even when its list would be empty, while "env" may be left out, which leaves the map empty.
Result<McpServerConfig> McpServerConfig::from_json(const Json& value) {
    VT_TRY_VOID(expect_object(value, "McpServerConfig"));
    McpServerConfig c;
    VT_TRY(c.id, json_fields::string(value, "id"));
    VT_TRY(c.name, json_fields::string(value, "name"));
    VT_TRY(c.command, json_fields::string(value, "command"));
    // string_list takes a value, not a key, so a missing "args" has to be reported here by name.
    const Json* args = find(value, "args");
    if (!args) return missing("args");
    VT_TRY(c.args, string_list(*args));
    VT_TRY(c.cwd, optional_string(value, "cwd"));
    VT_TRY(c.install_path, optional_string(value, "install_path"));
    if (const Json* env = find(value, "env")) {
        VT_TRY(c.env, string_map(*env));
    }
    return c;
}

// Both optional fields are always written, through optional_json, so the object keeps the same
// keys whether or not they are set.
Json McpServerConfig::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["command"] = command;
    j["args"] = args;
    j["cwd"] = optional_json(cwd);
    j["install_path"] = optional_json(install_path);
    // Built from the map's range in one step: the keys are unique, so no per-key search.
    j["env"] = Json(env);
    return j;
}

Result<McpToolDef> McpToolDef::from_json(const Json& value) {
    VT_TRY_VOID(expect_object(value, "McpToolDef"));
    McpToolDef t;
    VT_TRY(t.name, json_fields::string(value, "name"));
    VT_TRY(t.description, defaulted_string(value, "description"));
    // Either spelling is accepted, and a failure from find_either fails the whole record. With
    // neither key present, the schema is stored as null.
    VT_TRY(const Json* schema, find_either(value, "input_schema", "inputSchema"));
    t.input_schema = schema ? *schema : Json(nullptr);
    return t;
}

Json McpToolDef::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["description"] = description;
    j["input_schema"] = input_schema;
    return j;
}

Result<McpContent> McpContent::from_json(const Json& value) {
    VT_TRY_VOID(expect_object(value, "McpContent"));
    McpContent c;
    VT_TRY(c.type, json_fields::string(value, "type"));
    VT_TRY(c.text, defaulted_string(value, "text"));
    return c;
}

Json McpContent::to_json() const {
    Json j = Json::object();
    j["type"] = type;
    j["text"] = text;
    return j;
}

Result<McpToolResult> McpToolResult::from_json(const Json& value) {
    VT_TRY_VOID(expect_object(value, "McpToolResult"));
    McpToolResult r;
    const Json* content = find(value, "content");
    // The flag is looked up before "content" is checked, so an error from find_either is reported
    // ahead of a missing "content". Without any flag, is_error stays false.
    VT_TRY(const Json* flag, find_either(value, "is_error", "isError"));
    if (!content) return missing("content");
    if (!content->is_array()) return wrong_type(*content, "a sequence");
    // Items are read in order, and the first item that cannot be read fails the whole result
    // rather than being skipped.
    for (const auto& item : *content) {
        VT_TRY(auto c, McpContent::from_json(item));
        r.content.push_back(std::move(c));
    }
    if (flag) {
        if (!flag->is_boolean()) return wrong_type(*flag, "a boolean");
        r.is_error = flag->get<bool>();
    }
    return r;
}

Json McpToolResult::to_json() const {
    Json items = Json::array();
    for (const auto& c : content) items.push_back(c.to_json());
    Json j = Json::object();
    j["content"] = std::move(items);
    j["is_error"] = is_error;
    return j;
}

Json JsonRpcRequest::to_json() const {
    Json j = Json::object();
    j["jsonrpc"] = "2.0";
    j["id"] = id;
    j["method"] = method;
    if (params) j["params"] = *params;
    return j;
}

Result<JsonRpcError> JsonRpcError::from_json(const Json& value) {
    VT_TRY_VOID(expect_object(value, "JsonRpcError"));
    JsonRpcError e;
    const Json* code = find(value, "code");
    if (!code) return missing("code");
    // An unsigned value above the largest i64 is rejected instead of wrapped. For example,
    // 9223372036854775808 fails as "i64" while -32601 reads as is. Fractions and non-numbers fail
    // too.
    if (code->is_number_unsigned()) {
        auto v = code->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return wrong_type(*code, "i64");
        e.code = static_cast<std::int64_t>(v);
    } else if (code->is_number_integer()) {
        e.code = code->get<std::int64_t>();
    } else {
        return wrong_type(*code, "i64");
    }
    VT_TRY(e.message, json_fields::string(value, "message"));
    return e;
}

Result<JsonRpcResponse> JsonRpcResponse::from_json(const Json& value) {
    VT_TRY_VOID(expect_object(value, "JsonRpcResponse"));
    JsonRpcResponse r;
    VT_TRY(r.jsonrpc, json_fields::string(value, "jsonrpc"));
    // A null id counts as a missing one and leaves r.id empty. An id of 7 reads as 7, while -1 or
    // "7" fails the response.
    if (const Json* id = find(value, "id"); id && !id->is_null()) {
        // Only a non-negative integer is an id; text, fractions and negatives are not.
        if (id->is_number_unsigned()) r.id = id->get<std::uint64_t>();
        else if (id->is_number_integer() && id->get<std::int64_t>() >= 0) r.id = static_cast<std::uint64_t>(id->get<std::int64_t>());
        else return wrong_type(*id, "u64");
    }
    // A null result is dropped, so "result": null and a missing result look the same to callers.
    if (const Json* result = find(value, "result"); result && !result->is_null()) r.result = *result;
    // A null error is ignored. A non-null error must be an object with an integer code and a text
    // message, or the response cannot be read.
    if (const Json* error = find(value, "error"); error && !error->is_null()) {
        VT_TRY(auto e, JsonRpcError::from_json(*error));
        r.error = std::move(e);
    }
    return r;
}

const std::vector<JsonPattern> kToolResultRecords{{}, {"content", kEachElement}};
const std::vector<JsonPattern> kToolListRecords{{"tools", kEachElement}};

Result<JsonRpcResponse> JsonRpcResponse::from_line(std::string_view line) {
    VT_TRY(auto noted, parse_json_noting_duplicates(line));
    return from_parsed(std::move(noted), line);
}

Result<JsonRpcResponse> JsonRpcResponse::from_parsed(NotedJson noted, std::string_view line) {
    // A repeated key in the response object or in its error object fails the line. Repeats inside
    // the result do not fail here; they are collected below instead.
    if (auto duplicate = duplicate_in_records(noted.duplicates, {{}, {"error"}})) return fail(*duplicate);
    VT_TRY(auto response, from_json(noted.value));
    if (response.result) {
        // The repeats are located relative to the result, so the reader of the result's records
        // can match them against its own patterns.
        response.result_duplicates = duplicates_below(noted.duplicates, {std::string("result")});
        // Only a result that gave a key twice is ever shown as written; a large one is not copied.
        if (!response.result_duplicates.empty()) {
            // member_text may find nothing, and then result_text stays empty even though repeats
            // were found.
            if (auto written = member_text(line, "result")) response.result_text = std::string(*written);
        }
    }
    return response;
}

// An empty array gives an empty list; anything other than an array fails.
Result<std::vector<McpToolDef>> tool_defs_from_json(const Json& value) {
    if (!value.is_array()) return wrong_type(value, "a sequence");
    std::vector<McpToolDef> out;
    for (const auto& item : value) {
        VT_TRY(auto t, McpToolDef::from_json(item));
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace vt::mcp_client
