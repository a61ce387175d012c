/*
 * Runs Node scripts built on the MCP TypeScript SDK against the fixture's server over loopback TCP
 * and checks the JSON they print, including how the server handles its bound on connections.
 * run_sdk_client spawns the client script on the app's executor and returns its stdout and stderr,
 * and each test blocks on it through a future. Some tests first open raw connections to fill the
 * server's places before the SDK client connects.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_version.h"
#include "mcp_fixture.h"
#include "util/child_process.h"

namespace vt::mcp_server {
namespace {

class SdkClientTest : public ::testing::Test, public test::McpServerFixture {};

// Runs the official MCP TypeScript SDK against the server and returns what it printed.
boost::asio::awaitable<std::pair<std::string, std::string>> run_sdk_client(boost::asio::any_io_executor executor, int port,
                                                                           std::string bot_id) {
    SpawnOptions options;
    options.executable = "node";
    options.arguments = {std::string(VT_TEST_SOURCE_DIR) + "/mcp_server/sdk_client.mjs", std::to_string(port),
                         std::string(VT_SOURCE_DIR) + "/ui", bot_id};
    options.stdin_mode = Stdio::null;
    auto child = ChildProcess::spawn(executor, options);
    // On spawn failure the error text comes back in place of stderr with empty output, so the
    // callers' empty-output assertion prints why.
    if (!child) co_return std::pair{std::string(), child.error()};
    std::string out = co_await (*child)->read_all();
    std::string err = co_await (*child)->read_all_stderr();
    co_await (*child)->wait();
    co_return std::pair{out, err};
}

// The official SDK's client pings (an empty result, no error), and a client
// turned away past the bound of connections reads why.
TEST_F(SdkClientTest, PingAndTurnedAway) {
    Json pinged = test::run_sdk_protocol(app, port, "ping");
    EXPECT_EQ(pinged.dump(), R"({"errors":[],"ping":{}})");

    // Each client stays alive in the vector so it keeps its place; the ping reply shows the server
    // took it before the next one connects.
    std::vector<std::unique_ptr<test::LineClient>> served;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        served.push_back(std::make_unique<test::LineClient>(port));
        ASSERT_TRUE(served.back()->request(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).contains("result"));
    }
    // The 65th client's connect fails with the server's reason, answered to its own request.
    Json turned = test::run_sdk_protocol(app, port, "turned-away");
    ASSERT_TRUE(turned.contains("failed")) << turned.dump();
    // The refusal arrives as a JSON-RPC error with code -32000, which the SDK surfaces as its
    // connect failure.
    EXPECT_EQ(turned["failed"], "MCP error -32000: Too many connections; try again") << turned.dump();
}

TEST_F(SdkClientTest, InitialiseListAndCallTools) {
    bot_manager::CreateBotParams params;
    params.channel_binding = bot_manager::ChannelBinding{"telegram-default", "telegram", "tg:42", std::nullopt, {"anyone"}};
    auto bot = bots->create_bot(params);
    ASSERT_TRUE(bot.ok());
    // A queued prompt makes the stop visible: stopping must also empty the queue, as checked
    // below.
    ASSERT_TRUE(bots->enqueue_prompt(bot->id, "waiting", {}, {}, {}, {}).ok());

    // The script is handed the bot's id, and its JSON output holds each step's result under its
    // own key.
    auto [out, err] = boost::asio::co_spawn(app.executor(), run_sdk_client(app.executor(), port, bot->id), boost::asio::use_future).get();
    ASSERT_FALSE(out.empty()) << err;
    Json result = Json::parse(out);
    EXPECT_EQ(result["server"].dump(), R"({"name":"VaxoTrel","version":")" VT_APP_VERSION R"("})");
    EXPECT_EQ(result["tools"].size(), 14u);
    EXPECT_EQ(result["tools"][0], "list_bots");

    EXPECT_EQ(result["stopped"]["content"][0]["text"], "Bot " + bot->id + " stopped");
    EXPECT_EQ(bots->get_bot(bot->id)->status, bot_manager::BotStatus::Stopped);
    EXPECT_EQ(bots->get_bot(bot->id)->queue_length, 0u);

    EXPECT_EQ(result["groups"]["content"][0]["text"], "Sender groups updated. 1 custom group(s) available.");
    // Setting groups through the tool logs exactly one event.
    EXPECT_EQ(events.of("mcp-server:set-sender-groups").size(), 1u);
    // The groups the script set admit sender 42 on the telegram-default binding through the team
    // group.
    EXPECT_TRUE(policies::sender::evaluate_sender(*senders, {"team"}, "telegram", "telegram-default", "42"));

    Json listed = Json::parse(std::string(result["listed"]["content"][0]["text"]));
    EXPECT_EQ(listed[0]["id"], bot->id);
    EXPECT_EQ(listed[0]["status"], "stopped");
    EXPECT_EQ(result["unknown"]["isError"], true);
    EXPECT_EQ(result["unknown"]["content"][0]["text"], "Unknown tool: nope");
}

// Connections that send nothing, as a browser's preconnects, may take every
// place of the server: the oldest gives way, and the real client is served.
TEST_F(SdkClientTest, ServedWhileIdleConnectionsTakeEveryPlace) {
    bot_manager::CreateBotParams params;
    params.channel_binding = bot_manager::ChannelBinding{"telegram-default", "telegram", "tg:42", std::nullopt, {"anyone"}};
    auto bot = bots->create_bot(params);
    ASSERT_TRUE(bot.ok());
    // This io_context is never run: the sockets connect synchronously and then stay silent, each
    // holding one of the server's places.
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        idle.emplace_back(io).connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)});
    }
    auto [out, err] = boost::asio::co_spawn(app.executor(), run_sdk_client(app.executor(), port, bot->id), boost::asio::use_future).get();
    ASSERT_FALSE(out.empty()) << err;
    // The SDK client listing all fourteen tools shows it was served even though every place was
    // already taken.
    EXPECT_EQ(Json::parse(out)["tools"].size(), 14u);
}

}  // namespace
}  // namespace vt::mcp_server
