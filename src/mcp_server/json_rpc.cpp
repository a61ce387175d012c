/*
 * Reads JSON-RPC request lines and writes reply lines for the MCP server side. parse_json_text
 * parses a text while noting repeated keys. read_request turns the parsed value, in array or
 * object form, into a JsonRpcRequest and keeps only the repeats below the params. write_response
 * builds one compact reply line. Both text writers replace invalid UTF-8 instead of throwing.
 */
#include "mcp_server/json_rpc.h"

namespace vt::mcp_server {

std::optional<NotedJson> parse_json_text(std::string_view text) {
    // The library skips a leading byte-order mark; a JSON text may not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto parsed = parse_json_noting_duplicates(text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

std::optional<JsonRpcRequest> read_request(std::string_view text) {
    auto parsed = parse_json_text(text);
    if (!parsed) return std::nullopt;
    return read_request(std::move(*parsed));
}

std::optional<JsonRpcRequest> read_request(NotedJson parsed) {
    Json& value = parsed.value;
    JsonRpcRequest request;
    if (value.is_array()) {
        // The array form is [jsonrpc, id, method] with an optional fourth params. jsonrpc and
        // method must be texts, and the id may be any value. For example, ["2.0", 1, "ping"] gives
        // id 1 and no params.
        if (value.size() < 3 || value.size() > 4) return std::nullopt;
        if (!value[0].is_string() || !value[2].is_string()) return std::nullopt;
        request.jsonrpc = value[0].get<std::string>();
        request.id = std::move(value[1]);
        request.has_id = true;
        request.method = value[2].get<std::string>();
        if (value.size() == 4) request.params = std::move(value[3]);
    } else if (value.is_object()) {
        // A repeated protocol member makes the line unreadable; other repeats are skipped.
        for (const auto& d : parsed.duplicates) {
            if (d.depth() == 0 && (d.key == "jsonrpc" || d.key == "id" || d.key == "method" || d.key == "params")) {
                return std::nullopt;
            }
        }
        auto jsonrpc = value.find("jsonrpc");
        auto method = value.find("method");
        if (jsonrpc == value.end() || !jsonrpc->is_string()) return std::nullopt;
        if (method == value.end() || !method->is_string()) return std::nullopt;
        request.jsonrpc = jsonrpc->get<std::string>();
        request.method = method->get<std::string>();
        // Without an "id" key, has_id stays false, so an id of null is still told apart from no id
        // at all.
        if (auto id = value.find("id"); id != value.end()) {
            request.id = std::move(*id);
            request.has_id = true;
        }
        if (auto params = value.find("params"); params != value.end()) request.params = std::move(*params);
    } else {
        return std::nullopt;
    }
    // Only repeats below "params" matter to the tools; they are located from it.
    JsonLocation params_at{value.is_array() ? JsonLocation::value_type(std::size_t{3}) : std::string("params")};
    request.duplicates = duplicates_below(parsed.duplicates, params_at);
    return request;
}

std::string to_compact_text(const Json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string to_pretty_text(const Json& value) { return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string write_response(const Json& id, const Json* result, const Json* error) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    if (result) reply["result"] = *result;
    if (error) reply["error"] = *error;
    // The trailing newline makes the reply exactly one line. result and error are each written
    // only when given, so a caller may pass either, both or neither.
    return to_compact_text(reply) + "\n";
}

}  // namespace vt::mcp_server
