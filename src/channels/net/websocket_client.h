#pragma once
// A client WebSocket over plain TCP (ws://) or TLS (wss://). One read and one
// write may be outstanding at a time; callers serialise their writes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace vt::channels::net {

class WebSocketClient {
public:
    explicit WebSocketClient(boost::asio::any_io_executor executor);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Connects and performs the opening handshake within `timeout`.
    boost::asio::awaitable<Result<void>> connect(std::string url, std::chrono::milliseconds timeout);
    // The next text or binary message.
    boost::asio::awaitable<Result<std::string>> read();
    boost::asio::awaitable<Result<void>> write(std::string text);
    // Sends a close frame and waits briefly for the peer's.
    boost::asio::awaitable<void> close(std::uint16_t code);
    // Drops the connection at once; a pending read or write fails.
    void force_close();

    // The close code the peer sent, once a read has failed on its close frame.
    std::optional<std::uint16_t> close_code() const { return close_code_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::optional<std::uint16_t> close_code_;
};

}  // namespace vt::channels::net
