#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "channels/support/channel_test_env.h"
#include "container_runtime/container_runtime.h"
#include "core/app_version.h"
#include "mcp_server/mcp_server.h"
#include "shell/dev_bridge.h"
#include "shell/headless_server.h"
#include "util/child_process.h"
#include "support/other_account.h"
#include "support/run_awaitable.h"
#include "support/test_env.h"

namespace vt {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
namespace fs = std::filesystem;

struct Handshake {
    bool accepted = false;
    int status = 0;
};

Handshake try_handshake(int port, const std::string& target, const std::string& origin) {
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type response;
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    return {!ec, static_cast<int>(response.result_int())};
}

TEST(Headless, RefusesWrongTokenAndForeignOrigin) {
    test::TempHome home;
    test::HeadlessProcess backend;
    const std::string own = "http://127.0.0.1:" + std::to_string(backend.port());
    EXPECT_FALSE(try_handshake(backend.port(), "/ipc", own).accepted);
    EXPECT_FALSE(try_handshake(backend.port(), "/ipc?token=wrong", own).accepted);
    auto foreign = try_handshake(backend.port(), "/ipc?token=" + backend.token(), "http://evil.example");
    EXPECT_FALSE(foreign.accepted);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_TRUE(try_handshake(backend.port(), "/ipc?token=" + backend.token(), own).accepted);
}

// The page listener's port held by another account: the error names that
// account, as the tool server's line does.
TEST(Headless, AnotherAccountHoldingThePageListenersPortIsNamed) {
    App app;
    app.start_runtime(1);
    SpawnOptions options;
    options.executable = "node";
    options.arguments = {"-e",
                         "const s = require('net').createServer().listen(0, '127.0.0.1', () => console.log(s.address().port));"
                         "process.stdin.on('end', () => process.exit(0)); process.stdin.resume();"};
    options.stderr_mode = Stdio::inherit;
    test::as_other_account(options);
    auto holder = ChildProcess::spawn(app.executor(), options);
    ASSERT_TRUE(holder) << holder.error();
    const auto port = test::run_on(app, (*holder)->read_line());
    ASSERT_TRUE(port);

    CommandRegistry registry;
    boost::asio::io_context loop;
    shell::HeadlessServer server(app, registry, loop);
    auto started = server.start(static_cast<std::uint16_t>(std::stoi(*port)));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Failed to listen on 127.0.0.1:" + *port +
                                   ": Address already in use; the port is held by another account: nobody (uid 65534)");
    (*holder)->close_stdin();
    EXPECT_TRUE(test::run_on(app, (*holder)->wait()).success());
}

TEST(Headless, ServesPageWithCspAndAnswersCalls) {
    test::TempHome home;
    test::HeadlessProcess backend;
    boost::asio::io_context io;

    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend.port())));
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(backend.port()));
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(std::string(res["Content-Security-Policy"]).find("script-src 'self'"), std::string::npos);
    EXPECT_NE(res.body().find("id=\"root\""), std::string::npos);

    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend.port())));
    ws.handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
    auto roundtrip = [&](const std::string& text) {
        ws.write(boost::asio::buffer(text));
        beast::flat_buffer b;
        ws.read(b);
        return Json::parse(beast::buffers_to_string(b.data()));
    };
    auto home_answer = roundtrip(R"({"kind":"invoke","id":7,"cmd":"get_home_dir","args":{}})");
    EXPECT_EQ(home_answer["kind"], "resolve");
    EXPECT_EQ(home_answer["id"], 7);
    EXPECT_EQ(home_answer["value"], Json((home.path() / "home").string()));

    auto missing = roundtrip(R"({"kind":"invoke","id":8,"cmd":"nope"})");
    EXPECT_EQ(missing, Json::parse(R"({"kind":"reject","id":8,"error":"Command nope not found"})"));

    auto version = roundtrip(R"({"kind":"invoke","id":9,"cmd":"plugin:app|version","args":{}})");
    EXPECT_EQ(version["value"], VT_APP_VERSION);
}

