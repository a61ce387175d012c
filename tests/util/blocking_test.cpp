#include "util/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vt {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> take_one(std::shared_ptr<std::promise<int>> result, int round) {
    static BlockingShare share(1);
    result->set_value(co_await run_blocking(share, [round] { return round * 2; }));
}

// A caller may end its context as soon as the result has come back (an app
// that stops its runtime threads and goes): the pool must not reach into that
// context afterwards. Each round runs a context on a thread of its own, takes
// one result from the pool, then stops, joins and ends the context at once;
// AddressSanitizer reports a pool thread that still touches it.
TEST(RunBlocking, TheCallersContextMayEndOnceTheResultIsBack) {
    for (int round = 0; round < 300; ++round) {
        auto context = std::make_unique<asio::io_context>();
        auto keep = asio::make_work_guard(*context);
        std::thread runner([&] { context->run(); });
        auto result = std::make_shared<std::promise<int>>();
        asio::co_spawn(*context, take_one(result, round), asio::detached);
        ASSERT_EQ(result->get_future().get(), round * 2);
        keep.reset();
        context->stop();
        runner.join();
        context.reset();
    }
}

// Starts threads while it may (`left`), then refuses as the system does under a
// limit on threads, memory or address space.
struct LimitedStart {
    std::shared_ptr<std::atomic<int>> left;
    std::thread operator()(std::function<void()> body) const {
        if (left->fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
        return std::thread(std::move(body));
    }
};

// Awaits `work` on `share` from a context of the test's own; empty when no answer came in time.
template <class F>
std::optional<std::invoke_result_t<F>> answer_of(BlockingShare& share, F work, int calls = 1) {
    using R = std::invoke_result_t<F>;
    asio::io_context context;
    auto keep = asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    std::vector<std::future<R>> answers;
    for (int i = 0; i < calls; ++i) {
        auto promise = std::make_shared<std::promise<R>>();
        answers.push_back(promise->get_future());
        asio::co_spawn(
            context, [&share, work, promise]() -> asio::awaitable<void> { promise->set_value(co_await run_blocking(share, work)); },
            asio::detached);
    }
    std::optional<R> last;
    for (auto& answer : answers) {
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            last.reset();
            break;
        }
        last.emplace(answer.get());
    }
    keep.reset();
    context.stop();
    runner.join();
    return last;
}

// Work whose result can tell a failure is answered with it whatever happens on the
// pool: while no thread of the pool can start (every call, also those that waited
// for the share's place, which a refused job gives up), and when the work throws.
TEST(BlockingPool, WorkIsAnsweredWhenThePoolHasNoThreadOrTheWorkThrows) {
    auto left = std::make_shared<std::atomic<int>>(0);
    BlockingPool pool(3, LimitedStart{left});
    BlockingShare share(1, &pool);
    auto refused = answer_of(
        share, []() -> Result<int> { return 42; }, 3);
    ASSERT_TRUE(refused) << "a call waited for a thread that never started";
    ASSERT_FALSE(*refused);
    EXPECT_NE(refused->error().find("could not start a thread"), std::string::npos) << refused->error();
    EXPECT_NE(refused->error().find(std::generic_category().message(EAGAIN)), std::string::npos) << refused->error();

    // One thread the system allows: the pool goes on with it.
    left->store(1);
    const auto caller = std::this_thread::get_id();
    auto ran = answer_of(
        share, [caller]() -> Result<bool> { return std::this_thread::get_id() != caller; }, 3);
    ASSERT_TRUE(ran && *ran);
    EXPECT_TRUE(ran->value());

    // Memory that cannot be had inside the work is its failure, not the end of the process.
    BlockingShare shared(1);
    auto thrown = answer_of(
        shared, []() -> Result<int> { throw std::bad_alloc(); }, 2);
    ASSERT_TRUE(thrown);
    ASSERT_FALSE(*thrown);
    EXPECT_EQ(thrown->error(), std::string("Internal error: ") + std::bad_alloc().what());
}

}  // namespace
}  // namespace vt
