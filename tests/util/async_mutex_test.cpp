#include "util/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/detached_task.h"

namespace vt {
namespace {

namespace asio = boost::asio;

// Takes the lock, then holds it until `hold` is cancelled.
asio::awaitable<void> hold_lock(AsyncMutex* mutex, asio::steady_timer* hold, std::vector<std::string>* order) {
    auto guard = co_await mutex->lock();
    order->push_back("holder");
    boost::system::error_code ec;
    co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> take_turn(AsyncMutex* mutex, std::string name, std::vector<std::string>* order) {
    auto guard = co_await mutex->lock();
    order->push_back(std::move(name));
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    asio::io_context io;
    AsyncMutex mutex;
    asio::steady_timer hold(io, asio::steady_timer::time_point::max());
    std::vector<std::string> order;
    asio::co_spawn(io, hold_lock(&mutex, &hold, &order), detached_logged("holder"));
    for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, take_turn(&mutex, name, &order), detached_logged(name));
    // Everything that can run has run: the holder waits with the lock, the others for it.
    io.poll();
    EXPECT_EQ(order, std::vector<std::string>{"holder"});
    hold.cancel();
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"holder", "a", "b", "c"}));
}

struct Shared {
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    int entries = 0;  // guarded by the lock
};

asio::awaitable<void> enter_often(Shared* shared) {
    for (int i = 0; i < 200; ++i) {
        auto guard = co_await shared->mutex.lock();
        int now = ++shared->inside;
        if (now > shared->most) shared->most = now;
        ++shared->entries;
        // Gives the other threads a moment while the lock is held.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --shared->inside;
    }
}

// Many tasks on four threads, each on a strand of its own (an executor that is
// counted, not copied): never two inside at once, and none is lost.
TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
    asio::thread_pool pool(4);
    Shared shared;
    for (int t = 0; t < 8; ++t) {
        asio::co_spawn(asio::make_strand(pool), enter_often(&shared), detached_logged("worker"));
    }
    pool.join();
    EXPECT_EQ(shared.most.load(), 1);
    EXPECT_EQ(shared.entries, 8 * 200);
}

}  // namespace
}  // namespace vt
