#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "channels/bridge/channel_bridge.h"
#include "mcp_fixture.h"
#include "support/eventually.h"

namespace vt::mcp_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A chat service that takes connections and never answers, counting those open.
// It closes its end of a connection once the client has closed its own.
class SilentService {
public:
    SilentService() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentService() {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& socket : sockets_) socket->close(ignored);
        });
        work_.reset();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::size_t open() const { return open_; }
    std::size_t most_open() const { return most_open_; }
    std::size_t accepted() const { return accepted_; }
    std::size_t closed() const { return closed_; }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            ++accepted_;
            most_open_ = std::max<std::size_t>(most_open_, ++open_);
            auto held = std::make_shared<tcp::socket>(std::move(socket));
            sockets_.push_back(held);
            drain(held);
            accept();
        });
    }
    // Reads and drops the request until the client closes.
    void drain(std::shared_ptr<tcp::socket> socket) {
        auto buffer = std::make_shared<std::array<char, 4096>>();
        socket->async_read_some(asio::buffer(*buffer), [this, socket, buffer](boost::system::error_code ec, std::size_t) {
            if (ec) {
                boost::system::error_code ignored;
                socket->close(ignored);
                ++closed_;
                --open_;
                return;
            }
            drain(socket);
        });
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::atomic<std::size_t> open_{0}, most_open_{0}, accepted_{0}, closed_{0};
    std::thread thread_;
};

// The descriptors the process holds open.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++count;
    return count;
}

std::string call(int id, const std::string& tool = "connect_telegram") {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", {{"token", "4242:flood"}}}}}}
               .dump() +
           "\n";
}

std::string cancel(int id) {
    return Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}.dump() + "\n";
}

class CallFloodTest : public ::testing::Test, public test::McpServerFixture {
protected:
    void SetUp() override {
        channels::ChannelSettings settings;
        settings.telegram_api_base = service.base();
        settings.discord_api_base = service.base();
        // Far beyond every wait of these tests: only a stop ends a connect the service holds in time.
        settings.request_timeout = kRequestTimeout;
        bridge = channels::bridge::ChannelBridge::create(app, bots, senders, settings);
        app.manage(bridge);
    }

    static constexpr std::chrono::minutes kRequestTimeout{10};
    // How long a stopped call may take to close its connection: generous for a
    // loaded machine, and still far below the request time-out.
    static constexpr std::chrono::seconds kStopBound{60};

    SilentService service;
    std::shared_ptr<channels::bridge::ChannelBridge> bridge;
};

// A client that calls a tool and cancels it, again and again, against a chat
// service that never answers: the calls it gave up hold a few outbound
// connections at a time, and the connection goes on answering.
TEST_F(CallFloodTest, CallsAndCancellationsInALoopHoldFewConnections) {
    test::LineClient client(port);
    EXPECT_EQ(client.request(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}})["id"], 0);
    // The first call surely reaches the service before it is given up.
    client.send(call(1));
    ASSERT_TRUE(test::eventually([&] { return service.accepted() > 0; }));
    client.send(cancel(1));
    std::string flood;
    for (int id = 2; id <= 40; ++id) flood += call(id) + cancel(id);
    client.send(flood);
    // Answered after every call before it was taken up or given up.
    Json pinged = client.request(Json{{"jsonrpc", "2.0"}, {"id", 999}, {"method", "ping"}});
    EXPECT_EQ(pinged["id"], 999);
    // The calls taken up reach the service and, given up, close their connections.
    ASSERT_TRUE(test::eventually([&] { return service.open() == 0; }, kStopBound));
    EXPECT_LE(service.most_open(), 4u);
    EXPECT_EQ(client.request(Json{{"jsonrpc", "2.0"}, {"id", 1000}, {"method", "ping"}})["id"], 1000);
}

// Each call the client cancels closes its outbound connection at once, long
// before the request's time-out: one by one, more calls than a connection may
// run at once (each platform's token check), and then a flood of call-and-cancel
// pairs, after which the process holds the descriptors it held before.
// Cancelled calls answer nothing.
TEST_F(CallFloodTest, ACancelledCallClosesItsOutboundConnectionAtOnce) {
    test::LineClient client(port);
    EXPECT_EQ(client.request(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}})["id"], 0);
    std::size_t before = 0;
    for (std::size_t id = 1; id <= 6; ++id) {
        client.send(call(static_cast<int>(id), id % 2 ? "connect_telegram" : "connect_discord"));
        ASSERT_TRUE(test::eventually([&] { return service.accepted() == id; }, kStopBound)) << "call " << id;
        client.send(cancel(static_cast<int>(id)));
        ASSERT_TRUE(test::eventually([&] { return service.closed() == id; }, kStopBound)) << "call " << id;
        // Counted once the first connection has come and gone, when the HTTP client is up.
        if (id == 1) before = open_descriptors();
    }
    std::string flood;
    for (int id = 100; id < 400; ++id) flood += call(id) + cancel(id);
    client.send(flood);
    // The next line the client reads is the answer to the ping: the calls it cancelled answer nothing.
    Json pinged = client.request(Json{{"jsonrpc", "2.0"}, {"id", 999}, {"method", "ping"}});
    EXPECT_EQ(pinged["id"], 999) << pinged.dump();
    EXPECT_EQ(pinged["result"], Json::object()) << pinged.dump();
    ASSERT_TRUE(test::eventually([&] { return service.open() == 0 && open_descriptors() <= before + 2; }, kStopBound))
        << "open at the service: " << service.open() << ", descriptors: " << open_descriptors() << " (before: " << before << ")";
    EXPECT_EQ(client.request(Json{{"jsonrpc", "2.0"}, {"id", 1000}, {"method", "ping"}})["id"], 1000);
}

// A client that goes away stops its calls under way: their outbound connections close.
TEST_F(CallFloodTest, AClosedConnectionStopsItsCalls) {
    {
        test::LineClient client(port);
        EXPECT_EQ(client.request(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}})["id"], 0);
        client.send(call(1));
        ASSERT_TRUE(test::eventually([&] { return service.accepted() == 1; }, kStopBound));
    }
    ASSERT_TRUE(test::eventually([&] { return service.closed() == 1; }, kStopBound));
    EXPECT_EQ(service.open(), 0u);
}

}  // namespace
}  // namespace vt::mcp_server
