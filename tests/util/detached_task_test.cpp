#include "util/detached_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "util/log.h"

namespace vt {
namespace {

namespace asio = boost::asio;

// Ends the way `how` says, after one wait so it ends inside the runtime, not at its start.
asio::awaitable<void> task(int how) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (how == 1) throw std::runtime_error("queue closed");
    if (how == 2) throw 42;
}

TEST(DetachedLogged, AnEscapingErrorIsLoggedWithTheTaskName) {
    struct Case {
        int how;
        std::vector<std::string> logged;
    } cases[] = {
        {0, {}},
        {1, {"error|[task] inbound routing stopped on an uncaught error: queue closed"}},
        {2, {"error|[task] inbound routing stopped on an uncaught error: an error that is not a standard exception"}},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
        sink->set_pattern("%l|%v");
        auto logger = log::get("vaxo_trel_lib::util::task");
        logger->sinks().push_back(sink);
        asio::io_context io;
        asio::co_spawn(io, task(c.how), detached_logged("inbound routing"));
        // The error goes no further than the log: the runtime's thread carries on.
        EXPECT_NO_THROW(io.run());
        logger->sinks().pop_back();
        auto lines = sink->last_formatted();
        for (auto& line : lines) line.erase(line.find_last_not_of("\r\n") + 1);
        EXPECT_EQ(lines, c.logged) << c.how;
    }
}

}  // namespace
}  // namespace vt
