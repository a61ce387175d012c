// The bot tool server's request lines: what reads agrees with the JSON
// library's own reading (an escape of half a surrogate pair read as U+FFFD,
// text with a NUL byte refused), nesting past the limit is refused, every key
// given twice is reported where it is, and replies read back as what was sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json_reference.h"
#include "mcp_server/json_rpc.h"

namespace rpc = vt::mcp_server;
using vt::fuzz::shown;

namespace {

std::string pointer(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& token : path) {
        out += '/';
        for (char c : token) {
            if (c == '~') out += "~0";
            else if (c == '/') out += "~1";
            else out += c;
        }
    }
    return out;
}

// The pointer of each repeat the reader noted.
std::vector<std::string> pointers(const std::vector<vt::DuplicateKey>& duplicates) {
    std::vector<std::string> out;
    for (const auto& d : duplicates) {
        std::vector<std::string> path;
        for (const auto& step : d.at()) {
            if (const auto* key = std::get_if<std::string>(&step)) path.push_back(*key);
            else path.push_back(std::to_string(std::get<std::size_t>(step)));
        }
        path.push_back(d.key);
        out.push_back(pointer(path));
    }
    return out;
}

bool is_protocol_member(const std::vector<std::string>& path) {
    return path.size() == 1 && (path[0] == "jsonrpc" || path[0] == "id" || path[0] == "method" || path[0] == "params");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string where = shown(text.substr(0, 200));

    auto parsed = rpc::parse_json_text(text);
    auto request = rpc::read_request(text);
    auto reference = vt::fuzz::reference_parse(text);
    auto repeats = vt::fuzz::reference_duplicates(text);
    // Only text the library refuses is mended (past a NUL byte it reads nothing).
    if (text.find('\0') == std::string_view::npos && vt::fuzz::mend_lone_surrogates(text) != text) {
        FUZZ_CHECK(nlohmann::json::parse(text.begin(), text.end(), nullptr, false).is_discarded(), where);
    }

    // A JSON text may not start with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) {
        FUZZ_CHECK(!parsed && !request, where);
        return 0;
    }
    if (!reference) {
        FUZZ_CHECK(!parsed && !request, where);
        return 0;
    }
    FUZZ_CHECK(repeats.has_value(), where);
    if (vt::fuzz::nesting(*reference) > static_cast<int>(vt::kMaxJsonNesting)) {
        FUZZ_CHECK(!parsed && !request, where);
        return 0;
    }
    FUZZ_CHECK(parsed.has_value(), where);
    FUZZ_CHECK(nlohmann::json(parsed->value) == *reference, where);
    std::vector<std::string> expected_pointers;
    for (const auto& path : *repeats) expected_pointers.push_back(pointer(path));
    FUZZ_CHECK(pointers(parsed->duplicates) == expected_pointers, where);

    // The compact text reads back as the same value, with no repeats.
    const std::string compact = rpc::to_compact_text(parsed->value);
    auto again = rpc::parse_json_text(compact);
    FUZZ_CHECK(again && again->duplicates.empty() && rpc::to_compact_text(again->value) == compact, where + " -> " + shown(compact));

    // The request, as the JSON-RPC shapes define it.
    const auto& value = *reference;
    bool readable = false;
    std::string prefix;
    if (value.is_array()) {
        readable = value.size() >= 3 && value.size() <= 4 && value[0].is_string() && value[2].is_string();
        prefix = "/3";
    } else if (value.is_object()) {
        readable = value.contains("jsonrpc") && value["jsonrpc"].is_string() && value.contains("method") && value["method"].is_string();
        for (const auto& path : *repeats) readable = readable && !is_protocol_member(path);
        prefix = "/params";
    }
    FUZZ_CHECK(request.has_value() == readable, where);
    if (!request) return 0;
    auto member = [&](const char* key, std::size_t index) {
        if (value.is_array()) return index < value.size() ? value[index] : nlohmann::json();
        return value.contains(key) ? value[key] : nlohmann::json();
    };
    FUZZ_CHECK(request->jsonrpc == member("jsonrpc", 0).get<std::string>(), where);
    FUZZ_CHECK(request->method == member("method", 2).get<std::string>(), where);
    FUZZ_CHECK(nlohmann::json(request->id) == member("id", 1), where);
    FUZZ_CHECK(nlohmann::json(request->params) == member("params", 3), where);
    std::vector<std::string> below_params;
    for (const auto& p : expected_pointers) {
        if (p.rfind(prefix + "/", 0) == 0) below_params.push_back(p.substr(prefix.size()));
    }
    FUZZ_CHECK(pointers(request->duplicates) == below_params, where);

    // A reply carries the request's id and the result unchanged.
    const std::string reply = rpc::write_response(request->id, &request->params, nullptr);
    FUZZ_CHECK(!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1, shown(reply));
    auto read_back = rpc::parse_json_text(std::string_view(reply).substr(0, reply.size() - 1));
    FUZZ_CHECK(read_back && read_back->value.is_object() && read_back->value["jsonrpc"] == "2.0", shown(reply));
    FUZZ_CHECK(rpc::to_compact_text(read_back->value["id"]) == rpc::to_compact_text(request->id), shown(reply));
    FUZZ_CHECK(rpc::to_compact_text(read_back->value["result"]) == rpc::to_compact_text(request->params), shown(reply));
    return 0;
}
