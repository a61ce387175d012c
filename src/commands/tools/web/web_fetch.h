#pragma once
// The agent's web fetch on the host: one public page, redirects followed by
// hand so every hop passes the address check, at most 512 KiB of body. A
// redirect to another host ends the fetch: the user agreed to the first host
// only, so the page asks about the new one before fetching on from there.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/tools/web/web_address.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/name_resolver.h"
#include "util/result.h"
#include "util/url.h"
#include "util/web_headers.h"

namespace vt::commands::tools {

inline constexpr std::size_t kWebBodyCap = 524288;
inline constexpr int kWebMaxRequests = 6;
inline constexpr const char* kDefaultSearchEndpoint = "https://s.jina.ai/";

// How the web tools reach the network. The defaults are the real ones; tests
// swap in a resolver, loopback routes and a local search endpoint.
struct WebAccess {
    NameResolver resolver = system_resolver();
    std::map<std::string, std::string> connect_to;
    std::chrono::milliseconds timeout{15000};
    std::string search_endpoint = kDefaultSearchEndpoint;
};

// The reply of a web fetch; keys in this order.
struct WebFetchResult {
    bool success = false;
    std::string url;
    std::string content;
    std::optional<std::string> content_type;
    std::string format = "text";
    bool truncated = false;
    // Where a redirect to another host leads (public, checked); written only when set.
    std::optional<std::string> redirect;

    static WebFetchResult failure(std::string url, std::string content, std::optional<std::string> content_type = std::nullopt) {
        return WebFetchResult{false, std::move(url), std::move(content), std::move(content_type), "text", false, std::nullopt};
    }
    Json to_json() const;
};

// A client that follows no redirect, gives up after the total time-out and
// names itself with the tools' user agent. Error: "Failed to create web client: {}".
Result<http::Client> build_web_client(const WebAccess& access);

// A header value as the tools accept it: only tab and visible ASCII or space.
std::optional<std::string> visible_header_value(const std::optional<std::string>& value);

struct FinalResponse {
    http::Response response;
    Url url;
    // Set when `response` redirects to another host, which was not requested.
    std::optional<PublicUrl> elsewhere;
};

// Requests `start` and follows redirects within its host, checking each target
// first; at most six requests. A redirect to another host is checked and
// handed back, not followed. The error is the sentence for the model.
boost::asio::awaitable<Result<FinalResponse>> fetch_public_response(http::Client client, PublicUrl start, NameResolver resolver);

struct LimitedBody {
    std::string bytes;
    bool truncated = false;
};

// Reads at most `cap` bytes of the body, chunk by chunk. Error:
// "Failed to read response body: {}".
boost::asio::awaitable<Result<LimitedBody>> read_limited_body(http::Response response, std::size_t cap);

bool is_supported_web_content_type(std::optional<std::string_view> content_type);
bool is_html_content_type(std::optional<std::string_view> content_type);

// The whole fetch. Fails only when the client cannot be built.
boost::asio::awaitable<Result<WebFetchResult>> tool_web_fetch(std::string url, WebAccess access);

}  // namespace vt::commands::tools
