#pragma once
// Runs one coroutine to completion on a private io_context, for tests that
// call asynchronous functions directly.

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vt::test {

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> work, std::optional<T>* out) {
    out->emplace(co_await std::move(work));
}

template <class T>
T run_awaitable(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::optional<T> value;
    std::exception_ptr error;
    boost::asio::co_spawn(io, store_result(std::move(work), &value), [&](std::exception_ptr e) {
        error = e;
        guard.reset();
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

}  // namespace vt::test
