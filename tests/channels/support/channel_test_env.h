#pragma once
// Shared set-up of the channel tests: a started runtime, an inbound queue the
// test reads, and a way to run one coroutine to completion from the test thread.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "channels/types/async_sync.h"
#include "lib/app.h"

namespace vt::test {

// Waits (up to ten seconds, a guard against hangs) until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

template <class T>
boost::asio::awaitable<void> settle(boost::asio::awaitable<T> task, std::promise<T>* promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
        } else {
            promise->set_value(co_await std::move(task));
        }
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}

// Runs `task` on the app's runtime and waits for its result.
template <class T>
T run_on(App& app, boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(app.executor(), settle(std::move(task), &promise), boost::asio::detached);
    return future.get();
}

// Takes the next message off `queue`, waiting for it at most ten seconds.
inline std::optional<channels::InboundMessage> next_inbound(channels::InboundQueue& queue) {
    std::optional<channels::InboundMessage> got;
    eventually([&] {
        got = queue.try_receive();
        return got.has_value();
    });
    return got;
}

}  // namespace vt::test
