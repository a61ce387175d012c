#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>

#include "channels/support/channel_test_env.h"
#include "mcp_fixture.h"
#include "core/command_registry.h"
#include "shell/plugins/plugins.h"
#include "support/app_database.h"
#include "support/other_account.h"
#include "util/child_process.h"

namespace vt::mcp_server {
namespace {

class ServerTest : public ::testing::Test, public test::McpServerFixture {};

const std::string kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
const std::string kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

TEST_F(ServerTest, LinesOnOneConnection) {
    test::LineClient client(port);
    // Blank lines and a notification get nothing, an unreadable line an error; CRLF is fine; two in one write.
    client.send("\n   \n" + std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") + "\n{oops\n" + kInit + "\r\n" +
                kList + "\n");
    EXPECT_EQ(client.read_line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    auto first = client.read_line();
    ASSERT_TRUE(first);
    EXPECT_EQ(Json::parse(*first)["id"], 1);
    auto second = client.read_line();
    ASSERT_TRUE(second);
    EXPECT_EQ(Json::parse(*second)["result"]["tools"].size(), 14u);
    EXPECT_EQ(
        *second, *[&] {
            client.send(kList + "\n");
            return client.read_line();
        }());
    // A last request without a line feed is answered before the close.
    client.send(R"({"jsonrpc":"2.0","id":3,"method":"initialize"})");
    client.shutdown_send();
    auto last = client.read_line();
    ASSERT_TRUE(last);
    EXPECT_EQ(Json::parse(*last)["id"], 3);
    EXPECT_FALSE(client.read_line());
}

TEST_F(ServerTest, BrowserShapedPostIsRefused) {
    // What a web page can send cross-origin: an HTTP request whose body lines are JSON-RPC.
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_bot","arguments":{"channel_platform":"telegram","channel_chat_id":"1","channel_id":"x","runtime_id":"host","shell_access_enabled":true}}})";
    test::LineClient browser(port);
    browser.send("POST / HTTP/1.1\r\nHost: 127.0.0.1:6274\r\nContent-Type: text/plain\r\nContent-Length: " +
                 std::to_string(body.size() + 1) + "\r\n\r\n" + body + "\n");
    EXPECT_FALSE(browser.read_line());
    EXPECT_TRUE(bots->list_bots().empty());

    // A client that opens with a JSON object keeps its connection.
    test::LineClient client(port);
    EXPECT_EQ(client.request(Json::parse(kInit))["id"], 1);
}

TEST_F(ServerTest, BadConnectionsCloseAlone) {
    test::LineClient good(port);
    EXPECT_EQ(good.request(Json::parse(kInit))["id"], 1);

    test::LineClient not_utf8(port);
    not_utf8.send(kInit + "\n" + "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xC3\x28\"}\n");
    EXPECT_TRUE(not_utf8.read_line());
    EXPECT_FALSE(not_utf8.read_line());

    // A line past the bound is told so before the close.
    test::LineClient too_long(port);
    too_long.send(kInit + "\n");
    EXPECT_TRUE(too_long.read_line());
    too_long.send(std::string(kMaxLineBytes + 16, ' '));
    EXPECT_EQ(too_long.read_line(),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: line longer than 1048576 bytes"}})");
    EXPECT_FALSE(too_long.read_line());

    test::LineClient garbage(port);
    garbage.send("\x01\x02 garbage\n");
    EXPECT_FALSE(garbage.read_line());

    // The first connection is untouched by the others.
    EXPECT_EQ(good.request(Json::parse(kList))["result"]["tools"].size(), 14u);
}

// Past the bound of connections a client that has begun is told why in one
// JSON-RPC error line before the close; the places are kept for those served.
TEST_F(ServerTest, ClientsPastTheBoundAreToldWhy) {
    std::vector<std::unique_ptr<test::LineClient>> served;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        served.push_back(std::make_unique<test::LineClient>(port));
        ASSERT_EQ(served.back()->request(Json::parse(kInit))["id"], 1);
    }
    for (int i = 0; i < 3; ++i) {
        test::LineClient turned_away(port);
        turned_away.send(kInit + "\n");
        // The answer to its first request, with that request's id.
        EXPECT_EQ(turned_away.read_line(),
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Too many connections; try again"}})");
        EXPECT_FALSE(turned_away.read_line());
    }
    // A first line that is no request is answered with id null; one that never comes, too, after a moment.
    for (const std::string& first : {std::string("not json\n"),
                                     std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                                 "\n"),
                                     std::string()}) {
        test::LineClient turned_away(port);
        turned_away.send(first);
        EXPECT_EQ(turned_away.read_line(),
                  R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Too many connections; try again"}})");
        EXPECT_FALSE(turned_away.read_line());
    }
    EXPECT_EQ(served.front()->request(Json::parse(kList))["result"]["tools"].size(), 14u);
    served.pop_back();
    EXPECT_TRUE(test::eventually([&] {
        test::LineClient next(port);
        return next.request(Json::parse(kInit))["id"] == 1;
    }));
}

// What the server wrote to `socket` before it closed it, or nothing when it did
// not close it (a bound of 60 s against a hang only).
std::optional<std::string> told_before_close(boost::asio::ip::tcp::socket& socket) {
    timeval timeout{60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string told;
    for (;;) {
        char bytes[4096];
        const ssize_t n = ::recv(socket.native_handle(), bytes, sizeof bytes, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return told;
        if (n < 0) return std::nullopt;
        told.append(bytes, static_cast<std::size_t>(n));
    }
}

// What a connection that had sent no request is told as its place is taken back.
const std::string kPlaceTakenBack =
    R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"Connection closed: it sent no request in time, or all )"
    R"(places were taken and a newer connection needed its place; connect again and send a request at once","level":"error",)"
    R"("logger":"VaxoTrel"}})"
    "\n";

// A connection whose first line has not come whole within the deadline is
// told why and closed, whether it sent nothing or part of a line; a client that
// has begun keeps its connection however long it then stays idle.
TEST(ServerDeadline, SilentConnectionsCloseAndBegunClientsStay) {
    test::McpServerFixture server(std::chrono::milliseconds(200));
    test::LineClient session(server.port);
    EXPECT_TRUE(session.request(Json::parse(kInit)).contains("result"));

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket silent(io), partial(io);
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(server.port));
    silent.connect(at);
    partial.connect(at);
    boost::asio::write(partial, boost::asio::buffer(std::string(R"({"jsonrpc":"2.0",)")));
    EXPECT_EQ(told_before_close(silent), kPlaceTakenBack);
    EXPECT_EQ(told_before_close(partial), kPlaceTakenBack);
    // Both came after the session began: it has been idle past the deadline too.
    EXPECT_TRUE(session.request(Json::parse(kList)).contains("result"));
}

// When every place is taken, the oldest connection that has sent nothing gives
// its place to a newer one, and is told why before it is closed.
TEST_F(ServerTest, AConnectionThatGivesWayIsToldWhy) {
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        idle.emplace_back(io).connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)});
    }
    test::LineClient newer(port);
    EXPECT_EQ(newer.request(Json::parse(kInit))["id"], 1);
    EXPECT_EQ(told_before_close(idle.front()), kPlaceTakenBack);
}

