#pragma once
// A mutual-exclusion lock for coroutines on the runtime: waiting for it
// suspends the task instead of blocking a runtime thread. Waiters get the lock
// in the order they asked for it.

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt {

class AsyncMutex {
public:
    // Releases the lock when it goes out of scope.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock() {
        // The initiation holds nothing but `this`: GCC 12 (docs/ARCHITECTURE.md).
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                // The waiting coroutine's own executor.
                boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
                std::unique_lock l(m_);
                if (!locked_) {
                    locked_ = true;
                    l.unlock();
                    boost::asio::post(executor, std::move(handler));
                    return;
                }
                waiters_.push_back(Waiter{std::move(executor), std::move(handler)});
            },
            boost::asio::use_awaitable);
        co_return Guard(this);
    }

private:
    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };

    // Hands the lock straight to the next waiter, or frees it.
    void unlock() {
        std::unique_lock l(m_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        Waiter next = std::move(waiters_.front());
        waiters_.pop_front();
        l.unlock();
        boost::asio::post(next.executor, [h = std::move(next.handler)]() mutable { std::move(h)(); });
    }

    std::mutex m_;
    bool locked_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace vt
