#pragma once
// The asynchronous waiting primitives of the chat channels: a mutex whose
// waiters suspend instead of blocking a runtime thread, a notifier that keeps
// one wake-up, and the bounded inbound queue.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels/types/channel_types.h"

namespace vt::channels {

namespace asio = boost::asio;

// A FIFO mutex for coroutines: a one-slot channel whose slot is the lock.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release() {
            if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
        }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    explicit AsyncMutex(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock() {
        co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
        co_return Guard(this);
    }

private:
    void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// A value behind its own AsyncMutex.
template <class T>
class AsyncCell {
public:
    explicit AsyncCell(asio::any_io_executor executor, T value = T{}) : mutex_(std::move(executor)), value_(std::move(value)) {}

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

using InboundChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, InboundMessage)>;

// A producer's end of the bridge's inbound queue. Copies share the queue.
class InboundSender {
public:
    InboundSender() = default;
    explicit InboundSender(std::shared_ptr<InboundChannel> channel) : channel_(std::move(channel)) {}

    // Waits while the queue is full; false only when the queue is closed.
    asio::awaitable<bool> send(InboundMessage message) const {
        if (!channel_) co_return false;
        auto [ec] = co_await channel_->async_send(boost::system::error_code{}, std::move(message),
                                                   asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

private:
    std::shared_ptr<InboundChannel> channel_;
};

}  // namespace vt::channels