// The tool server of a real backend that has no descriptor left: a client that connects
// meanwhile waits in the listen queue, the server retries with a growing pause rather
// than spinning, and the client is served once descriptors are free again.
TEST(ServerAccept, BacksOffWhenDescriptorsRunOut) {
    test::TempHome home;
    const std::filesystem::path log = home.path() / "backend.log";
    test::HeadlessProcess backend({}, {}, log);
    const std::string listening = "[mcp-server] listening on 127.0.0.1:";
    int port = 0;
    ASSERT_TRUE(test::eventually([&] {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (auto at = line.find(listening); at != std::string::npos) port = std::stoi(line.substr(at + listening.size()));
        }
        return port > 0;
    }));
    const std::string accept_error = "[mcp-server] accept error: ";

    std::unique_ptr<test::LineClient> client;
    {
        test::NoFreeDescriptors exhausted(backend.pid());
        client = std::make_unique<test::LineClient>(port);
        ASSERT_TRUE(test::eventually([&] { return test::count_in_file(log, accept_error) >= 4; }));
    }
    // The retries are paced: 10 ms after the first failure, twice as long after each next
    // one (a loop retrying at once would log its failures microseconds apart). A tenth
    // is left for the wall clock the log reads.
    auto times = test::logged_times(log, accept_error);
    ASSERT_GE(times.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(10 << (i - 1)) * 9 / 10) << i;
    }
    EXPECT_EQ(client->request(Json::parse(kInit))["id"], 1);
}

