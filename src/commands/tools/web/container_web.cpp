/*
 * Runs the agent's web fetch and web search through the bot container's network, while every URL
 * is still checked on the host by validate_public_web_url. A fetch loops over at most
 * kWebMaxRequests hops. Each checked URL goes to the runtime's web_fetch_once together with its
 * vetted addresses. A 3xx reply is resolved against the current URL and checked again before the
 * next hop, and a 2xx reply of a supported type becomes the result. A search reuses the host
 * tool's request body, error text and formatter, with the runtime's web_search doing the sending.
 */
#include "commands/tools/web/container_web.h"

#include "commands/tools/web/web_address.h"
#include "commands/tools/web/web_search.h"
#include "container_runtime/container_runtime.h"
#include "core/command_registry.h"
#include "util/json_strict.h"
#include "util/utf8.h"

namespace vt::commands::tools {

using container_runtime::ContainerRuntime;
using container_runtime::NetworkHelperResponse;

boost::asio::awaitable<WebFetchResult> container_web_fetch(std::shared_ptr<ContainerRuntime> runtime, std::string bot_id, std::string url,
                                                           WebAccess access) {
    // The first check runs before the runtime is asked anything, so a refused URL never reaches
    // the container; its refusal sentence becomes the failure content, with the URL as given.
    auto checked = co_await validate_public_web_url(url, access.resolver);
    if (!checked) co_return WebFetchResult::failure(url, checked.error());
    PublicUrl current = std::move(checked).value();
    // hop counts requests, not redirects: with kWebMaxRequests at 6, five redirects can be
    // followed, and a sixth 3xx ends in the "Too many redirects" failure below.
    for (int hop = 0; hop < kWebMaxRequests; ++hop) {
        const std::string address = current.url.str();
        const std::string host = current.url.host_for_connect().value_or("");
        const std::uint16_t port = current.url.port_or_default().value_or(0);
        auto answered = co_await runtime->web_fetch_once(bot_id, address, host, port, current.addresses);
        if (!answered) co_return WebFetchResult::failure(url, answered.error());
        NetworkHelperResponse response = std::move(answered).value();
        auto content_type = response.header("content-type");
        if (response.status >= 300 && response.status <= 399) {
            auto location = response.header("location");
            if (!location) {
                co_return WebFetchResult::failure(address, "Redirect from " + address + " did not include a location");
            }
            // Passing the current URL as base lets a relative Location resolve against the hop
            // that sent it; redirects to any host are followed once the target passes the same
            // check.
            auto next = Url::parse(*location, &current.url);
            if (!next) {
                co_return WebFetchResult::failure(address, "Invalid redirect from " + address + ": " + next.error());
            }
            const std::string target = next->str();
            auto next_checked = co_await validate_public_web_url(target, access.resolver);
            if (!next_checked) co_return WebFetchResult::failure(target, next_checked.error());
            // The checked target replaces current, so the next hop carries the target's freshly
            // resolved addresses, not the previous host's.
            current = std::move(next_checked).value();
            continue;
        }
        // From here on, failures name the hop's address rather than the original URL, and they
        // keep the content type for the caller.
        if (response.status < 200 || response.status > 299) {
            co_return WebFetchResult::failure(address, "HTTP " + std::to_string(response.status) + " fetching " + address, content_type);
        }
        if (!is_supported_web_content_type(content_type)) {
            co_return WebFetchResult::failure(address, "Unsupported content type: " + content_type.value_or("unknown"), content_type);
        }
        WebFetchResult result;
        result.success = true;
        result.url = address;
        // Truncation is judged from size alone: a body of kWebBodyCap (524288) bytes or more is
        // marked truncated.
        result.truncated = response.body.size() >= kWebBodyCap;
        result.content = utf8::lossy(response.body);
        result.format = is_html_content_type(content_type) ? "html" : "text";
        result.content_type = content_type;
        co_return result;
    }
    co_return WebFetchResult::failure(url, "Too many redirects while fetching the page");
}

// A blank or whitespace-only key, a helper error or a non-2xx status each give a failed
// ToolResult; only an unparsable 2xx body comes back as an error result.
boost::asio::awaitable<Result<ToolResult>> container_web_search(std::shared_ptr<ContainerRuntime> runtime, std::string bot_id,
                                                                std::string query, std::optional<std::uint32_t> num_results,
                                                                std::string api_key, WebAccess access) {
    const auto key = search_key(api_key);
    if (!key) co_return ToolResult::failure(kSearchNotSetUp);
    std::string body = web_search_request_body(query, num_results);
    auto answered = co_await runtime->web_search(std::move(bot_id), access.search_endpoint, *key, std::move(body));
    if (!answered) co_return ToolResult::failure(answered.error());
    // The reply body is shown as text inside the error, and web_search_error_text cuts it to the
    // output limit.
    if (answered->status < 200 || answered->status > 299) {
        co_return ToolResult::failure(web_search_error_text(answered->status, utf8::lossy(answered->body)));
    }
    auto answer = read_json(answered->body);
    if (!answer) co_return fail("Search response parse failed: " + answer.error());
    co_return format_web_search_results(query, *answer);
}

namespace {

// Fetch failures arrive as a WebFetchResult with success false and are returned as ordinary JSON;
// an error can only come from reading the arguments.
boost::asio::awaitable<Result<Json>> container_web_fetch_command(CommandContext ctx, WebAccess access) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto url, ctx.args.text("url"));
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    WebFetchResult result = co_await container_web_fetch(runtime, std::move(bot_id), std::move(url), std::move(access));
    co_return result.to_json();
}

// The search result is wrapped in Result, so a parse failure of the search reply becomes this
// command's error.
boost::asio::awaitable<Result<Json>> container_web_search_command(CommandContext ctx, WebAccess access) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto query, ctx.args.text("query"));
    VT_CO_TRY(auto num_results, ctx.args.optional_u32("numResults"));
    VT_CO_TRY(auto key, ctx.args.text("jinaApiKey"));
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    VT_CO_TRY(auto result,
              co_await container_web_search(runtime, std::move(bot_id), std::move(query), num_results, std::move(key), std::move(access)));
    co_return result.to_json();
}

}  // namespace

// Each lambda keeps its own copy of access and passes a further copy into the coroutine, whose
// frame holds its by-value parameters for as long as it runs.
void register_container_web_commands(CommandRegistry& registry, WebAccess access) {
    registry.add_async("container_web_fetch", [access](CommandContext ctx) { return container_web_fetch_command(std::move(ctx), access); });
    registry.add_async("container_web_search",
                       [access](CommandContext ctx) { return container_web_search_command(std::move(ctx), access); });
}

}  // namespace vt::commands::tools
