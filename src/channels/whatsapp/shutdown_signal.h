#pragma once
// One-shot shutdown signal of a session task: the wait ends when the signal
// is fired or when its sender is dropped.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt::channels::whatsapp {

using SignalChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class ShutdownSender {
public:
    explicit ShutdownSender(std::shared_ptr<SignalChannel> channel) : channel_(std::move(channel)) {}
    ~ShutdownSender() { channel_->close(); }
    ShutdownSender(const ShutdownSender&) = delete;
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    // False when the receiving side is gone or was already signalled.
    bool fire() { return channel_->try_send(boost::system::error_code{}); }

private:
    std::shared_ptr<SignalChannel> channel_;
};

class ShutdownReceiver {
public:
    explicit ShutdownReceiver(std::shared_ptr<SignalChannel> channel) : channel_(std::move(channel)) {}
    boost::asio::awaitable<void> wait() {
        auto [ec] = co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;
    }

private:
    std::shared_ptr<SignalChannel> channel_;
};

struct ShutdownPair {
    std::shared_ptr<ShutdownSender> sender;
    ShutdownReceiver receiver;
};

inline ShutdownPair make_shutdown_signal(boost::asio::any_io_executor executor) {
    auto channel = std::make_shared<SignalChannel>(std::move(executor), 1);
    return ShutdownPair{std::make_shared<ShutdownSender>(channel), ShutdownReceiver(channel)};
}

}  // namespace vt::channels::whatsapp
