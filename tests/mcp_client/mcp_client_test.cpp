#include "mcp_client/mcp_client_manager.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/app_version.h"
#include "core/command_registry.h"
#include "app/mcp_commands.h"
#include "mcp_client/mcp_connection.h"
#include "support/run_awaitable.h"
#include "support/test_env.h"
#include "support/files.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const std::string kFakeServer = std::string(VT_TEST_SOURCE_DIR) + "/fakes/mcp/fake_mcp_server.py";
// Debian's interpreter: a version-manager shim would add seconds to every start.
const std::string kPython = "/usr/bin/python3";
const fs::path kReferenceServers = fs::path(VT_TEST_SOURCE_DIR) / "mcp_servers" / "node_modules" / ".bin";

using test::read_file;

std::vector<Json> read_json_lines(const fs::path& p) {
    std::vector<Json> out;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
}

// Waits (without asserting on time) until the fake has logged `count` lines.
void wait_for_lines(const fs::path& log, std::size_t count) {
    EXPECT_TRUE(test::eventually([&] { return read_json_lines(log).size() >= count; }));
}

class McpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        app.manage(std::make_shared<mcp_client::McpClientManager>());
        register_mcp_commands(registry);
        app.start_runtime(4);
    }
    void TearDown() override { app.stop_runtime(); }

    test::Answer call(const std::string& name, Json args = Json::object()) { return test::call(app, registry, name, std::move(args)); }
    std::future<test::Answer> call_later(const std::string& name, Json args) {
        return std::async(std::launch::async, [this, name, args] { return call(name, args); });
    }

    Json fake(const std::string& id, std::vector<std::string> flags = {}) {
        Json args = Json::array({kFakeServer});
        for (auto& f : flags) args.push_back(f);
        return Json{{"id", id}, {"name", "fake " + id}, {"command", kPython}, {"args", args}};
    }
    test::Answer connect(const Json& config) { return call("mcp_connect", Json{{"config", config}}); }
    test::Answer tool(const std::string& server, const std::string& name, Json arguments = Json::object()) {
        return call("mcp_call_tool", Json{{"serverId", server}, {"toolName", name}, {"arguments", std::move(arguments)}});
    }
    std::string text_of(const test::Answer& a) { return a.value["content"][0]["text"].get<std::string>(); }

    test::TempHome home;
    App app;
    CommandRegistry registry;
};

TEST_F(McpClientTest, ConnectListCallAndDisconnect) {
    fs::path log = home.path() / "wire.log";
    auto tools = connect(fake("a", {"--log", log.string()}));
    ASSERT_TRUE(tools.ok) << tools.value;
    ASSERT_GE(tools.value.size(), 2u);
    EXPECT_EQ(
        tools.value[0].dump(),
        R"({"name":"echo","description":"Echo the text back","input_schema":{"type":"object","properties":{"text":{"type":"string"}}}})");
    EXPECT_EQ(tools.value[1].dump(), R"({"name":"bare","description":"","input_schema":null})");

    auto servers = call("mcp_list_servers");
    ASSERT_EQ(servers.value.size(), 1u);
    EXPECT_EQ(servers.value[0]["id"], "a");
    EXPECT_EQ(servers.value[0]["env"], Json::object());

    auto listed = call("mcp_list_tools");
    ASSERT_EQ(listed.value.size(), tools.value.size());
    EXPECT_EQ(listed.value[0], Json::array({"a", tools.value[0]}));

    auto echoed = tool("a", "echo", {{"text", "héllo"}});
    ASSERT_TRUE(echoed.ok) << echoed.value;
    EXPECT_EQ(echoed.value.dump(), R"({"content":[{"type":"text","text":"héllo"}],"is_error":false})");

    // The handshake on the wire: ids 1 and 2, a notification without id, then the call as id 3.
    auto wire = read_json_lines(log);
    ASSERT_EQ(wire.size(), 4u);
    EXPECT_EQ(
        wire[0].dump(),
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"VaxoTrel","version":")" VT_APP_VERSION
        R"("},"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(wire[1].dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(wire[2].dump(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    EXPECT_EQ(wire[3].dump(), R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"text":"héllo"},"name":"echo"}})");

    EXPECT_EQ(call("mcp_disconnect", {{"serverId", "a"}}).value, Json(nullptr));
    EXPECT_EQ(call("mcp_list_servers").value, Json::array());
    EXPECT_EQ(call("mcp_list_tools").value, Json::array());
    auto gone = tool("a", "echo");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "MCP server 'a' not connected");
    auto again = call("mcp_disconnect", {{"serverId", "never"}});
    EXPECT_TRUE(again.ok);
}

