#include "util/blocking.h"

#include <gtest/gtest.h>

#include <memory>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace vt
