#pragma once
// The bridge's bounded queue of inbound messages and its producers' end.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels/types/channel_types.h"

namespace vt::channels {

namespace asio = boost::asio;

inline constexpr std::size_t kInboundQueueCapacity = 100;

// The bridge's inbound queue: many producers, one consumer, bounded. A full
// queue makes producers wait; nothing is dropped and order is kept. Asio's
// channel does all of this; it is never closed, as Boost 1.81's close() strands
// waiting producers and makes the messages still queued unreadable.
class InboundQueue {
public:
    InboundQueue(asio::any_io_executor executor, std::size_t capacity) : channel_(std::move(executor), capacity) {}

    asio::awaitable<void> send(InboundMessage message) {
        co_await channel_.async_send(boost::system::error_code{}, std::move(message), asio::use_awaitable);
    }

    asio::awaitable<InboundMessage> receive() {
        InboundMessage message = co_await channel_.async_receive(asio::use_awaitable);
        co_return message;
    }

    // Safe from any thread; a producer waiting for room takes the freed place.
    std::optional<InboundMessage> try_receive() {
        std::optional<InboundMessage> message;
        channel_.try_receive([&](boost::system::error_code, InboundMessage received) { message = std::move(received); });
        return message;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code, InboundMessage)> channel_;
};

// A producer's end of the bridge's inbound queue. Copies share the queue.
class InboundSender {
public:
    InboundSender() = default;
    explicit InboundSender(std::shared_ptr<InboundQueue> queue) : queue_(std::move(queue)) {}

    // Waits while the queue is full; false only when there is no queue.
    asio::awaitable<bool> send(InboundMessage message) const {
        if (!queue_) co_return false;
        co_await queue_->send(std::move(message));
        co_return true;
    }

private:
    std::shared_ptr<InboundQueue> queue_;
};

}  // namespace vt::channels
