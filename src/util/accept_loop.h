#pragma once
// The accept loop of every listening socket of the app.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/logger.h>

namespace vt::util {

// Accepts connections on `acceptor` and hands each to `serve` until the acceptor is
// closed. A failed accept (most often: the process has no descriptor left) is
// logged as "TAG accept error: MESSAGE" and tried again after a pause of 10 ms that
// doubles up to 1 s while the failures go on, so the listener neither gives up nor
// spins. The caller keeps the acceptor alive until the loop ends.
boost::asio::awaitable<void> accept_connections(std::reference_wrapper<boost::asio::ip::tcp::acceptor> acceptor,
                                                std::function<void(boost::asio::ip::tcp::socket)> serve,
                                                std::shared_ptr<spdlog::logger> logger, std::string tag);

}  // namespace vt::util