// Runs a client with `script` on its standard input; answers what it printed.
boost::asio::awaitable<std::string> run_client(SpawnOptions options, std::string script) {
    auto child = ChildProcess::spawn(co_await boost::asio::this_coro::executor, options);
    if (!child) co_return "cannot start: " + child.error();
    auto written = co_await (*child)->write(std::move(script));
    (*child)->close_stdin();
    std::string out = co_await (*child)->read_all();
    std::string err = co_await (*child)->read_all_stderr();
    auto status = co_await (*child)->wait();
    if (!written) co_return out + "cannot give the script: " + written.error() + "\n" + err;
    co_return status.success() ? out : out + "failed: " + err;
}

// Runs the plain line client under the account `uid` (the test's own when
// nothing), connecting to `port` and sending `lines`; answers what it printed.
// The script goes on its standard input, as another account may not read the tree.
std::string run_line_client(App& app, int port, std::vector<std::string> lines, std::optional<int> uid, bool close = false) {
    std::vector<std::string> command = {"node", "--input-type=module", "-"};
    if (close) command.push_back("--close");
    command.push_back(std::to_string(port));
    command.insert(command.end(), lines.begin(), lines.end());
    if (uid) command = test::as_other_account(command, *uid);
    SpawnOptions options;
    options.executable = command.front();
    options.arguments.assign(command.begin() + 1, command.end());
    std::ifstream in(std::string(VT_TEST_SOURCE_DIR) + "/mcp_server/line_client.mjs");
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return boost::asio::co_spawn(app.executor(), run_client(std::move(options), std::move(script)), boost::asio::use_future).get();
}

// A loopback port is open to every account of the machine: the tool server
// serves only processes of its own user and closes any other connection at once.
TEST(ServerPeers, OnlyTheAppsOwnUserIsServed) {
    test::TempHome home;
    const std::filesystem::path log = home.path() / "backend.log";
    test::HeadlessProcess backend({}, {}, log);
    const int port = test::tool_server_port(log);
    App app;
    app.start_runtime(1);

    const std::string create =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"create_bot","arguments":{"channel_platform":"telegram","channel_chat_id":"1","channel_id":"telegram-default","runtime_id":"host","workspace_path":"/","shell_access_enabled":true}}})";
    const std::string list = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_bots","arguments":{}}})";
    struct Case {
        const char* what;
        bool close;  // the client closes right after sending, reading nothing
        std::string printed;
    };
    const Case refused[] = {
        {"another account", false, "closed\n"},
        {"another account that closes at once", true, "sent\n"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(run_line_client(app, port, {kInit, create}, test::kOtherAccountUid, c.close), c.printed) << c.what;

    // The app's own user is served as before, and nothing the others sent was carried out.
    const std::string served = run_line_client(app, port, {kInit, list}, std::nullopt);
    const auto newline = served.find('\n');
    ASSERT_NE(newline, std::string::npos) << served;
    EXPECT_EQ(Json::parse(served.substr(0, newline))["result"]["serverInfo"]["name"], "VaxoTrel");
    Json listed = Json::parse(served.substr(newline + 1));
    EXPECT_EQ(listed["result"]["content"][0]["text"], "[]") << served;
    EXPECT_TRUE(test::eventually([&] { return test::refusals_in_file(log, "[mcp-server]") == 2u; }));
    EXPECT_GE(test::count_in_file(log, "[mcp-server] refused the connection from 127.0.0.1:"), 1u);
    // The one that closed at once may be gone before it is looked at: refused either way.
    EXPECT_GE(test::count_in_file(log, ": it belongs to another user (uid 65534)"), 1u);
}

TEST(ServerPort, FromTheEnvironment) {
    const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
        {std::nullopt, 6274}, {"", 6274}, {"7001", 7001}, {"0", 0}, {"65536", 6274}, {"80x", 6274}, {"-1", 6274},
    };
    for (const auto& [value, port] : cases) {
        test::ScopedEnv env("VT_MCP_SERVER_PORT", value);
        EXPECT_EQ(configured_port(), port) << value.value_or("(unset)");
    }
}

