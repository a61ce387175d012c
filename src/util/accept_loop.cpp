#include "util/accept_loop.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt::util {

namespace asio = boost::asio;

asio::awaitable<void> accept_connections(std::reference_wrapper<asio::ip::tcp::acceptor> acceptor,
                                         std::function<void(asio::ip::tcp::socket)> serve, std::shared_ptr<spdlog::logger> logger,
                                         std::string tag) {
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
    auto executor = co_await asio::this_coro::executor;
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [ec, socket] = co_await acceptor.get().async_accept(kAwait);
        if (ec) {
            if (ec == asio::error::operation_aborted && !acceptor.get().is_open()) co_return;
            logger->error("{} accept error: {}", tag, ec.message());
            // Waiting lets other connections close and give their descriptors back.
            backoff = std::min(std::chrono::milliseconds(1000), std::max(std::chrono::milliseconds(10), backoff * 2));
            asio::steady_timer timer(executor, backoff);
            co_await timer.async_wait(kAwait);
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        serve(std::move(socket));
    }
}

}  // namespace vt::util
