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

#include "channels/types/inbound_queue.h"
#include "core/app.h"
#include "support/eventually.h"
#include "util/detached_task.h"

namespace vt::test {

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
    boost::asio::co_spawn(app.executor(), settle(std::move(task), &promise), detached_logged("test task"));
    return future.get();
}

// Takes the next message off `queue`, waiting for it as `eventually` does.
inline std::optional<channels::InboundMessage> next_inbound(channels::InboundQueue& queue) {
    std::optional<channels::InboundMessage> got;
    if (!eventually([&] {
            got = queue.try_receive();
            return got.has_value();
        })) {
        return std::nullopt;
    }
    return got;
}

}  // namespace vt::test