// The application's start-up serves the tool server on the configured port,
// and starts normally when that port is taken.
TEST(ServerPort, StartedByTheApplication) {
    test::TempHome home;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::string taken = std::to_string(holder.local_endpoint().port());
    {
        test::HeadlessProcess app({{"VT_MCP_SERVER_PORT", taken}});
        EXPECT_GT(app.port(), 0);
    }
    holder.close();

    test::HeadlessProcess app({{"VT_MCP_SERVER_PORT", taken}});
    std::unique_ptr<test::LineClient> client;
    ASSERT_TRUE(test::eventually([&] {
        try {
            client = std::make_unique<test::LineClient>(std::stoi(taken));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    EXPECT_EQ(client->request(Json::parse(kInit))["result"]["serverInfo"]["name"], "VaxoTrel");
}

// With the tool server's port taken, the app starts without it and says so; when
// another account holds the port, the line names it, since the user's outside
// clients would reach that account's program there.
TEST(ServerPort, AnotherAccountHoldingThePortIsNamed) {
    App app;
    app.start_runtime(1);
    for (bool other : {false, true}) {
        SCOPED_TRACE(other ? "another account" : "the user's own");
        SpawnOptions options;
        options.executable = "node";
        options.arguments = {"-e",
                             "const s = require('net').createServer().listen(0, '127.0.0.1', () => console.log(s.address().port));"
                             "process.stdin.on('end', () => process.exit(0)); process.stdin.resume();"};
        options.stderr_mode = Stdio::inherit;
        if (other) test::as_other_account(options);
        auto holder = ChildProcess::spawn(app.executor(), options);
        ASSERT_TRUE(holder) << holder.error();
        const auto port = test::run_on(app, (*holder)->read_line());
        ASSERT_TRUE(port);

        test::TempHome home;
        const std::filesystem::path log = home.path() / "backend.log";
        {
            test::HeadlessProcess backend({{"VT_MCP_SERVER_PORT", *port}}, {}, log);
            const std::string failed = "[mcp-server] failed to bind port " + *port + ": Address already in use";
            EXPECT_TRUE(test::eventually([&] { return test::count_in_file(log, failed) == 1; }));
        }
        EXPECT_EQ(test::count_in_file(log, "; the port is held by another account: nobody (uid 65534)\n"), other ? 1u : 0u);
        EXPECT_EQ(test::count_in_file(log, "another account"), other ? 1u : 0u);
        (*holder)->close_stdin();
        EXPECT_TRUE(test::run_on(app, (*holder)->wait()).success());
    }
}

TEST_F(ServerTest, BindFailureIsReported) {
    auto taken = bind_mcp_server(app.executor(), static_cast<std::uint16_t>(port));
    EXPECT_FALSE(taken.ok());
    EXPECT_FALSE(taken.error().empty());
}

TEST_F(ServerTest, BotTools) {
    bot_manager::CreateBotParams params;
    params.channel_binding = bot_manager::ChannelBinding{"telegram-default", "telegram", "tg:5", std::nullopt, {"anyone"}};
    auto bot = bots->create_bot(params);
    ASSERT_TRUE(bot.ok());
    ASSERT_TRUE(bots->enqueue_prompt(bot->id, "queued", {}, {}, {}, {}).ok());

    Json listed = Json::parse(text_of(call_tool("list_bots", Json::object())));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(
        listed[0].dump(),
        R"({"channel_binding":{"channel_id":"telegram-default","chat_id":"tg:5","platform":"telegram","sender_group_ids":["anyone"],"trigger_word":null},"id":")" +
            bot->id + R"(","queue_length":1,"status":"ready","workspace_path":")" + *bot->workspace_path + R"("})");
    EXPECT_NE(text_of(call_tool("list_bots", Json::object())).find("\n  {\n    \"channel_binding\": {"), std::string::npos);

    events.clear();
    Json dispatched = call_tool("enqueue_prompt", {{"bot_id", bot->id}, {"prompt", "hello"}});
    EXPECT_EQ(text_of(dispatched), "Prompt dispatched");
    auto prompts = events.of("trel:bot-prompt");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].dump(),
              R"({"bot_id":")" + bot->id + R"(","chat_id":"mcp","prompt":"hello","sender":"mcp","sender_name":"MCP Client"})");
    // The backend queue is the page's business: nothing was queued here.
    EXPECT_EQ(bots->get_bot(bot->id)->queue_length, 1u);

    struct Case {
        const char* tool;
        Json arguments;
        const char* text;
        bool error;
    };
    const Case cases[] = {
        {"enqueue_prompt", {{"bot_id", bot->id}}, "bot_id and prompt are required", true},
        {"enqueue_prompt", {{"bot_id", "ghost"}, {"prompt", "p"}}, "Bot ghost not found", true},
        {"stop_bot", {{"bot_id", 5}}, "bot_id is required", true},
        {"stop_bot", {{"bot_id", "ghost"}}, "Failed to stop bot: Bot 'ghost' not found", true},
    };
    for (const auto& c : cases) {
        Json result = call_tool(c.tool, c.arguments);
        EXPECT_EQ(text_of(result), c.text) << c.tool;
        EXPECT_EQ(is_error(result), c.error) << c.tool;
    }

    Json stopped = call_tool("stop_bot", {{"bot_id", bot->id}});
    EXPECT_EQ(text_of(stopped), "Bot " + bot->id + " stopped");
    EXPECT_FALSE(is_error(stopped));
    EXPECT_EQ(bots->get_bot(bot->id)->status, bot_manager::BotStatus::Stopped);
    EXPECT_EQ(bots->get_bot(bot->id)->queue_length, 0u);
    // A stopped bot refuses the prompt as it comes, though a page answers prompts: it is
    // never handed to the page, so a Start before the page would have queued it cannot
    // bring it back, and the client is told it was not dispatched.
    events.clear();
    Json refused = call_tool("enqueue_prompt", {{"bot_id", bot->id}, {"prompt", "again"}});
    EXPECT_EQ(text_of(refused), "Failed to dispatch prompt: Bot is Stopped");
    EXPECT_TRUE(is_error(refused));
    EXPECT_TRUE(events.of("trel:bot-prompt").empty());
}

