/*
 * Issues Discord REST requests with the bot token and turns their answers into results. call
 * builds each request, waits out and retries 429 answers while the wait fits, and turns any other
 * non-2xx status into an error text. current_user, send_message and trigger_typing sit on top of
 * it. All attempts of one call share a single deadline set from the configured time-out, so
 * retries never stretch it.
 */
#include "channels/discord/discord_rest.h"

#include <cmath>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels/net/api_call.h"
#include "util/json_strict.h"
#include "util/json.h"

namespace vt::channels::discord {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Up to three waits after 429 answers, so one call makes at most four requests.
constexpr int kMaxRateLimitRetries = 3;

// How long a 429 answer asks us to wait, from its body or its header.
std::optional<std::chrono::milliseconds> retry_after(const net::ApiAnswer& response) {
    // -1 marks no usable value. The body's retry_after field wins over the Retry-After header, and
    // an unparsable body or header is ignored.
    double seconds = -1;
    try {
        auto body = read_json_or_throw(response.body);
        if (body.is_object() && body.contains("retry_after") && body["retry_after"].is_number()) {
            seconds = body["retry_after"].get<double>();
        }
    } catch (const std::exception&) {}
    if (seconds < 0 && response.retry_after) {
        try {
            seconds = std::stod(*response.retry_after);
        } catch (const std::exception&) {}
    }
    if (seconds < 0 || !std::isfinite(seconds)) return std::nullopt;
    // Seconds become whole milliseconds rounded up: 1.2345 s gives 1235 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// Builds text such as "HTTP status 403: " followed by the body's message field, or only the status
// when the body has no string message.
std::string describe_refusal(int status, const std::string& body) {
    std::string text = "HTTP status " + std::to_string(status);
    try {
        auto parsed = read_json_or_throw(body);
        if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
            text += ": " + parsed["message"].get<std::string>();
        }
    } catch (const std::exception&) {}
    return text;
}

}  // namespace

// Trailing slashes are trimmed so that paths, which start with '/', join without a doubled slash.
DiscordRest::DiscordRest(std::string api_base, std::string token, std::chrono::milliseconds timeout)
    : api_base_(std::move(api_base)), token_(std::move(token)), timeout_(timeout) {
    while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
}

awaitable<Result<DiscordRest::Answer>> DiscordRest::call(const char* method, std::string path, std::string body,
                                                         std::shared_ptr<CancelToken> cancel) {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (int attempt = 0;; ++attempt) {
        // Each attempt gets only what is left of the deadline, and once the deadline has passed
        // the call fails without sending.
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) co_return fail("request timed out");
        http::Request request;
        request.method = method;
        request.url = api_base_ + path;
        request.headers = {{"Authorization", "Bot " + token_}};
        // Only POST carries the body and the JSON content type; a GET ignores the body argument.
        if (request.method == "POST") {
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = body;
        }
        VT_CO_TRY(auto response, co_await net::call_api(std::move(request), remaining, cancel));
        if (response.status == 429) {
            auto wait = retry_after(response);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A 429 gives up when no wait can be read, the retries are used up, or the wait would
            // reach the deadline.
            if (!wait || attempt >= kMaxRateLimitRetries || *wait >= left) co_return fail("rate limited by Discord");
            asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
            boost::system::error_code ec;
            // A timer error is ignored; the next pass re-checks the deadline.
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Transport failures have already returned through VT_CO_TRY; here any non-2xx status
        // becomes an error.
        if (response.status < 200 || response.status >= 300) co_return fail(describe_refusal(response.status, response.body));
        co_return Answer{response.status, std::move(response.body)};
    }
}

awaitable<Result<DiscordUser>> DiscordRest::current_user(std::shared_ptr<CancelToken> cancel) {
    VT_CO_TRY(auto answer, co_await call("GET", "/users/@me", "", std::move(cancel)));
    try {
        auto body = read_json_or_throw(answer.body);
        // An id that read_snowflake rejects, a missing or non-string username, or a body that
        // isn't JSON all give the same failure.
        auto id = body.is_object() && body.contains("id") ? read_snowflake(body["id"]) : std::nullopt;
        if (!id || !body.contains("username") || !body["username"].is_string()) co_return fail("unexpected user record");
        co_return DiscordUser{*id, body["username"].get<std::string>()};
    } catch (const std::exception&) {
        co_return fail("unexpected user record");
    }
}

awaitable<Result<void>> DiscordRest::send_message(std::uint64_t channel_id, std::string content) {
    // Nothing in a reply pings anyone: a bot made to repeat "@everyone" or a
    // role mention must not notify the whole server.
    SortedJson body = {{"allowed_mentions", {{"parse", SortedJson::array()}}}, {"content", content}};
    std::string path = "/channels/" + std::to_string(channel_id) + "/messages";
    VT_CO_TRY(auto answer, co_await call("POST", std::move(path), body.dump()));
    (void)answer;
    co_return Result<void>{};
}

awaitable<Result<void>> DiscordRest::trigger_typing(std::uint64_t channel_id) {
    std::string path = "/channels/" + std::to_string(channel_id) + "/typing";
    // The typing request is a POST with an empty body.
    VT_CO_TRY(auto answer, co_await call("POST", std::move(path), ""));
    (void)answer;
    co_return Result<void>{};
}

}  // namespace vt::channels::discord