// One page's connection to a headless backend, answering calls in turn.
class PageConnection {
public:
    PageConnection(boost::asio::io_context& io, test::HeadlessProcess& backend) : ws_(io) {
        ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend.port())));
        ws_.handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
    }
    // The answer's value; events in between are passed over.
    Json call(const std::string& cmd, Json args = Json::object()) {
        int id = ++next_id_;
        ws_.write(boost::asio::buffer(Json({{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}).dump()));
        for (;;) {
            beast::flat_buffer b;
            ws_.read(b);
            auto message = Json::parse(beast::buffers_to_string(b.data()));
            if (message.value("id", -1) == id) return message.value("value", message.value("error", Json()));
        }
    }
    void close() { ws_.close(websocket::close_code::normal); }

private:
    websocket::stream<tcp::socket> ws_;
    int next_id_ = 0;
};

// Two pages on one backend: only one answers bot prompts. When it goes (closed or
// reloaded) mid-answer, the prompt ends, its bot is ready again, and the other
// page takes over.
TEST(Headless, OnePageAnswersBotPromptsAndItsLeavingFreesTheBot) {
    test::TempHome home;
    test::HeadlessProcess backend;
    boost::asio::io_context io;
    PageConnection first(io, backend), second(io, backend);
    EXPECT_EQ(first.call("claim_bot_processing"), Json(true));
    EXPECT_EQ(second.call("claim_bot_processing"), Json(false));

    Json binding = {{"channel_id", "c1"}, {"platform", "telegram"}, {"chat_id", "tg:1"}};
    std::string bot = first.call("create_bot", {{"params", {{"channel_binding", binding}}}})["id"];
    EXPECT_EQ(first.call("enqueue_bot_prompt", {{"botId", bot}, {"prompt", "hello"}})["queued"], Json(true));
    EXPECT_EQ(first.call("dequeue_bot_prompt", {{"botId", bot}})["prompt"], Json("hello"));
    EXPECT_EQ(second.call("get_bot", {{"botId", bot}})["status"], Json("processing"));

    first.close();
    EXPECT_TRUE(test::eventually([&] { return second.call("claim_bot_processing") == Json(true); }));
    Json after = second.call("get_bot", {{"botId", bot}});
    EXPECT_EQ(after["status"], Json("ready"));
    EXPECT_EQ(after["current_prompt"], Json(nullptr));
}

// An answer larger than a frame buffer (here 40 KB of a SELECT) goes to the page as one frame:
// cut into frames, its parts went out in separate writes, the later ones waiting for the page's
// delayed acknowledgement.
TEST(Headless, LargeAnswerReachesThePageAsOneFrame) {
    test::TempHome home;
    test::HeadlessProcess backend;
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend.port())));
    ws.handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
    auto& socket = ws.next_layer();
    auto read_exactly = [&](std::size_t size) {
        std::string bytes(size, '\0');
        boost::asio::read(socket, boost::asio::buffer(bytes));
        return bytes;
    };
    // The message answering `id` and the number of frames it came in (events before it are passed over).
    auto answer = [&](int id) {
        std::string message;
        int frames = 0;
        for (;;) {
            auto head = read_exactly(2);
            const bool fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
            const bool continuation = (static_cast<unsigned char>(head[0]) & 0x0f) == 0;
            const unsigned length = static_cast<unsigned char>(head[1]) & 0x7f;
            std::uint64_t size = length;
            if (length >= 126) {
                size = 0;
                for (char c : read_exactly(length == 126 ? 2 : 8)) size = (size << 8) | static_cast<unsigned char>(c);
            }
            if (!continuation) {
                message.clear();
                frames = 0;
            }
            message += read_exactly(size);
            ++frames;
            if (fin && Json::parse(message).value("id", -1) == id) return std::pair{message, frames};
        }
    };
    ws.write(boost::asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"plugin:sql|load","args":{"db":"sqlite:vaxo-trel.db"}})")));
    answer(1);
    ws.write(boost::asio::buffer(std::string(
        R"({"kind":"invoke","id":2,"cmd":"plugin:sql|select","args":{"db":"sqlite:vaxo-trel.db","query":"SELECT printf('%.*c', 40000, 'x') AS big","values":[]}})")));
    auto [message, frames] = answer(2);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(Json::parse(message)["value"][0]["big"], Json(std::string(40000, 'x')));
}

// Sends `request` on a connected socket and returns the reply's status line, or
// nothing when none comes within 10 s.
std::string status_line(tcp::socket& socket, const std::string& request) {
    timeval timeout{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string reply;
    char c;
    while (reply.find("\r\n") == std::string::npos && ::recv(socket.native_handle(), &c, 1, 0) == 1) reply += c;
    return reply.substr(0, reply.find("\r\n"));
}

tcp::endpoint loopback(int port) { return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)); }