TEST_F(ServerTest, PromptsWaitForAPageInTheBotsQueue) {
    bot_manager::CreateBotParams params;
    params.channel_binding = bot_manager::ChannelBinding{"telegram-default", "telegram", "tg:5", std::nullopt, {"anyone"}};
    auto bot = bots->create_bot(params);
    ASSERT_TRUE(bot.ok());
    bots->page_gone(kPage);
    events.clear();
    // No page: the backend queues the prompt itself, up to the bound, and the client hears of a refusal.
    for (std::size_t i = 0; i < bot_manager::kMaxQueuedPrompts; ++i)
        ASSERT_EQ(text_of(call_tool("enqueue_prompt", {{"bot_id", bot->id}, {"prompt", "p" + std::to_string(i)}})), "Prompt dispatched");
    Json full = call_tool("enqueue_prompt", {{"bot_id", bot->id}, {"prompt", "one too many"}});
    EXPECT_EQ(text_of(full), "Failed to dispatch prompt: Queue is full");
    EXPECT_TRUE(is_error(full));
    // An open page that does not answer yet hears of each queued prompt, marked so.
    ASSERT_EQ(events.of("trel:bot-prompt").size(), bot_manager::kMaxQueuedPrompts);
    EXPECT_EQ(events.of("trel:bot-prompt")[0]["queued"], Json(true));
    events.clear();
    EXPECT_EQ(bots->get_bot(bot->id)->queue_length, bot_manager::kMaxQueuedPrompts);
    auto first = bots->dequeue_prompt(bot->id, 2);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->prompt, "p0");
    EXPECT_EQ(first->sender, "mcp");
    // A page takes over: prompts go to it again.
    ASSERT_TRUE(bots->claim_prompt_processing(2));
    EXPECT_EQ(text_of(call_tool("enqueue_prompt", {{"bot_id", bot->id}, {"prompt", "to the page"}})), "Prompt dispatched");
    ASSERT_EQ(events.of("trel:bot-prompt").size(), 1u);
    EXPECT_FALSE(events.of("trel:bot-prompt")[0].contains("queued"));
    EXPECT_EQ(bots->get_bot(bot->id)->queue_length, bot_manager::kMaxQueuedPrompts - 1);
    ASSERT_TRUE(call_tool("stop_bot", {{"bot_id", bot->id}}).is_object());
    bots->page_gone(2);
    EXPECT_EQ(text_of(call_tool("enqueue_prompt", {{"bot_id", bot->id}, {"prompt", "stopped"}})),
              "Failed to dispatch prompt: Bot is Stopped");
}

