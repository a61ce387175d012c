#pragma once
// Blocking work (system calls that may wait: name resolution, large file
// copies) runs on a separate pool so it never stalls the runtime's threads.

#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt {

// The process-wide pool for blocking work; lives until the process ends.
boost::asio::thread_pool& blocking_pool();

namespace detail {

template <class F>
struct RunBlocking {
    F work;

    template <class Handler>
    void operator()(Handler handler) {
        namespace asio = boost::asio;
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
            auto value = work();
            auto executor = guard.get_executor();
            // The guard travels with the result and is let go on the caller's
            // own executor: once the result is handed over, this thread never
            // touches the caller's context again, which may end right after.
            asio::dispatch(executor, [handler = std::move(handler), value = std::move(value), guard = std::move(guard)]() mutable {
                std::move(handler)(std::move(value));
                guard.reset();
            });
        });
    }
};

}  // namespace detail

// Runs `work` on the blocking pool and resumes the caller on its own executor
// with the value. `work` must not throw. A plain function, not a coroutine:
// GCC 12 destroys capturing temporaries inside co_await expressions twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
    using R = std::invoke_result_t<F>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(detail::RunBlocking<F>{std::move(work)},
                                                                                      boost::asio::use_awaitable);
}

}  // namespace vt
