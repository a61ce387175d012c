/*
 * Sends the host web search. The trimmed key goes in a bearer header, and the query plus a clamped
 * result count form a JSON body. A successful JSON answer is turned into a numbered list of title,
 * URL and snippet. Long output is cut to kWebOutputLimit with a marker, and the container search
 * reuses these helpers.
 */
#include "commands/tools/web/web_search.h"

#include <algorithm>

#include "util/json_strict.h"
#include "util/charset.h"
#include "util/text_trim.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

// Non-object items and members that are missing or not strings give an empty string.
std::string string_member(const Json& item, const char* key) {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string truncate_web_output(std::string text) {
    if (text.size() <= kWebOutputLimit) return text;
    // The cut lands at or below the limit on a character boundary, and the marker comes after it,
    // so the result can exceed the limit by the marker's length.
    text.resize(utf8::floor_char_boundary(text, kWebOutputLimit));
    text += "\n\n[output truncated]";
    return text;
}

std::string web_search_request_body(const std::string& query, std::optional<std::uint32_t> num_results) {
    // No count gives 5, 0 becomes 1, and 50 becomes 10.
    const std::uint32_t num = std::clamp<std::uint32_t>(num_results.value_or(5), 1, 10);
    SortedJson body;
    body["num"] = num;
    body["q"] = query;
    // The replace handler turns invalid UTF-8 in the query into replacement characters instead of
    // throwing.
    return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

std::optional<std::string> search_key(std::string_view api_key) {
    const std::string_view key = text::trim(api_key);
    if (key.empty()) return std::nullopt;
    return std::string(key);
}

std::string web_search_error_text(int status, const std::string& text) {
    return truncate_web_output("Search error: HTTP " + std::to_string(status) + " \xE2\x80\x94 " + text);
}

ToolResult format_web_search_results(std::string_view query, const Json& answer) {
    const Json* items = nullptr;
    if (answer.is_object()) {
        // "data" wins whenever it is present; if it is not an array, the reply counts as empty
        // even when "results" holds items.
        if (auto data = answer.find("data"); data != answer.end()) items = &*data;
        else if (auto results = answer.find("results"); results != answer.end()) items = &*results;
    }
    if (!items || !items->is_array() || items->empty()) {
        return ToolResult::ok("No results found for: " + std::string(query));
    }
    std::string out;
    std::size_t number = 0;
    for (const Json& item : *items) {
        if (number) out += "\n\n";
        ++number;
        std::string title = "Untitled";
        if (item.is_object()) {
            if (auto t = item.find("title"); t != item.end() && t->is_string()) title = t->get<std::string>();
        }
        std::string snippet = string_member(item, "description");
        // A string description is used even when it is empty; content is used only when
        // description is missing or not a string.
        if (!(item.is_object() && item.contains("description") && item["description"].is_string())) {
            snippet = string_member(item, "content");
        }
        // Each entry reads "1. **Title**", followed by the URL and the snippet on indented lines,
        // with a blank line between entries.
        out += std::to_string(number) + ". **" + title + "**\n   " + string_member(item, "url") + "\n   " + snippet;
    }
    return ToolResult::ok(truncate_web_output(std::move(out)));
}

boost::asio::awaitable<Result<ToolResult>> tool_web_search(std::string query, std::optional<std::uint32_t> num_results, std::string api_key,
                                                           WebAccess access) {
    const auto key = search_key(api_key);
    if (!key) co_return ToolResult::failure(kSearchNotSetUp);
    VT_CO_TRY(auto client, build_web_client(access));

    http::Request request;
    request.method = "POST";
    request.url = access.search_endpoint;
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer " + *key}};
    request.body = web_search_request_body(query, num_results);
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return fail("Search request failed: " + sent.error());
    http::Response response = std::move(sent).value();

    if (response.status() < 200 || response.status() > 299) {
        auto body = co_await response.read_all();
        auto content_type = response.head().header("content-type");
        std::string text;
        // If reading the body fails, the text stays empty; otherwise charset::decode receives the
        // reply's content type, if one was sent.
        if (body) text = charset::decode(*body, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
        co_return ToolResult::failure(web_search_error_text(response.status(), text));
    }
    auto body = co_await response.read_all();
    if (!body) co_return fail("Search response parse failed: " + body.error());
    auto answer = read_json(*body);
    if (!answer) co_return fail("Search response parse failed: " + answer.error());
    co_return format_web_search_results(query, *answer);
}

}  // namespace vt::commands::tools