TEST_F(McpClientTest, ToolResultsAndErrors) {
    ASSERT_TRUE(connect(fake("a")).ok);
    struct Case {
        const char* tool;
        bool ok;
        const char* value;
    } cases[] = {
        {"null_result", true, R"j({"content":[{"type":"text","text":"(no result)"}],"is_error":false})j"},
        {"flagged", true,
         R"({"content":[{"type":"text","text":"first"},{"type":"image","text":""},{"type":"text","text":"third"}],"is_error":true})"},
        {"number_result", false,
         "\"Failed to parse tool result: invalid type: integer `42`, expected struct McpToolResult \u2014 raw: 42\""},
        {"error_and_result", false, R"("MCP error: tool blew up")"},
        {"nope", false, R"("MCP error: unknown tool nope")"},
    };
    for (const auto& c : cases) {
        auto r = tool("a", c.tool);
        EXPECT_EQ(r.ok, c.ok) << c.tool;
        EXPECT_EQ(r.value.dump(), c.value) << c.tool;
    }
    auto bad_args = call("mcp_connect", {{"config", {{"name", "n"}, {"command", "c"}, {"args", Json::array()}}}});
    EXPECT_EQ(bad_args.value, "invalid args `config` for command `mcp_connect`: missing field `id`");
}

TEST_F(McpClientTest, NoiseAroundRepliesIsSkipped) {
    auto tools = connect(fake("n", {"--noise"}));
    ASSERT_TRUE(tools.ok) << tools.value;
    EXPECT_EQ(tools.value[0]["name"], "echo");
    auto r = tool("n", "echo", {{"text", "through"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(text_of(r), "through");
}

TEST_F(McpClientTest, ServersThatFailTheHandshake) {
    struct Case {
        std::vector<std::string> flags;
        std::string command;
        bool ok;
        std::string value;  // the error, or the tool list
    } cases[] = {
        {{"--tools-error"}, kPython, false, R"("MCP error: Method not found")"},
        {{"--tools-missing"}, kPython, true, "[]"},
        {{"--bad-tool"}, kPython, true, "[]"},
        {{"--protocol", "1999-01-01"}, kPython, true, ""},
        {{},
         "no-such-mcp-program",
         false,
         R"j("Failed to spawn MCP server 'no-such-mcp-program': No such file or directory (os error 2)")j"},
    };
    for (auto& c : cases) {
        Json config = fake("x", c.flags);
        config["command"] = c.command;
        auto r = connect(config);
        EXPECT_EQ(r.ok, c.ok) << c.value;
        if (!c.value.empty()) {
            EXPECT_EQ(r.value.dump(), c.value);
        }
    }
    // A server that is gone at once: either its output ends or the write fails.
    auto gone = connect(fake("x", {"--exit-at-once"}));
    ASSERT_FALSE(gone.ok);
    std::string text = gone.value.get<std::string>();
    EXPECT_TRUE(text == "MCP server closed connection" || text.rfind("Failed to write to MCP server: ", 0) == 0) << text;
}

TEST_F(McpClientTest, BrokenServersNeverTakeTheAppDown) {
    ASSERT_TRUE(connect(fake("a")).ok);
    auto invalid = tool("a", "invalid_utf8");
    EXPECT_FALSE(invalid.ok);
    EXPECT_EQ(invalid.value, "Failed to read from MCP server: line is not valid UTF-8");
    // The bad line is consumed; the connection goes on.
    EXPECT_EQ(text_of(tool("a", "echo", {{"text", "still"}})), "still");

    auto exited = tool("a", "exit");
    EXPECT_EQ(exited.value, "MCP server closed connection");
    // Writing to the dead server fails as a sentence; the process lives on.
    auto after = tool("a", "echo");
    EXPECT_FALSE(after.ok);
    std::string text = after.value.get<std::string>();
    EXPECT_TRUE(text == "MCP server closed connection" || text == "Failed to write to MCP server: Broken pipe (os error 32)") << text;
    EXPECT_EQ(call("mcp_list_servers").value.size(), 1u);
}

TEST_F(McpClientTest, ALineWithoutEndEndsTheConnectionNotTheApp) {
    const std::string too_long = "Failed to read from MCP server: line longer than 64 MiB";
    // During the handshake: output without a line feed, endless or longer than any line may be.
    struct Case {
        const char* what;
        std::string script;
    } cases[] = {
        {"endless", "exec cat /dev/zero"},
        {"long, then silent", "head -c 80000000 /dev/zero; exec sleep 600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = connect(Json{{"id", "long"}, {"name", "long"}, {"command", "sh"}, {"args", Json::array({"-c", c.script})}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, too_long);
    }
    EXPECT_EQ(call("mcp_list_servers").value, Json::array());

    // A connected server that starts such a line: that call fails, the server is
    // ended, and every other server goes on.
    ASSERT_TRUE(connect(fake("a")).ok);
    ASSERT_TRUE(connect(fake("b")).ok);
    auto endless = tool("a", "endless_line");
    EXPECT_FALSE(endless.ok);
    EXPECT_EQ(endless.value, too_long);
    auto after = tool("a", "echo", {{"text", "again"}});
    EXPECT_FALSE(after.ok);
    std::string text = after.value.get<std::string>();
    EXPECT_TRUE(text == "MCP server closed connection" || text == "Failed to write to MCP server: Broken pipe (os error 32)") << text;
    EXPECT_EQ(text_of(tool("b", "echo", {{"text", "still"}})), "still");
}

TEST_F(McpClientTest, ReconnectReplacesAndAFailedConnectKeepsTheOld) {
    ASSERT_TRUE(connect(fake("a")).ok);
    auto second = connect(fake("a", {"--tools-missing"}));
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(call("mcp_list_servers").value.size(), 1u);
    EXPECT_EQ(call("mcp_list_tools").value, Json::array());

    Json failing = fake("a");
    failing["command"] = "no-such-mcp-program";
    EXPECT_FALSE(connect(failing).ok);
    auto servers = call("mcp_list_servers");
    ASSERT_EQ(servers.value.size(), 1u);
    EXPECT_EQ(servers.value[0]["command"], kPython);
    EXPECT_EQ(text_of(tool("a", "echo", {{"text", "kept"}})), "kept");
}

TEST_F(McpClientTest, EnvironmentAndWorkingFolderReachTheServer) {
    fs::path work = home.path() / "work";
    fs::create_directories(work);
    Json config = fake("e");
    config["cwd"] = work.string();
    config["env"] = {{"VT_FAKE_SETTING", "on"}};
    ASSERT_TRUE(connect(config).ok);
    EXPECT_EQ(text_of(tool("e", "env", {{"name", "VT_FAKE_SETTING"}})), "on");
    EXPECT_EQ(text_of(tool("e", "env", {{"name", "HOME"}})), std::getenv("HOME"));
    EXPECT_EQ(text_of(tool("e", "cwd")), work.string());
}

TEST_F(McpClientTest, AWaitingServerHoldsUpOnlyItsOwnCalls) {
    fs::path log = home.path() / "slow.log";
    ASSERT_TRUE(connect(fake("slow", {"--log", log.string()})).ok);
    ASSERT_TRUE(connect(fake("fast")).ok);
    fs::path release = home.path() / "release";

    auto waiting =
        call_later("mcp_call_tool", {{"serverId", "slow"}, {"toolName", "slow"}, {"arguments", {{"release", release.string()}}}});
    wait_for_lines(log, 4);
    auto queued = call_later("mcp_call_tool", {{"serverId", "slow"}, {"toolName", "echo"}, {"arguments", {{"text", "next"}}}});

    // Other servers, listings and the lookup of an unknown server go on meanwhile.
    EXPECT_EQ(text_of(tool("fast", "echo", {{"text", "meanwhile"}})), "meanwhile");
    EXPECT_EQ(call("mcp_list_servers").value.size(), 2u);
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    std::ofstream(release) << "go";
    auto slow = waiting.get();
    ASSERT_TRUE(slow.ok) << slow.value;
    EXPECT_EQ(text_of(queued.get()), "next");
}

// The test's own thread runs every handler of these calls, so once poll()
// returns each call has gone as far as it can without the server: a request it
// was going to write is in the server's pipe by then.
TEST_F(McpClientTest, TheNextCallToAServerIsWrittenOnlyAfterTheReply) {
    fs::path log = home.path() / "slow.log";
    fs::path release = home.path() / "release";
    auto config = mcp_client::McpServerConfig::from_json(fake("slow", {"--log", log.string()}));
    ASSERT_TRUE(config);
    boost::asio::io_context io;
    // Kept busy while idle between calls: poll() on a context that ran out of work does nothing.
    auto busy = boost::asio::make_work_guard(io);
    mcp_client::McpClientManager manager;
    auto spawn = [&io]<class T>(boost::asio::awaitable<T> work) {
        auto out = std::make_shared<std::optional<T>>();
        boost::asio::co_spawn(io, test::store_result(std::move(work), out.get()), [out](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        return out;
    };
    auto until_done = [&io](const auto& out) {
        while (!out->has_value()) io.run_one();
    };

    auto connected = spawn(manager.connect(*config));
    until_done(connected);
    ASSERT_TRUE(**connected) << (*connected)->error();

    auto first = spawn(manager.call_tool("slow", "slow", Json{{"release", release.string()}}));
    ASSERT_TRUE(test::eventually([&] {
        io.poll();
        return read_json_lines(log).size() >= 4;
    }));
    auto second = spawn(manager.call_tool("slow", "echo", Json{{"text", "next"}}));
    io.poll();
    EXPECT_FALSE(first->has_value());
    EXPECT_FALSE(second->has_value());

    // Released now, the server answers the first call with whether the second already waits behind it.
    std::ofstream(release) << "go";
    until_done(first);
    ASSERT_TRUE(**first) << (*first)->error();
    EXPECT_EQ((**first)->content.at(0).text, "alone");
    until_done(second);
    ASSERT_TRUE(**second) << (*second)->error();
    EXPECT_EQ((**second)->content.at(0).text, "next");
    auto wire = read_json_lines(log);
    ASSERT_EQ(wire.size(), 5u);
    EXPECT_EQ(wire[4]["params"]["name"], "echo");

    bool gone = false;
    boost::asio::co_spawn(io, manager.disconnect("slow"), [&gone](std::exception_ptr) { gone = true; });
    while (!gone) io.run_one();
}

TEST_F(McpClientTest, DisconnectEndsACallThatWaitsForever) {
    fs::path log = home.path() / "slow.log";
    ASSERT_TRUE(connect(fake("s", {"--log", log.string()})).ok);
    auto waiting = call_later("mcp_call_tool",
                              {{"serverId", "s"}, {"toolName", "slow"}, {"arguments", {{"release", (home.path() / "never").string()}}}});
    wait_for_lines(log, 4);
    EXPECT_TRUE(call("mcp_disconnect", {{"serverId", "s"}}).ok);
    auto ended = waiting.get();
    EXPECT_FALSE(ended.ok);
    EXPECT_EQ(ended.value, "MCP server closed connection");
    EXPECT_EQ(call("mcp_list_servers").value, Json::array());
}

TEST_F(McpClientTest, AHandshakeWithoutAnswerEndsByDisconnectOrTimeLimit) {
    fs::path log = home.path() / "hang.log";
    auto pending = call_later("mcp_connect", {{"config", fake("h", {"--hang", "--log", log.string()})}});
    wait_for_lines(log, 1);
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // A disconnect of that id ends the connect (so it was still waiting); other servers are not touched.
    ASSERT_TRUE(connect(fake("other")).ok);
    EXPECT_TRUE(call("mcp_disconnect", {{"serverId", "h"}}).ok);
    auto ended = pending.get();
    EXPECT_FALSE(ended.ok);
    EXPECT_EQ(ended.value, "MCP server 'h' was disconnected before it finished connecting");
    auto servers = call("mcp_list_servers").value;
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["id"], "other");

    // With nobody to disconnect it, the time limit ends the handshake.
    App quick;
    CommandRegistry quick_registry;
    quick.manage(std::make_shared<mcp_client::McpClientManager>(std::chrono::seconds(2)));
    register_mcp_commands(quick_registry);
    quick.start_runtime(2);
    auto timed = test::call(quick, quick_registry, "mcp_connect", {{"config", fake("h", {"--hang"})}});
    EXPECT_FALSE(timed.ok);
    EXPECT_EQ(timed.value, "MCP server 'h' did not finish its initialize handshake in time (limit: 2 seconds)");
    EXPECT_EQ(test::call(quick, quick_registry, "mcp_list_servers").value, Json::array());
    quick.stop_runtime();
}

// Half of a surrogate pair is valid JSON text: it reads as U+FFFD, in a
// result and in a tool description, and nothing waits on it.
TEST_F(McpClientTest, LoneSurrogatesReadAsTheReplacementCharacter) {
    auto tools = connect(fake("s", {"--lone-surrogate"}));
    ASSERT_TRUE(tools.ok) << tools.value;
    EXPECT_EQ(tools.value[0]["description"], "Sunny \xEF\xBF\xBD");
    ASSERT_TRUE(connect(fake("a")).ok);
    auto cut = tool("a", "lone_surrogate");
    ASSERT_TRUE(cut.ok) << cut.value;
    EXPECT_EQ(text_of(cut), "Weather: sunny \xEF\xBF\xBD");
}

// Requests of the server during a call are answered (ping with an empty
// result, the rest with "Method not found"), so the server can finish.
TEST_F(McpClientTest, RequestsOfTheServerAreAnswered) {
    ASSERT_TRUE(connect(fake("a")).ok);
    auto asked = tool("a", "ask_client");
    ASSERT_TRUE(asked.ok) << asked.value;
    EXPECT_EQ(text_of(asked),
              R"([{"jsonrpc":"2.0","id":"s1","error":{"code":-32601,"message":"Method not found: sampling/createMessage"}},)"
              R"({"jsonrpc":"2.0","id":77,"result":{}}])");
}

// A call that is never answered ends when its page goes, when the user stops
// it, or at the call limit; the server's next call is sent and answered, and
// the server is told which request was given up.
TEST_F(McpClientTest, ANeverAnsweredCallEndsAndTheServerGoesOn) {
    fs::path log = home.path() / "hang.log";
    ASSERT_TRUE(connect(fake("h", {"--log", log.string()})).ok);
    const std::string stopped = "Stopped: the call of 'hang' was stopped before MCP server 'h' answered";

    // Its page closed.
    auto from_page =
        test::call_from_page(app, registry, 7, "mcp_call_tool", {{"serverId", "h"}, {"toolName", "hang"}, {"arguments", Json::object()}});
    wait_for_lines(log, 4);
    app.page_gone(7);
    auto ended = from_page.get();
    EXPECT_FALSE(ended.ok);
    EXPECT_EQ(ended.value, stopped);
    EXPECT_EQ(text_of(tool("h", "echo", {{"text", "next"}})), "next");
    auto wire = read_json_lines(log);
    ASSERT_GE(wire.size(), 5u);
    EXPECT_EQ(wire[4].dump(),
              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":")" + stopped + R"("}})");

    // Stopped by the user, named by the page; also a stop that overtakes its call.
    auto named = call_later("mcp_call_tool", {{"serverId", "h"}, {"toolName", "hang"}, {"arguments", Json::object()}, {"callId", "c1"}});
    wait_for_lines(log, 7);
    EXPECT_TRUE(call("mcp_cancel_call", {{"callId", "c1"}}).ok);
    EXPECT_EQ(named.get().value, stopped);
    EXPECT_TRUE(call("mcp_cancel_call", {{"callId", "c2"}}).ok);
    EXPECT_EQ(tool("h", "echo", {{"text", "x"}}).value.dump(), R"({"content":[{"type":"text","text":"x"}],"is_error":false})");
    auto early = call("mcp_call_tool", {{"serverId", "h"}, {"toolName", "hang"}, {"arguments", Json::object()}, {"callId", "c2"}});
    EXPECT_EQ(early.value, stopped);

    // With nobody to stop it, the call limit ends it.
    App quick;
    CommandRegistry quick_registry;
    mcp_client::McpLimits limits;
    limits.call = std::chrono::seconds(1);
    quick.manage(std::make_shared<mcp_client::McpClientManager>(limits));
    register_mcp_commands(quick_registry);
    quick.start_runtime(2);
    ASSERT_TRUE(test::call(quick, quick_registry, "mcp_connect", {{"config", fake("h")}}).ok);
    auto timed =
        test::call(quick, quick_registry, "mcp_call_tool", {{"serverId", "h"}, {"toolName", "hang"}, {"arguments", Json::object()}});
    EXPECT_EQ(timed.value, "MCP server 'h' did not answer the call of 'hang' in time (limit: 1 seconds)");
    auto after =
        test::call(quick, quick_registry, "mcp_call_tool", {{"serverId", "h"}, {"toolName", "echo"}, {"arguments", {{"text", "on"}}}});
    EXPECT_EQ(text_of(after), "on");
    quick.stop_runtime();
}

// A call waiting for its turn behind a call that hangs ends at once when it is
// stopped, and is never written to the server; the one ahead goes on waiting.
TEST_F(McpClientTest, AStopEndsACallWaitingForItsTurn) {
    fs::path log = home.path() / "hang.log";
    ASSERT_TRUE(connect(fake("h", {"--log", log.string()})).ok);
    auto ahead =
        test::call_from_page(app, registry, 7, "mcp_call_tool", {{"serverId", "h"}, {"toolName", "hang"}, {"arguments", Json::object()}});
    wait_for_lines(log, 4);
    auto queued = call_later("mcp_call_tool", {{"serverId", "h"}, {"toolName", "hang"}, {"arguments", Json::object()}, {"callId", "q"}});
    EXPECT_TRUE(call("mcp_cancel_call", {{"callId", "q"}}).ok);
    // Bounded, so that a stop that does not reach the waiting call fails here rather than hangs.
    const bool ended = queued.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    EXPECT_EQ(ahead.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    app.page_gone(7);
    EXPECT_FALSE(ahead.get().ok);
    ASSERT_TRUE(ended);
    EXPECT_EQ(queued.get().value, "Stopped: the call of 'hang' was stopped before MCP server 'h' answered");

    EXPECT_EQ(text_of(tool("h", "echo", {{"text", "on"}})), "on");
    auto wire = read_json_lines(log);
    ASSERT_EQ(wire.size(), 6u);
    EXPECT_EQ(wire[4]["method"], "notifications/cancelled");
    // The stopped call took no id: the next call is the fourth request.
    EXPECT_EQ(wire[5]["id"], 4);
    EXPECT_EQ(wire[5]["params"]["name"], "echo");
}

asio::awaitable<std::optional<Result<mcp_client::RpcResult>>> request_within(std::shared_ptr<mcp_client::McpConnection> connection,
                                                                             std::string tool, mcp_client::WaitBounds bounds,
                                                                             std::chrono::seconds guard) {
    auto executor = co_await asio::this_coro::executor;
    Json params{{"name", tool}, {"arguments", Json::object()}};
    std::string method = "tools/call";
    auto sent = connection->send_request(std::move(method), std::move(params), std::move(bounds));
    asio::steady_timer timer(executor, guard);
    auto waited = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(sent) || std::move(waited));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

// A call's time limit counts from when it was made, also while it waits behind
// another call that never ends.
TEST_F(McpClientTest, ACallsLimitCountsFromWhenItWasMade) {
    auto config = mcp_client::McpServerConfig::from_json(fake("h"));
    ASSERT_TRUE(config);
    auto outcome = test::run_awaitable([](mcp_client::McpServerConfig config) -> asio::awaitable<std::string> {
        auto executor = co_await asio::this_coro::executor;
        auto started = mcp_client::McpConnection::start(executor, std::move(config));
        if (!started) co_return "start: " + started.error();
        auto opened = co_await (*started)->initialize(std::chrono::minutes(2));
        if (!opened) co_return "initialize: " + opened.error();
        auto connection = opened->connection;
        auto ahead = std::make_shared<std::optional<Result<mcp_client::RpcResult>>>();
        mcp_client::WaitBounds no_bounds;
        asio::co_spawn(executor, test::store_result(connection->send_request("tools/call", Json{{"name", "hang"}}, no_bounds), ahead.get()),
                       asio::detached);
        mcp_client::WaitBounds bounds;
        bounds.limit = std::chrono::milliseconds(300);
        bounds.limit_text = "limit passed";
        auto behind = co_await request_within(connection, "echo", std::move(bounds), std::chrono::seconds(60));
        std::string seen = !behind ? "still waiting" : *behind ? "answered" : behind->error();
        if (ahead->has_value()) seen += ", and the call ahead ended";
        co_await connection->end(std::chrono::seconds(2));
        co_return seen;
    }(std::move(*config)));
    EXPECT_EQ(outcome, "limit passed");
}

// A result past the bound reaches the page cut, with the marker, on a character boundary.
TEST_F(McpClientTest, AHugeResultIsCut) {
    ASSERT_TRUE(connect(fake("a")).ok);
    const std::size_t count = mcp_client::kResultTextLimit / 2 + 1000;  // two bytes each
    auto big = tool("a", "big", {{"count", count}});
    ASSERT_TRUE(big.ok);
    ASSERT_EQ(big.value["content"].size(), 1u);
    // The bound holds the item's own bytes and its type's too.
    std::string kept;
    for (std::size_t i = 0; i < (mcp_client::kResultTextLimit - mcp_client::kResultItemBytes - 4) / 2; ++i) kept += "\xC3\xA9";
    EXPECT_EQ(text_of(big), kept + "\n\n[output truncated at 100KB]");
    auto small = tool("a", "big", {{"count", 3}});
    EXPECT_EQ(text_of(small), "\xC3\xA9\xC3\xA9\xC3\xA9");
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Answers far past the bound, each in another field: what reaches the page is
// within the bound, whichever field held the bytes, and says once that it was cut.
TEST_F(McpClientTest, HostileResultsReachThePageWithinTheBound) {
    const std::string hostile = std::string(VT_TEST_SOURCE_DIR) + "/fakes/mcp/hostile_mcp_server.py";
    ASSERT_TRUE(connect(Json{{"id", "h"}, {"name", "hostile"}, {"command", kPython}, {"args", Json::array({hostile})}}).ok);
    const std::string marker = mcp_client::kResultCutMarker;
    const std::size_t bytes = std::size_t{8} << 20;
    struct Row {
        const char* tool;
        bool ok;
        std::function<void(const Json&)> check;  // of the value that reached the caller
    } rows[] = {
        {"huge_type", true,
         [](const Json& v) {
             ASSERT_EQ(v["content"].size(), 1u);
             EXPECT_EQ(v["content"][0]["type"].get<std::string>().substr(0, 3), "ttt");
         }},
        {"many_items", true, [](const Json& v) { EXPECT_GT(v["content"].size(), 1000u); }},
        {"long_text", true, [](const Json& v) { EXPECT_EQ(v["content"][0]["text"].get<std::string>().substr(0, 3), "aaa"); }},
        {"long_escapes", true,
         [](const Json& v) { EXPECT_EQ(v["content"][0]["text"].get<std::string>().substr(0, 4), "\xC3\xA9\xC3\xA9"); }},
        // Nothing the page shows was cut, but the answer was: it says so after its last item.
        {"nested", true,
         [&marker](const Json& v) {
             ASSERT_EQ(v["content"].size(), 2u);
             EXPECT_EQ(v["content"][0]["type"], "resource");
             EXPECT_EQ(v["content"][1]["text"], "after" + marker);
         }},
        // What came first filled the bound: the items are not there to read, and the error says it was cut.
        {"meta_first", false,
         [](const Json& v) { EXPECT_EQ(v.get<std::string>().rfind("Failed to parse tool result: missing field `content`", 0), 0u); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool);
        auto r = tool("h", row.tool, {{"bytes", bytes}});
        ASSERT_EQ(r.ok, row.ok) << r.value.dump().substr(0, 300);
        row.check(r.value);
        // What the page shows: the items' fields, or the error.
        std::string shown;
        std::size_t size = 0;
        if (row.ok) {
            for (const auto& item : r.value["content"]) {
                shown += item["type"].get<std::string>() + item["text"].get<std::string>();
                size += mcp_client::kResultItemBytes + item["type"].get<std::string>().size() + item["text"].get<std::string>().size();
            }
        } else {
            shown = r.value.get<std::string>();
            const std::string raw = " \u2014 raw: ";
            ASSERT_NE(shown.find(raw), std::string::npos);
            size = shown.size() - shown.find(raw) - raw.size();
        }
        EXPECT_EQ(occurrences(shown, marker), 1u);
        EXPECT_LE(size, mcp_client::kResultTextLimit + marker.size()) << shown.substr(0, 200);
    }
    // Within the bounds, the server goes on as before.
    auto small = tool("h", "long_text", {{"bytes", 5}});
    EXPECT_EQ(small.value.dump(), R"({"content":[{"type":"text","text":"aaaaa"}],"is_error":false})");
}

bool process_gone(pid_t pid) {
    // A child of the test that ended is reaped here, so it stops counting.
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::pair<pid_t, pid_t> pids_of(const std::string& text) {
    std::istringstream in(text);
    pid_t server = 0, child = 0;
    in >> server >> child;
    return {server, child};
}

// A server that keeps running when its input ends, with a child of its own:
// disconnecting, reconnecting and the app's exit each end its process group.
TEST_F(McpClientTest, ServersThatIgnoreTheEndOfInputAreEnded) {
    ASSERT_TRUE(connect(fake("d", {"--ignore-eof"})).ok);
    auto [server, child] = pids_of(text_of(tool("d", "pids")));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(call("mcp_disconnect", {{"serverId", "d"}}).ok);
    EXPECT_TRUE(test::eventually([&] { return process_gone(server) && process_gone(child); }));

    ASSERT_TRUE(connect(fake("r", {"--ignore-eof"})).ok);
    auto first = pids_of(text_of(tool("r", "pids")));
    ASSERT_TRUE(connect(fake("r", {"--ignore-eof"})).ok);
    auto second = pids_of(text_of(tool("r", "pids")));
    EXPECT_NE(first.first, second.first);
    EXPECT_TRUE(test::eventually([&] { return process_gone(first.first) && process_gone(first.second); }));
    EXPECT_FALSE(process_gone(second.first));

    mcp_client::end_servers_at_exit();
    EXPECT_TRUE(test::eventually([&] { return process_gone(second.first) && process_gone(second.second); }));
}

TEST_F(McpClientTest, ReferenceServers) {
    ASSERT_TRUE(fs::exists(kReferenceServers / "mcp-server-everything")) << "reference MCP servers missing: run scripts/install-deps.sh";
    Json everything{{"id", "everything"},
                    {"name", "everything"},
                    {"command", (kReferenceServers / "mcp-server-everything").string()},
                    {"args", Json::array()}};
    auto tools = connect(everything);
    ASSERT_TRUE(tools.ok) << tools.value;
    bool has_echo = false;
    for (const auto& t : tools.value) has_echo = has_echo || t["name"] == "echo";
    EXPECT_TRUE(has_echo);
    auto echoed = tool("everything", "echo", {{"message", "hi"}});
    ASSERT_TRUE(echoed.ok) << echoed.value;
    EXPECT_EQ(text_of(echoed), "Echo: hi");

    fs::path shared = home.path() / "shared";
    fs::create_directories(shared);
    std::ofstream(shared / "a.txt") << "a";
    Json filesystem{{"id", "fs"},
                    {"name", "filesystem"},
                    {"command", (kReferenceServers / "mcp-server-filesystem").string()},
                    {"args", Json::array({shared.string()})}};
    ASSERT_TRUE(connect(filesystem).ok);
    auto listed = tool("fs", "list_directory", {{"path", shared.string()}});
    ASSERT_TRUE(listed.ok) << listed.value;
    EXPECT_NE(text_of(listed).find("[FILE] a.txt"), std::string::npos);

    EXPECT_EQ(call("mcp_list_servers").value.size(), 2u);
    EXPECT_TRUE(call("mcp_disconnect", {{"serverId", "everything"}}).ok);
    EXPECT_TRUE(call("mcp_disconnect", {{"serverId", "fs"}}).ok);
    EXPECT_EQ(call("mcp_list_tools").value, Json::array());
}

}  // namespace
}  // namespace vt