// What a page on another host name, or a proxy, could read differently: two Host fields.
TEST(Headless, RefusesTwoHostFields) {
    test::TempHome home;
    test::HeadlessProcess backend;
    const std::string own = "127.0.0.1:" + std::to_string(backend.port());
    auto status_of = [&](const std::string& host_lines) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect(loopback(backend.port()));
        return status_line(socket, "GET / HTTP/1.1\r\n" + host_lines + "Connection: close\r\n\r\n");
    };
    EXPECT_EQ(status_of("Host: " + own + "\r\nHost: " + own + "\r\n"), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(status_of("Host: evil.example\r\nHost: " + own + "\r\n"), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(status_of("Host: " + own + "\r\nHost: evil.example\r\n"), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(status_of("Host: evil.example\r\n"), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(status_of("Host: " + own + "\r\n"), "HTTP/1.1 200 OK");
}

// Connections made while the backend has no descriptor left wait in the listen queue and
// are served once descriptors are free again; meanwhile the page's listener and the
// development bridge retry with a growing pause rather than stopping or spinning.
TEST(Headless, ListenersKeepAcceptingAfterDescriptorsRunOut) {
    test::TempHome home;
    const fs::path log = home.path() / "backend.log";
    test::HeadlessProcess backend({}, {}, log);
    const fs::path bridge_file = home.path() / "config" / "VaxoTrel" / "dev-bridge.json";
    Json bridge;
    ASSERT_TRUE(test::eventually([&] {
        std::ifstream in(bridge_file);
        bridge = Json::parse(in, nullptr, false);
        return bridge.is_object();
    }));
    const std::string page_errors = "[shell] accept error: ";
    const std::string bridge_errors = "[dev-bridge] accept error: ";
    const std::string get_page = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n\r\n";

    boost::asio::io_context io;
    tcp::socket page(io);
    websocket::stream<tcp::socket> tool(io);
    {
        test::NoFreeDescriptors exhausted(backend.pid());
        page.connect(loopback(backend.port()));
        tool.next_layer().connect(loopback(bridge["port"].get<int>()));
        EXPECT_TRUE(test::eventually([&] { return test::count_in_file(log, page_errors) >= 4; }));
        EXPECT_TRUE(test::eventually([&] { return test::count_in_file(log, bridge_errors) >= 4; }));
    }
    // The retries are paced: 10 ms after the first failure, twice as long after each next
    // one (a loop retrying at once would log its failures microseconds apart). A tenth
    // is left for the wall clock the log reads.
    for (const auto& errors : {page_errors, bridge_errors}) {
        auto times = test::logged_times(log, errors);
        ASSERT_GE(times.size(), 4u) << errors;
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(10 << (i - 1)) * 9 / 10) << errors << i;
        }
    }

    // The connections that waited are served, and so is a page that connects afterwards.
    EXPECT_EQ(status_line(page, get_page), "HTTP/1.1 200 OK");
    tcp::socket later(io);
    later.connect(loopback(backend.port()));
    EXPECT_EQ(status_line(later, get_page), "HTTP/1.1 200 OK");

    tool.handshake("127.0.0.1:" + bridge["port"].dump(), "/?token=" + bridge["token"].get<std::string>());
    tool.write(boost::asio::buffer(std::string(R"({"id":1,"command":"get_backend_state"})")));
    beast::flat_buffer answer;
    tool.read(answer);
    EXPECT_EQ(Json::parse(beast::buffers_to_string(answer.data()))["data"]["pid"], backend.pid());
}

// Sends `request` on a connected socket and returns the first line of the reply
// without its line feed, or "" when the connection closes (or stays silent for 10 s) first.
std::string first_reply_line(tcp::socket& socket, const std::string& request) {
    timeval timeout{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(request), ec);
    std::string reply;
    char c;
    while (::recv(socket.native_handle(), &c, 1, 0) == 1) {
        if (c == '\n') return reply;
        reply += c;
    }
    return "";
}

// Fewer descriptors than the backend and 64 tool-server clients need together.
constexpr std::uint64_t kSoftOpenFiles = 64;

// Idle clients of the bot tool server leave the descriptors the app's own work
// needs: the soft open-file limit goes up to the hard one at start, and the
// server holds 64 connections at once, turning the next ones away at once with a reason.
TEST(Headless, IdleToolServerClientsLeaveDescriptorsForTheApp) {
    test::TempHome home;
    const fs::path log = home.path() / "backend.log";
    std::ofstream(home.path() / "home" / "notes.txt") << "still readable\n";
    // Started with a soft limit too small for the backend and 64 clients
    // together, under a hard limit far below 300 clients.
    test::HeadlessProcess backend({}, {}, log, std::pair<std::uint64_t, std::uint64_t>{kSoftOpenFiles, 256});
    const int tool_port = test::tool_server_port(log);

    boost::asio::io_context io;
    std::vector<tcp::socket> clients;
    const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                                   "\n";
    for (int i = 0; i < 300; ++i) {
        tcp::socket& client = clients.emplace_back(io);
        client.connect(loopback(tool_port));
        const std::string reply = first_reply_line(client, initialize);
        if (i < 64) ASSERT_NE(reply.find(R"("serverInfo")"), std::string::npos) << "client " << i << " was not served";
        else if (i == 64) ASSERT_NE(reply.find("Too many connections; try again"), std::string::npos) << "client 64 was told: " << reply;
        // Past the descriptors the app may hold, a client is closed before a word can be written.
        else ASSERT_EQ(reply.find(R"("serverInfo")"), std::string::npos) << "client " << i << " was served";
    }
    EXPECT_TRUE(test::eventually([&] { return test::refusals_in_file(log, "[mcp-server]") == 236u; }));
    EXPECT_GE(test::count_in_file(log, ": 64 connections are open already"), 1u);

    // With the 64 left open, a new page connects and the tools, the shell and the database work.
    websocket::stream<tcp::socket> page(io);
    page.next_layer().connect(loopback(backend.port()));
    page.handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
    int id = 0;
    auto invoke = [&](const std::string& cmd, Json args) {
        page.write(boost::asio::buffer(Json{{"kind", "invoke"}, {"id", ++id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
        for (;;) {
            beast::flat_buffer buffer;
            page.read(buffer);
            Json message = Json::parse(beast::buffers_to_string(buffer.data()));
            if (message["id"] == id) return message;
        }
    };
    const std::string notes = (home.path() / "home" / "notes.txt").string();
    EXPECT_EQ(invoke("tool_read_file", {{"path", notes}})["value"], Json::parse(R"({"success":true,"output":"1\tstill readable"})"));
    EXPECT_EQ(invoke("tool_bash", {{"command", "echo shell works"}})["value"]["output"], "shell works\n");
    EXPECT_EQ(invoke("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}})["value"], "sqlite:vaxo-trel.db");

    std::ifstream limits("/proc/" + std::to_string(backend.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {}
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft + " " + hard, "256 256");
}

// A file in the way of the managed workspace folder ends the process with the system's own
// error for creating that folder, before any call could be served.
TEST(Startup, BlockedWorkspaceRootEndsTheProcess) {
    struct Case {
        const char* in_the_way;  // below the data folder
        const char* error;
    };
    for (const Case& c : {Case{"VaxoTrel/workspaces", "File exists (os error 17)"}, Case{"VaxoTrel", "Not a directory (os error 20)"}}) {
        SCOPED_TRACE(c.in_the_way);
        test::TempHome home;
        fs::path blocker = home.path() / "data" / c.in_the_way;
        fs::create_directories(blocker.parent_path());
        std::ofstream(blocker) << "in the way";
        auto [status, output] = test::run_until_exit({"--headless", "--port", "0"});
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_NE(WEXITSTATUS(status), 0);
        EXPECT_NE(output.find(std::string("Failed to setup app: Failed to create managed workspace root: ") + c.error + "\n"),
                  std::string::npos)
            << output;
        // The development bridge serves commands too: it starts only after the setup step.
        EXPECT_FALSE(fs::exists(home.path() / "config" / "VaxoTrel" / "dev-bridge.json"));
        EXPECT_EQ(output.find("[dev-bridge]"), std::string::npos) << output;
    }
}

// A stand-in container engine first on the search path, recording its calls.
struct FakeEngineOnPath {
    explicit FakeEngineOnPath(const fs::path& home) : bin(home / "engine-bin"), log(home / "engine.log") {
        fs::create_directories(bin);
        fs::create_symlink(fs::path(VT_TEST_SOURCE_DIR) / "fakes/container_engine/fake_engine.sh", bin / "docker");
        std::ofstream(home / "engine-rules") << "ps *\x1f"
                                             << "0\x1f"
                                             << "old-1\\nold-2\\n\x1f\n";
        env = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
               {"FAKE_ENGINE_LOG", log.string()},
               {"FAKE_ENGINE_RULES", (home / "engine-rules").string()}};
    }
    std::vector<std::string> calls() const {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    fs::path bin, log;
    std::map<std::string, std::string> env;
};

// Containers an earlier run left behind are removed in headless mode too, whether a page
// calls or not, with one probe of the engine even when the page asks for it as well.
TEST(Startup, HeadlessBackendCleansUpStaleContainersOnce) {
    {
        // An engine at a fixed install location would be chosen before the one on the search path.
        std::vector<std::string> fixed;
        for (const auto& candidate : container_runtime::runtime_candidates()) {
            if (fs::path(candidate).is_absolute()) fixed.push_back(candidate);
        }
        container_runtime::ContainerRuntime probe(nullptr, fixed);
        // There the fake cannot stand in; the clean-up itself, once per start and with the
        // same engine calls, still runs in FakeEngineTest.StaleContainerCleanup and
        // FakeEngineTest.AFailedStartupCleanupWarnsOnceUnderTheAppTarget (container_runtime).
        if (auto found = test::run_awaitable(probe.resolve_runtime_bin())) GTEST_SKIP() << "a working engine at " << *found;
    }
    // The fake engine lists the same two for either label: web helpers go first, then bot containers.
    const std::vector<std::string> expected = {"info", "ps|-aq|--filter|label=vaxo-trel.helper=true", "rm|-f|old-1|old-2",
                                               "ps|-aq|--filter|label=vaxo-trel.managed=true", "rm|-f|old-1|old-2"};
    for (bool page_calls : {true, false}) {
        SCOPED_TRACE(page_calls ? "a page calls" : "no page");
        test::TempHome home;
        FakeEngineOnPath engine(home.path());
        test::HeadlessProcess backend(engine.env);
        if (page_calls) {
            boost::asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            ws.next_layer().connect(loopback(backend.port()));
            ws.handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
            for (const char* call : {R"({"kind":"invoke","id":1,"cmd":"get_home_dir","args":{}})",
                                     R"({"kind":"invoke","id":2,"cmd":"detect_container_runtime","args":{}})"}) {
                ws.write(boost::asio::buffer(std::string(call)));
                beast::flat_buffer answer;
                ws.read(answer);
                EXPECT_EQ(Json::parse(beast::buffers_to_string(answer.data()))["kind"], "resolve");
            }
        }
        EXPECT_TRUE(test::eventually([&] { return engine.calls().size() >= expected.size(); }));
        EXPECT_EQ(engine.calls(), expected);
    }
}

// Text holding a NUL names no file or folder: every command of the page that
// takes a path refuses it, and nothing is made at the text before the NUL.
TEST(Headless, PathHoldingNulIsRefusedByEveryCommand) {
    test::TempHome home;
    test::HeadlessProcess backend;
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend.port())));
    ws.handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
    int id = 0;
    auto call = [&](const std::string& cmd, const Json& args) {
        Json message = {{"kind", "invoke"}, {"id", ++id}, {"cmd", cmd}, {"args", args}};
        ws.write(boost::asio::buffer(message.dump()));
        beast::flat_buffer b;
        ws.read(b);
        return Json::parse(beast::buffers_to_string(b.data()));
    };
    const std::string nul(1, '\0');
    const std::string path = (home.path() / "nulws").string() + nul + "tail";
    const Json binding = {{"channel_id", "c"}, {"platform", "telegram"}, {"chat_id", "1"}};
    const std::string kept = (home.path() / "ws").string();
    Json bot = call("create_bot", {{"params", {{"workspace_path", kept}, {"channel_binding", binding}}}})["value"];
    ASSERT_TRUE(bot.is_object()) << bot;
    const struct Case {
        const char* cmd;
        Json args;
    } cases[] = {
        {"set_workspace", {{"path", path}}},
        {"tool_read_file", {{"path", path}}},
        {"tool_read_file", {{"path", kept}, {"workspace", path}}},
        {"tool_write_file", {{"path", path + "/f.txt"}, {"content", "x"}}},
        {"tool_edit_file", {{"path", path}, {"oldText", "a"}, {"newText", "b"}}},
        {"tool_bash", {{"command", "mkdir -p x"}, {"cwd", path}}},
        {"tool_glob", {{"pattern", "*"}, {"cwd", path}}},
        {"tool_grep", {{"pattern", "x"}, {"path", path}}},
        {"create_bot", {{"params", {{"workspace_path", path}, {"channel_binding", binding}}}}},
        {"update_bot_config", {{"botId", bot["id"]}, {"params", {{"workspace_path", path}, {"channel_binding", binding}}}}},
        {"start_container", {{"botId", "b"}, {"workspacePath", path}}},
        {"container_exec", {{"botId", "b"}, {"command", "true"}, {"cwd", path}}},
        {"container_read_file", {{"botId", "b"}, {"path", path}}},
        {"container_write_file", {{"botId", "b"}, {"path", path}, {"content", "x"}}},
        {"tool_install_skill_from_github", {{"input", {{"repo", "o/r"}, {"workspace_path", path}}}}},
        {"tool_install_skill_from_github", {{"input", {{"repo", "o/r"}, {"skill_path", "a" + nul + "b"}}}}},
        {"tool_install_mcp_server_from_github", {{"input", {{"repo", "o/r"}, {"server_path", "a" + nul + "b"}}}}},
        {"tool_uninstall_mcp_server", {{"input", {{"install_path", path}}}}},
        {"mcp_connect", {{"config", {{"id", "m"}, {"name", "n"}, {"command", "mkdir"}, {"args", {"x"}}, {"cwd", path}}}}},
        {"plugin:fs|write_text_file", {{"path", path}, {"contents", "x"}}},
    };
    for (const auto& c : cases) {
        Json answer = call(c.cmd, c.args);
        EXPECT_EQ(answer["kind"], "reject") << c.cmd << ": " << answer.dump();
        EXPECT_NE(answer.dump().find("Invalid argument (os error 22)"), std::string::npos) << c.cmd << ": " << answer.dump();
        EXPECT_FALSE(fs::exists(home.path() / "nulws")) << c.cmd;
    }
    Json bots = call("list_bots", Json::object())["value"];
    ASSERT_EQ(bots.size(), 1u) << bots;
    EXPECT_EQ(bots[0]["workspace_path"], kept);
    EXPECT_EQ(call("get_workspace", Json::object())["value"], nullptr);
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// The development bridge's port and token, from the file the backend writes for tools.
Json bridge_file(const test::TempHome& home) {
    Json bridge;
    EXPECT_TRUE(test::eventually([&] {
        std::ifstream in(home.path() / "config" / "VaxoTrel" / "dev-bridge.json");
        bridge = Json::parse(in, nullptr, false);
        return bridge.is_object();
    }));
    return bridge;
}

// A connection to the development bridge that has shown its token; answers `command`.
Json bridge_request(const Json& bridge, const std::string& command, Json args = Json::object()) {
    boost::asio::io_context io;
    websocket::stream<tcp::socket> tool(io);
    tool.next_layer().connect(loopback(bridge["port"].get<int>()));
    tool.handshake("127.0.0.1:" + bridge["port"].dump(), "/?token=" + bridge["token"].get<std::string>());
    tool.write(boost::asio::buffer(Json{{"id", 1}, {"command", command}, {"args", std::move(args)}}.dump()));
    beast::flat_buffer answer;
    tool.read(answer);
    return Json::parse(beast::buffers_to_string(answer.data()));
}

// The targets of the open descriptors of process `pid` ("socket:[N]", a path…), by number.
std::map<int, std::string> descriptors_of(int pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = fs::read_symlink(entry.path(), ec);
        if (!ec) out[std::stoi(entry.path().filename().string())] = target.string();
    }
    return out;
}

// Another account of the machine may connect to the loopback listeners, but none
// of them serves it: its connections are closed as they are accepted, so however
// many it holds open the app keeps its descriptors, its own user's page, tools and
// bridge answer, and the refusals reach the log at most once a second, counted.
TEST(Headless, AnotherAccountsConnectionsAreClosedAtOnce) {
    test::TempHome home;
    const fs::path log = home.path() / "backend.log";
    // Fewer descriptors than the other account's connections would take, were they kept.
    test::HeadlessProcess backend({}, {}, log, std::pair<std::uint64_t, std::uint64_t>{1024, 1024});
    const int tool_port = test::tool_server_port(log);
    const Json bridge = bridge_file(home);
    ASSERT_TRUE(bridge.is_object());

    App app;
    app.start_runtime(1);
    constexpr int kEach = 700;
    SpawnOptions options;
    // The other account may not enter the tree (a home only its owner opens): the script goes on the command line.
    std::ifstream script_file(std::string(VT_TEST_SOURCE_DIR) + "/shell/idle_connections.mjs");
    std::stringstream script;
    script << script_file.rdbuf();
    ASSERT_FALSE(script.str().empty());
    options.executable = "node";
    options.arguments = {
        "--input-type=module",    "-e", script.str(), std::to_string(kEach), std::to_string(backend.port()), bridge["port"].dump(),
        std::to_string(tool_port)};
    options.stderr_mode = Stdio::inherit;
    test::as_other_account(options);
    auto other = ChildProcess::spawn(app.executor(), options);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(test::run_on(app, (*other)->read_line()), "open " + std::to_string(3 * kEach));

    boost::asio::io_context io;
    tcp::socket page(io);
    page.connect(loopback(backend.port()));
    EXPECT_EQ(status_line(page, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n\r\n"), "HTTP/1.1 200 OK");
    tcp::socket tools(io);
    tools.connect(loopback(tool_port));
    EXPECT_NE(first_reply_line(tools, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n").find(R"("serverInfo")"),
              std::string::npos);
    EXPECT_EQ(bridge_request(bridge, "get_backend_state")["data"]["pid"], backend.pid());
    // None of the other account's connections is held.
    EXPECT_LT(descriptors_of(backend.pid()).size(), 200u);

    for (const char* tag : {"[shell]", "[dev-bridge]", "[mcp-server]"}) {
        EXPECT_TRUE(test::eventually([&] { return test::refusals_in_file(log, tag) == kEach; }))
            << tag << " " << test::refusals_in_file(log, tag);
        EXPECT_GE(test::count_in_file(log, std::string(tag) + " refused the connection from 127.0.0.1:"), 1u) << tag;
        EXPECT_GE(test::count_in_file(log, ": it belongs to another user (uid 65534)"), 1u) << tag;
        // A tenth is left for the wall clock the log reads.
        const auto times = test::logged_times(log, std::string(tag) + " refused ");
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(900)) << tag << i;
    }
    (*other)->close_stdin();
    EXPECT_TRUE(test::run_on(app, (*other)->wait()).success());
}

// Whether the other end has closed `socket` (a bound of 60 s against a hang only).
// Whether the peer closed the connection; what it said first (the tool server
// tells a connection why it gives up its place) is read past, up to a bound.
bool closed_by_peer(tcp::socket& socket) {
    timeval timeout{60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    for (std::size_t said = 0; said < (1u << 16);) {
        const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        if (n <= 0) return n == 0 || errno == ECONNRESET;
        said += static_cast<std::size_t>(n);
    }
    return false;
}

// Connections of the app's own user that send nothing, as a browser's preconnects,
// may take every place of the three listeners: the oldest of them gives way to a
// newer connection, so the page, a bot tool client and a bridge tool still get
// through, and once they have begun they keep their places.
TEST(Headless, IdleConnectionsGiveWayToTheAppsOwnClients) {
    test::TempHome home;
    const fs::path log = home.path() / "backend.log";
    test::HeadlessProcess backend({}, {}, log);
    const int tool_port = test::tool_server_port(log);
    const Json bridge = bridge_file(home);
    ASSERT_TRUE(bridge.is_object());
    struct Listener {
        std::string tag;
        int port;
        std::size_t places;
    };
    const std::vector<Listener> listeners{{"[shell]", backend.port(), shell::HeadlessServer::kMaxConnections},
                                          {"[mcp-server]", tool_port, mcp_server::kMaxConnections},
                                          {"[dev-bridge]", bridge["port"].get<int>(), shell::DevBridge::kMaxConnections}};
    boost::asio::io_context io;
    std::map<std::string, std::vector<tcp::socket>> idle;
    for (const auto& listener : listeners) {
        for (std::size_t i = 0; i < listener.places; ++i) idle[listener.tag].emplace_back(io).connect(loopback(listener.port));
    }

    tcp::socket page(io);
    page.connect(loopback(backend.port()));
    EXPECT_EQ(status_line(page, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n\r\n"), "HTTP/1.1 200 OK");
    websocket::stream<tcp::socket> page_session(io);
    page_session.next_layer().connect(loopback(backend.port()));
    page_session.handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
    tcp::socket tools(io);
    tools.connect(loopback(tool_port));
    EXPECT_NE(first_reply_line(tools, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n").find(R"("serverInfo")"),
              std::string::npos);
    EXPECT_EQ(bridge_request(bridge, "get_backend_state")["data"]["pid"], backend.pid());

    for (const auto& listener : listeners) {
        // The oldest idle connections gave their places up, and the log says why.
        EXPECT_TRUE(closed_by_peer(idle[listener.tag].front())) << listener.tag;
        EXPECT_TRUE(test::eventually([&] {
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) {
                if (line.find(listener.tag + " refused the connection from 127.0.0.1:") != std::string::npos &&
                    line.find(": it had sent no request when a newer connection needed its place") != std::string::npos) {
                    return true;
                }
            }
            return false;
        })) << listener.tag;
    }
    // The page's session and the tool client, begun, are still served.
    page_session.write(boost::asio::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"list_bots","args":{}})")));
    beast::flat_buffer answer;
    page_session.read(answer);
    EXPECT_EQ(Json::parse(beast::buffers_to_string(answer.data()))["kind"], "resolve");
    EXPECT_NE(first_reply_line(tools, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n").find("list_bots"), std::string::npos);
}

// The programs the app starts get none of its descriptors beyond the three standard
// ones, and every socket it holds, listeners and their connections, is closed on exec.
TEST(Headless, StartedProgramsSeeNoDescriptorOfTheApp) {
    test::TempHome home;
    const fs::path bin = home.path() / "bin";
    const fs::path report = home.path() / "descriptors.txt";
    fs::create_directories(bin);
    {
        // A link opener that lists the descriptors it was started with.
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nls -l /proc/$$/fd/ > '" << report.string() << ".part'\nmv '" << report.string() << ".part' '"
               << report.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const fs::path log = home.path() / "backend.log";
    test::HeadlessProcess backend({{"PATH", bin.string() + ":/usr/bin:/bin"}}, {}, log);
    const int tool_port = test::tool_server_port(log);
    const Json bridge = bridge_file(home);
    ASSERT_TRUE(bridge.is_object());

    // Connections held open on all three listeners while the program starts.
    boost::asio::io_context io;
    tcp::socket tools(io);
    tools.connect(loopback(tool_port));
    EXPECT_NE(first_reply_line(tools, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n").find(R"("serverInfo")"),
              std::string::npos);
    websocket::stream<tcp::socket> tool(io);
    tool.next_layer().connect(loopback(bridge["port"].get<int>()));
    tool.handshake("127.0.0.1:" + bridge["port"].dump(), "/?token=" + bridge["token"].get<std::string>());
    websocket::stream<tcp::socket> page(io);
    page.next_layer().connect(loopback(backend.port()));
    page.handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
    page.write(boost::asio::buffer(
        std::string(R"({"kind":"invoke","id":1,"cmd":"plugin:opener|open_url","args":{"url":"https://example.com/"}})")));
    beast::flat_buffer answer;
    page.read(answer);
    EXPECT_EQ(Json::parse(beast::buffers_to_string(answer.data()))["kind"], "resolve");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(report); }));

    const auto app_descriptors = descriptors_of(backend.pid());
    std::set<std::string> apps_own;
    for (const auto& [fd, target] : app_descriptors) {
        if (fd > 2) apps_own.insert(target);
    }
    for (const auto& [fd, target] : app_descriptors) {
        if (fd <= 2) apps_own.erase(target);
    }
    // "lrwx------ 1 user group 64 Dec 15 10:00 3 -> socket:[123]"
    std::ifstream in(report);
    int listed = 0;
    for (std::string line; std::getline(in, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        ++listed;
        const std::string target = line.substr(arrow + 4);
        EXPECT_EQ(apps_own.count(target), 0u) << line;
    }
    EXPECT_GE(listed, 3);

    int sockets = 0;
    for (const auto& [fd, target] : app_descriptors) {
        if (target.rfind("socket:", 0) != 0) continue;
        ++sockets;
        std::ifstream info("/proc/" + std::to_string(backend.pid()) + "/fdinfo/" + std::to_string(fd));
        std::string field;
        unsigned long flags = 0;
        while (info >> field) {
            if (field == "flags:") {
                info >> std::oct >> flags;
                break;
            }
        }
        EXPECT_NE(flags & O_CLOEXEC, 0u) << fd << " " << target;
    }
    // The three listeners and the three connections held to them.
    EXPECT_GE(sockets, 6);
}

}  // namespace
}  // namespace vt
