#include "channels/net/api_call.h"

#include "core/app.h"

namespace vt::channels::net {

namespace {

// A chat service answer is small; a larger one is refused, not buffered.
constexpr std::size_t kBodyLimit = 32u << 20;

}  // namespace

boost::asio::awaitable<Result<ApiAnswer>> call_api(http::Request request, std::chrono::milliseconds timeout,
                                                   std::shared_ptr<CancelToken> cancel) {
    // Held until the answer is read: a cancellation stops the transfer wherever it is.
    std::optional<CancelToken::Hook> stop_on_cancel;
    if (cancel) {
        auto stop = std::make_shared<http::StopSignal>();
        request.stop = stop;
        stop_on_cancel.emplace(cancel->on_cancel([stop] { stop->stop(); }));
    }
    http::ClientOptions options;
    options.user_agent = std::string("VaxoTrel/") + kAppVersion;
    options.timeout = timeout;
    VT_CO_TRY(auto client, http::Client::create(std::move(options)));
    VT_CO_TRY(auto response, co_await client.send(std::move(request)));

    ApiAnswer answer;
    answer.status = response.status();
    answer.retry_after = response.head().header("Retry-After");
    Result<std::optional<std::string>> chunk = std::optional<std::string>();
    for (;;) {
        chunk = co_await response.next_chunk();
        if (!chunk) co_return fail(chunk.error());
        if (!chunk.value()) break;
        if (answer.body.size() + chunk.value()->size() > kBodyLimit) co_return fail("response too large");
        answer.body += *chunk.value();
    }
    co_return answer;
}

}  // namespace vt::channels::net
