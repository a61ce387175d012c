#pragma once
// The asynchronous waiting primitives of the chat channels: a value behind the
// coroutine lock of util/, a notifier that keeps one wake-up, and the bounded
// inbound queue.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels/types/channel_types.h"
#include "util/async_mutex.h"

namespace vt::channels {

namespace asio = boost::asio;

// A value behind its own AsyncMutex.
template <class T>
class AsyncCell {
public:
    explicit AsyncCell(T value = T{}) : value_(std::move(value)) {}

    asio::awaitable<T> get() {
        auto guard = co_await mutex_.lock();
        co_return value_;
    }
    asio::awaitable<void> set(T value) {
        auto guard = co_await mutex_.lock();
        value_ = std::move(value);
    }
    asio::awaitable<T> take() {
        auto guard = co_await mutex_.lock();
        co_return std::exchange(value_, T{});
    }
    // For operations that hold the cell across a wait of their own.
    AsyncMutex& mutex() { return mutex_; }
    T& unsafe_value() { return value_; }

private:
    AsyncMutex mutex_;
    T value_;
};

// Wakes one waiter; a wake-up given while nobody waits is kept for the next wait.
class Notifier {
public:
    explicit Notifier(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}
    void notify_one() { slot_.try_send(boost::system::error_code{}); }
    asio::awaitable<void> wait() {
        auto [ec] = co_await slot_.async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

inline constexpr std::size_t kInboundQueueCapacity = 100;

// The bridge's inbound queue: many producers, one consumer, bounded. A full
// queue makes producers wait; nothing is dropped and order is kept.
class InboundQueue {
public:
    InboundQueue(asio::any_io_executor executor, std::size_t capacity) : capacity_(capacity), not_empty_(executor), not_full_(executor) {}

    asio::awaitable<void> send(InboundMessage message) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (items_.size() < capacity_) {
                    items_.push_back(std::move(message));
                    // Pass the turn on while there is room, so no waiting producer is stranded.
                    if (items_.size() < capacity_) not_full_.notify_one();
                    not_empty_.notify_one();
                    co_return;
                }
            }
            co_await not_full_.wait();
        }
    }

    asio::awaitable<InboundMessage> receive() {
        for (;;) {
            if (auto message = try_receive()) co_return std::move(*message);
            co_await not_empty_.wait();
        }
    }

    std::optional<InboundMessage> try_receive() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        InboundMessage message = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return message;
    }

private:
    std::mutex mutex_;
    std::deque<InboundMessage> items_;
    std::size_t capacity_;
    Notifier not_empty_;
    Notifier not_full_;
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
