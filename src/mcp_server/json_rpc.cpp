#include "mcp_server/json_rpc.h"

namespace vt::mcp_server {

namespace {

// Escapes a key for use inside a JSON pointer.
std::string pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// Builds the value like the library's own reader, but notes repeated keys and
// refuses nesting beyond the limit instead of recursing without bound.
class Builder : public nlohmann::json_sax<Json> {
public:
    explicit Builder(Json& root) : root_(root) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Json& object = *stack_.back().value;
        if (object.contains(k)) duplicates.push_back(stack_.back().pointer + "/" + pointer_token(k));
        stack_.back().key = k;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    std::vector<std::string> duplicates;

private:
    struct Frame {
        Json* value;
        std::string pointer;
        std::string key;
    };

    // Where the next value goes, and the pointer it will have.
    std::pair<Json*, std::string> slot() {
        if (stack_.empty()) return {&root_, ""};
        Frame& top = stack_.back();
        if (top.value->is_object()) {
            return {&(*top.value)[top.key], top.pointer + "/" + pointer_token(top.key)};
        }
        std::string pointer = top.pointer + "/" + std::to_string(top.value->size());
        top.value->push_back(Json());
        return {&top.value->back(), std::move(pointer)};
    }

    bool put(Json value) {
        *slot().first = std::move(value);
        return true;
    }

    bool open(Json empty) {
        if (static_cast<int>(stack_.size()) >= kMaxNesting) return false;
        auto [target, pointer] = slot();
        *target = std::move(empty);
        stack_.push_back(Frame{target, std::move(pointer), {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Frame> stack_;
};

}  // namespace

std::optional<ParsedJson> parse_json_text(std::string_view text) {
    // The library skips a leading byte-order mark; a JSON text may not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    ParsedJson parsed;
    Builder builder(parsed.value);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    parsed.duplicate_keys_at = std::move(builder.duplicates);
    return parsed;
}

std::optional<JsonRpcRequest> read_request(std::string_view text) {
    auto parsed = parse_json_text(text);
    if (!parsed) return std::nullopt;
    Json& value = parsed->value;
    JsonRpcRequest request;
    if (value.is_array()) {
        if (value.size() < 3 || value.size() > 4) return std::nullopt;
        if (!value[0].is_string() || !value[2].is_string()) return std::nullopt;
        request.jsonrpc = value[0].get<std::string>();
        request.id = value[1];
        request.method = value[2].get<std::string>();
        if (value.size() == 4) request.params = value[3];
    } else if (value.is_object()) {
        // A repeated protocol member makes the line unreadable; other repeats are skipped.
        for (const auto& pointer : parsed->duplicate_keys_at) {
            if (pointer == "/jsonrpc" || pointer == "/id" || pointer == "/method" || pointer == "/params") {
                return std::nullopt;
            }
        }
        auto jsonrpc = value.find("jsonrpc");
        auto method = value.find("method");
        if (jsonrpc == value.end() || !jsonrpc->is_string()) return std::nullopt;
        if (method == value.end() || !method->is_string()) return std::nullopt;
        request.jsonrpc = jsonrpc->get<std::string>();
        request.method = method->get<std::string>();
        if (auto id = value.find("id"); id != value.end()) request.id = *id;
        if (auto params = value.find("params"); params != value.end()) request.params = *params;
    } else {
        return std::nullopt;
    }
    for (auto& pointer : parsed->duplicate_keys_at) {
        // Only repeats below "params" matter to the tools; the pointers are kept relative to it.
        std::string_view prefix = value.is_array() ? "/3/" : "/params/";
        if (pointer.rfind(prefix, 0) == 0) request.duplicate_keys_at.push_back(pointer.substr(prefix.size() - 1));
    }
    return request;
}

std::string to_compact_text(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pretty_text(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_response(const Json& id, const Json* result, const Json* error) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    if (result) reply["result"] = *result;
    if (error) reply["error"] = *error;
    return to_compact_text(reply) + "\n";
}

}  // namespace vt::mcp_server
