#include "util/accept_loop.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "util/log.h"

namespace vt::util {
namespace {

using boost::asio::ip::tcp;

// Every listener of the app (page, development bridge, bot tool server) accepts here: an answer
// written after a request must not wait for the peer's delayed acknowledgement of the last one.
TEST(AcceptLoop, AcceptedConnectionsSendWithoutDelay) {
    boost::asio::io_context io;
    auto acceptor = listen_on(io.get_executor(), tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0), true, 16);
    ASSERT_TRUE(acceptor) << acceptor.error();
    std::promise<bool> no_delay;
    std::function<void(tcp::socket, ConnectionSlot)> serve = [&](tcp::socket socket, ConnectionSlot /*slot*/) {
        tcp::no_delay option;
        socket.get_option(option);
        no_delay.set_value(option.value());
    };
    auto log = ListenerLog::make(io.get_executor(), log::get("accept_loop_test"), "[test]");
    boost::asio::co_spawn(io, accept_connections(*acceptor, serve, log, 4, std::chrono::seconds(10)), boost::asio::detached);
    tcp::socket client(io);
    client.connect(acceptor->local_endpoint());
    auto answered = no_delay.get_future();
    while (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    EXPECT_TRUE(answered.get());
    acceptor->close();
}

}  // namespace
}  // namespace vt::util