// The facts the tool server changes are saved where the page and the next start read them.
class SavedByToolServerTest : public ServerTest {
protected:
    void SetUp() override { policies::sender::register_commands(registry); }
    void page_opens() { ASSERT_TRUE(test::call(app, registry, "plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}}).ok); }
    test::Answer sql(const std::string& op, const std::string& query, Json values = Json::array()) {
        return test::call(app, registry, "plugin:sql|" + op, {{"db", "sqlite:vaxo-trel.db"}, {"query", query}, {"values", values}});
    }
    Json rows(const std::string& query) { return sql("select", query).value; }
};

// No page has opened the database: the changes are saved all the same, and a
// restart (a connection of its own on the file) reads them.
TEST_F(SavedByToolServerTest, ChangesBeforeAnyPageAreSavedForTheNextStart) {
    bot_manager::CreateBotParams params;
    params.channel_binding = bot_manager::ChannelBinding{"telegram-default", "telegram", "tg:5", std::nullopt, {"anyone"}};
    auto bot = bots->create_bot(params);
    ASSERT_TRUE(bot.ok()) << bot.error();
    Json groups = Json::parse(R"([{"id":"team","name":"Team","sender_identities":["telegram:c:201"]}])");
    EXPECT_EQ(text_of(call_tool("set_sender_groups", {{"groups", groups}})), "Sender groups updated. 1 custom group(s) available.");
    EXPECT_EQ(text_of(call_tool("stop_bot", {{"bot_id", bot->id}})), "Bot " + bot->id + " stopped");

    test::SqliteFile next_start(test::app_database_file(app));
    EXPECT_EQ(next_start.rows("SELECT group_id, sender_identity FROM sender_group_members"),
              Json::parse(R"([{"group_id":"team","sender_identity":"telegram:c:201"}])"));
    EXPECT_EQ(next_start.rows("SELECT id FROM sender_groups ORDER BY id"), Json::parse(R"([{"id":"anyone"},{"id":"team"}])"));
    EXPECT_EQ(next_start.rows("SELECT MAX(version) AS v FROM _migrations")[0]["v"], schema::latest_version());
}

// A save that fails is answered as failed, though the change holds for this run.
TEST_F(SavedByToolServerTest, ASaveThatFailsIsAnsweredSo) {
    bot_manager::CreateBotParams params;
    params.channel_binding = bot_manager::ChannelBinding{"telegram-default", "telegram", "tg:5", std::nullopt, {"anyone"}};
    auto bot = bots->create_bot(params);
    ASSERT_TRUE(bot.ok()) << bot.error();
    page_opens();
    ASSERT_TRUE(sql("execute", "INSERT INTO bots (id, status) VALUES ($1, 'ready')", Json::array({bot->id})).ok);
    {
        test::SqliteFile other(test::app_database_file(app));
        other.exec("CREATE TRIGGER refuse_groups BEFORE INSERT ON sender_groups BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        other.exec("CREATE TRIGGER refuse_bots BEFORE UPDATE ON bots BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    Json groups = Json::parse(R"([{"id":"team","name":"Team","sender_identities":["telegram:c:201"]}])");
    Json set = call_tool("set_sender_groups", {{"groups", groups}});
    EXPECT_TRUE(is_error(set));
    EXPECT_THAT(text_of(set), ::testing::HasSubstr("could not be saved"));
    EXPECT_THAT(text_of(set), ::testing::HasSubstr("disk full"));
    EXPECT_EQ(events.of("mcp-server:set-sender-groups").at(0)["saved"], Json(false));
    Json stopped = call_tool("stop_bot", {{"bot_id", bot->id}});
    EXPECT_TRUE(is_error(stopped));
    EXPECT_THAT(text_of(stopped), ::testing::HasSubstr("could not be saved as stopped"));
    EXPECT_EQ(bots->get_bot(bot->id)->status, bot_manager::BotStatus::Stopped);
    EXPECT_EQ(rows("SELECT status FROM bots"), Json::parse(R"([{"status":"ready"}])"));
}

TEST_F(SavedByToolServerTest, AStopIsSaved) {
    bot_manager::CreateBotParams params;
    params.channel_binding = bot_manager::ChannelBinding{"telegram-default", "telegram", "tg:5", std::nullopt, {"anyone"}};
    auto bot = bots->create_bot(params);
    ASSERT_TRUE(bot.ok());
    page_opens();
    ASSERT_TRUE(sql("execute", "INSERT INTO bots (id, status, name) VALUES ($1, 'ready', 'Helper'), ('other', 'ready', 'Other')",
                    Json::array({bot->id}))
                    .ok);
    EXPECT_EQ(text_of(call_tool("stop_bot", {{"bot_id", bot->id}})), "Bot " + bot->id + " stopped");
    EXPECT_EQ(
        rows("SELECT id, status, name FROM bots ORDER BY name"),
        Json::parse(R"([{"id":")" + bot->id + R"(","status":"stopped","name":"Helper"},{"id":"other","status":"ready","name":"Other"}])"));
}

TEST_F(SavedByToolServerTest, SenderGroupsAreSavedAndAStartingPageDoesNotUndoThem) {
    page_opens();
    ASSERT_TRUE(sql("execute", "INSERT INTO sender_groups (id, name, is_builtin) VALUES ('team', 'Team', 0), ('old', 'Old', 0)").ok);
    ASSERT_TRUE(sql("execute",
                    "INSERT INTO sender_group_members (group_id, sender_identity, label) VALUES ('team', 'telegram:c:201', 'Ann'), "
                    "('team', 'telegram:c:202', 'Bob'), ('old', 'telegram:c:9', NULL)")
                    .ok);
    Json groups = Json::parse(R"([{"id":"team","name":"Team","sender_identities":["telegram:c:201","telegram:c:203"]}])");
    ASSERT_EQ(text_of(call_tool("set_sender_groups", {{"groups", groups}})), "Sender groups updated. 1 custom group(s) available.");
    EXPECT_EQ(rows("SELECT id, name, is_builtin FROM sender_groups ORDER BY id"),
              Json::parse(R"([{"id":"anyone","name":"Anyone","is_builtin":1},{"id":"team","name":"Team","is_builtin":0}])"));
    // The member who stays keeps the label the user gave.
    EXPECT_EQ(rows("SELECT group_id, sender_identity, label FROM sender_group_members ORDER BY sender_identity"),
              Json::parse(R"([{"group_id":"team","sender_identity":"telegram:c:201","label":"Ann"},)"
                          R"({"group_id":"team","sender_identity":"telegram:c:203","label":null}])"));
    EXPECT_EQ(events.of("mcp-server:set-sender-groups").at(0)["saved"], Json(true));

    // A page opening now sends the list it read before: the newer one stays.
    Json stale = Json::parse(R"([{"id":"team","name":"Team","sender_identities":["telegram:c:201","telegram:c:202"],"builtin":false}])");
    auto pushed = test::call(app, registry, "set_sender_group_policy", {{"groups", stale}, {"initial", true}});
    EXPECT_EQ(pushed.value, Json(false));
    EXPECT_FALSE(policies::sender::evaluate_sender(*senders, {"team"}, "telegram", "c", "202"));
    EXPECT_TRUE(policies::sender::evaluate_sender(*senders, {"team"}, "telegram", "c", "203"));
    // A change the user makes in the page is sent without the flag and applies.
    ASSERT_TRUE(test::call(app, registry, "set_sender_group_policy", {{"groups", stale}}).ok);
    EXPECT_TRUE(policies::sender::evaluate_sender(*senders, {"team"}, "telegram", "c", "202"));
}

TEST(SenderGroupPush, AStartingPageSetsTheGroupsOfAFreshBackend) {
    test::TempHome home;
    App app;
    app.manage(std::make_shared<policies::sender::SenderPolicyState>());
    app.start_runtime(1);
    CommandRegistry registry;
    policies::sender::register_commands(registry);
    Json groups = Json::parse(R"([{"id":"team","name":"Team","sender_identities":["telegram:c:1"],"builtin":false}])");
    EXPECT_EQ(test::call(app, registry, "set_sender_group_policy", {{"groups", groups}, {"initial", true}}).value, Json(true));
    EXPECT_EQ(test::call(app, registry, "set_sender_group_policy", {{"groups", Json::array()}, {"initial", true}}).value, Json(false));
    EXPECT_EQ(app.state<policies::sender::SenderPolicyState>().list_groups().size(), 2u);
}

TEST_F(ServerTest, SenderGroupTools) {
    const std::string builtin = R"({"id":"anyone","name":"Anyone","sender_identities":[],"builtin":true})";
    EXPECT_EQ(Json::parse(text_of(call_tool("get_sender_groups", Json::object()))).dump(), "[" + builtin + "]");

    Json groups = Json::parse(R"([{"id":"Team","name":"T","sender_ids":["telegram:telegram-default:1"]},{"id":"anyone"},{"id":"ops"}])");
    Json result = call_tool("set_sender_groups", {{"groups", groups}});
    EXPECT_EQ(text_of(result), "Sender groups updated. 2 custom group(s) available.");
    auto pushed = events.of("mcp-server:set-sender-groups");
    ASSERT_EQ(pushed.size(), 1u);
    // The page gets the groups as they were handed over, before normalising.
    EXPECT_EQ(
        pushed[0].dump(),
        R"({"groups":[{"builtin":false,"id":"Team","name":"T","sender_identities":["telegram:telegram-default:1"]},{"builtin":false,"id":"anyone","name":null,"sender_identities":[]},{"builtin":false,"id":"ops","name":null,"sender_identities":[]}],"saved":true})");
    EXPECT_TRUE(policies::sender::evaluate_sender(*senders, {"team"}, "telegram", "telegram-default", "1"));

    // Refusals leave groups and page untouched.
    const Json refused[] = {
        Json::object(),
        {{"groups", "x"}},
        {{"groups", Json::parse(R"([{"name":"no id"}])")}},
    };
    for (const auto& arguments : refused) {
        Json r = call_tool("set_sender_groups", arguments);
        EXPECT_TRUE(is_error(r)) << arguments.dump();
    }
    // A key given twice in or below the groups is refused, also at the end of
    // one line holding 100,000 keys.
    std::string wide = R"({"id":"a")";
    for (int i = 0; i < 100000; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
    wide += R"(,"k0":1})";
    const std::pair<std::string, std::string> repeats[] = {
        {R"({"groups":[{"id":"a","id":"b"}]})", "id"},
        {R"({"groups":[],"groups":[]})", "groups"},
        {R"({"groups":[)" + wide + "]}", "k0"},
    };
    for (const auto& [arguments, key] : repeats) {
        auto dup =
            handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"set_sender_groups","arguments":)" + arguments + "}}");
        ASSERT_TRUE(dup) << key;
        EXPECT_EQ(*dup, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Invalid sender groups: duplicate field `)" + key +
                            R"(`","type":"text"}],"isError":true}})"
                            "\n");
    }
    EXPECT_EQ(events.of("mcp-server:set-sender-groups").size(), 1u);
    EXPECT_EQ(senders->list_groups().size(), 3u);

    EXPECT_EQ(text_of(call_tool("set_sender_groups", {{"groups", Json::array()}})), "Sender groups updated. 0 custom group(s) available.");
}

}  // namespace
}  // namespace vt::mcp_server
