#pragma once
// A value of the chat channels behind the coroutine lock of util/.

#include <utility>

#include <boost/asio/awaitable.hpp>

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

}  // namespace vt::channels
