#pragma once
// The agent's web search on the host: the query goes to the hosted search API
// with the user's key, the answer comes back as a numbered Markdown list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/tool_result.h"
#include "commands/tools/web/web_fetch.h"
#include "util/json.h"
#include "util/result.h"

namespace vt::commands::tools {

inline constexpr std::size_t kWebOutputLimit = 50000;
inline constexpr const char* kSearchNotSetUp = "Web search is not set up yet. Add a Jina key in Settings.";

// Cuts text above 50000 bytes on a character boundary and marks the cut.
std::string truncate_web_output(std::string text);

// The request body: {"num": clamped 1..10 (5 when absent), "q": query}, compact, keys sorted.
std::string web_search_request_body(const std::string& query, std::optional<std::uint32_t> num_results);

// The one rule of both web searches, the host's and a container bot's: search
// is on when the user's key holds more than white space. The key as sent
// (trimmed at both ends), or nothing while search is off (kSearchNotSetUp).
std::optional<std::string> search_key(std::string_view api_key);

// "Search error: HTTP {} — {}" with the service's text, cut to the output limit.
std::string web_search_error_text(int status, const std::string& text);

// The numbered list of the answer's "data" (or else "results") items.
ToolResult format_web_search_results(std::string_view query, const Json& answer);

// The whole search. Rejects with "Failed to create web client: {}",
// "Search request failed: {}" or "Search response parse failed: {}".
boost::asio::awaitable<Result<ToolResult>> tool_web_search(std::string query, std::optional<std::uint32_t> num_results, std::string api_key,
                                                           WebAccess access);

}  // namespace vt::commands::tools
