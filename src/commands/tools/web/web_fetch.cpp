/*
 * Carries out a host web fetch in a fixed order. The URL is checked, an HTTP client that never
 * follows redirects is built, and fetch_public_response walks same-host redirects while rechecking
 * and pinning each hop. read_limited_body then takes at most kWebBodyCap bytes of an accepted
 * response. Status and content type are judged before any body is read. A redirect to another host
 * stops the fetch with a failure that carries the checked target in redirect.
 */
#include "commands/tools/web/web_fetch.h"

#include "util/text_trim.h"
#include "util/utf8.h"

namespace vt::commands::tools {

Json WebFetchResult::to_json() const {
    Json j;
    j["success"] = success;
    j["url"] = url;
    j["content"] = content;
    j["content_type"] = optional_json(content_type);
    j["format"] = format;
    j["truncated"] = truncated;
    if (redirect) j["redirect"] = *redirect;
    return j;
}

Result<http::Client> build_web_client(const WebAccess& access) {
    http::ClientOptions options;
    options.user_agent = kWebUserAgent;
    // With redirects off, each 3xx comes back to fetch_public_response, so its target can be
    // checked before anything is sent there.
    options.follow_redirects = false;
    options.timeout = access.timeout;
    options.connect_to = access.connect_to;
    // A proxy would resolve the checked name anew, perhaps to a private address: the agent's requests go direct.
    options.use_environment_proxy = false;
    auto client = http::Client::create(std::move(options));
    if (!client) return fail("Failed to create web client: " + client.error());
    return std::move(client).value();
}

std::optional<std::string> visible_header_value(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    for (unsigned char c : *value) {
        // Tab, space and visible ASCII pass. Any other control byte, DEL, or byte above 0x7E
        // rejects the whole value, so a Location with raw non-ASCII bytes counts as missing.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return value;
}

boost::asio::awaitable<Result<FinalResponse>> fetch_public_response(http::Client client, PublicUrl start, NameResolver resolver) {
    // Only start.url is kept; its earlier addresses are dropped because every hop is resolved anew
    // below.
    Url current = std::move(start.url);
    for (int hop = 0; hop < kWebMaxRequests; ++hop) {
        // Every hop is checked again right before it is requested; its fresh
        // answer is what the connection is pinned to.
        VT_CO_TRY(auto checked, co_await validate_public_web_url(current.str(), resolver));
        current = checked.url;
        http::Request request;
        request.url = current.str();
        request.headers.push_back({"Accept", kWebAccept});
        request.pins = checked.pins();
        auto sent = co_await client.send(std::move(request));
        if (!sent) co_return fail("Failed to fetch " + current.str() + ": " + sent.error());
        http::Response response = std::move(sent).value();
        // Any status outside 3xx, error codes included, ends the walk here, and tool_web_fetch
        // judges it.
        if (response.status() < 300 || response.status() > 399) {
            // Named first: GCC 12 (docs/ARCHITECTURE.md).
            FinalResponse final_response{std::move(response), std::move(current), std::nullopt};
            co_return std::move(final_response);
        }
        auto location = visible_header_value(response.head().header("location"));
        if (!location) co_return fail("Redirect from " + current.str() + " did not include a location");
        auto next = Url::parse(*location, &current);
        if (!next) co_return fail("Invalid redirect from " + current.str() + ": " + next.error());
        // Only the host is compared, so a redirect that keeps the host, such as one from http to
        // https, is followed.
        if (next->host() != current.host()) {
            VT_CO_TRY(auto target, co_await validate_public_web_url(next->str(), resolver));
            // The other host's URL is checked but never requested; the returned response is the
            // 3xx itself, paired with the URL that sent it.
            FinalResponse final_response{std::move(response), std::move(current), std::move(target)};
            co_return std::move(final_response);
        }
        current = std::move(next).value();
    }
    co_return fail("Too many redirects while fetching the page");
}

boost::asio::awaitable<Result<LimitedBody>> read_limited_body(http::Response response, std::size_t cap) {
    LimitedBody body;
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) co_return fail("Failed to read response body: " + chunk.error());
        if (!*chunk) co_return body;
        const std::string& bytes = **chunk;
        // This test runs only when another chunk arrives, so a body of exactly cap bytes that then
        // ends is not marked truncated.
        if (body.bytes.size() >= cap) {
            body.truncated = true;
            co_return body;
        }
        // Example: with cap 10, chunks of 6 and 7 bytes keep 6, then 4 more, and return truncated.
        const std::size_t room = cap - body.bytes.size();
        if (bytes.size() > room) {
            body.bytes.append(bytes, 0, room);
            body.truncated = true;
            co_return body;
        }
        body.bytes += bytes;
    }
}

bool is_supported_web_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string value = text::ascii_lower(*content_type);
    // "text/" must start the value, but the other words may appear anywhere: "application/json"
    // and "image/svg+xml" pass, while "application/pdf" does not.
    if (value.rfind("text/", 0) == 0) return true;
    for (const char* needle : {"html", "xhtml", "json", "xml", "markdown"}) {
        if (value.find(needle) != std::string::npos) return true;
    }
    return false;
}

bool is_html_content_type(std::optional<std::string_view> content_type) {
    // This is a substring match, so "application/xhtml+xml" is also given the html format.
    return content_type && text::ascii_lower(*content_type).find("html") != std::string::npos;
}

boost::asio::awaitable<Result<WebFetchResult>> tool_web_fetch(std::string url, WebAccess access) {
    // Checking before the client is built means a refused URL yields a failure result with the
    // refusal sentence, not an error.
    auto checked = co_await validate_public_web_url(url, access.resolver);
    if (!checked) co_return WebFetchResult::failure(url, checked.error());
    VT_CO_TRY(auto client, build_web_client(access));

    auto fetched = co_await fetch_public_response(client, std::move(checked).value(), access.resolver);
    if (!fetched) co_return WebFetchResult::failure(url, fetched.error());
    auto& [response, final_url, elsewhere] = *fetched;
    const std::string final_address = final_url.str();
    auto content_type = visible_header_value(response.head().header("content-type"));

    // The target is set in redirect as well as named in the content, so the caller can act on it.
    if (elsewhere) {
        const std::string target = elsewhere->url.str();
        WebFetchResult result = WebFetchResult::failure(final_address, "Redirected to another host: " + target);
        result.redirect = target;
        co_return result;
    }
    if (response.status() < 200 || response.status() > 299) {
        co_return WebFetchResult::failure(final_address, "HTTP " + std::to_string(response.status()) + " fetching " + final_address,
                                          content_type);
    }
    if (!is_supported_web_content_type(content_type)) {
        co_return WebFetchResult::failure(final_address, "Unsupported content type: " + content_type.value_or("unknown"), content_type);
    }
    // The body is read only after the status and type checks pass.
    auto body = co_await read_limited_body(std::move(response), kWebBodyCap);
    if (!body) co_return WebFetchResult::failure(final_address, body.error(), content_type);

    WebFetchResult result;
    result.success = true;
    result.url = final_address;
    result.content = utf8::lossy(body->bytes);
    result.format = is_html_content_type(content_type) ? "html" : "text";
    result.content_type = content_type;
    result.truncated = body->truncated;
    co_return result;
}

}  // namespace vt::commands::tools
