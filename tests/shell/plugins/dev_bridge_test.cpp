/*
 * Starts a DevBridge on a fresh App that has the credentials plugin and an `echo` command, then
 * talks to it over a WebSocket as a development tool would. BridgeClient connects to loopback and
 * does the handshake with the token in the target and an optional Origin header. It then sends
 * numbered JSON requests and reads exactly one answer for each. The fixture records every event
 * the app emits, under a mutex, so the test thread can check what `emit_event` produced. The tests
 * cover who may connect, what the bridge runs and records, and how it drops connections that never
 * finish their request.
 */
#include "shell/dev_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/app_version.h"
#include "shell/ipc_message.h"
#include "shell/plugins/plugins.h"
#include "support/test_env.h"

namespace vt {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A development tool's connection to the bridge.
class BridgeClient {
public:
    // A failed handshake does not throw here; the error code only sets accepted_, so request must
    // be called only when accepted() is true.
    BridgeClient(int port, const std::string& target, const std::string& origin = "") : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        // With an empty origin no Origin header is sent, which is how a non-browser tool connects.
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(beast::http::field::origin, origin);
        }));
        beast::error_code ec;
        ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
        accepted_ = !ec;
    }
    bool accepted() const { return accepted_; }
    // id_ is incremented before the message is built, so the first request carries id 1. Exactly
    // one frame is read back, so the bridge must send nothing unasked between a request and its
    // answer.
    Json request(const std::string& command, Json args = Json::object()) {
        Json message = {{"id", ++id_}, {"command", command}, {"args", std::move(args)}};
        ws_.write(boost::asio::buffer(message.dump()));
        beast::flat_buffer buffer;
        ws_.read(buffer);
        Json answer = Json::parse(beast::buffers_to_string(buffer.data()));
        // An answer carrying another request's id fails the test but is still returned.
        EXPECT_EQ(answer["id"], id_);
        return answer;
    }

private:
    boost::asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    bool accepted_ = false;
    int id_ = 0;
};

class DevBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.start_runtime(2);
        shell::register_credentials_plugin(app, registry);
        // Returns its arguments unchanged, so a test can check that execute_command passes `args`
        // through whole.
        registry.add_sync("echo", [](CommandContext& ctx) -> Result<Json> { return ctx.args.raw(); });
        // The mutex guards events because the sink is not known to run on the test's thread.
        app.add_event_sink([this](const std::string& event, const Json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, payload);
        });
        bridge = std::make_shared<shell::DevBridge>(app, registry);
        auto started = bridge->start();
        // An ASSERT in SetUp ends the test before its body and prints the start error.
        ASSERT_TRUE(started) << started.error();
    }
    // The IPC observer is set through a free function, so it is reset here to keep a monitor from
    // outliving this fixture's bridge.
    void TearDown() override { shell::set_ipc_observer(nullptr); }

    test::TempHome home;
    // Points the session bus at a socket that does not exist, so the credentials plugin cannot
    // reach a Secret Service.
    test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/vaxotrel-test-bus")};
    App app;
    CommandRegistry registry;
    std::shared_ptr<shell::DevBridge> bridge;
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
};

TEST_F(DevBridgeTest, RefusesConnectionsWithoutTheTokenOrFromBrowsers) {
    // The bridge picks its port from 9223 to 9322, a range of 100 ports.
    EXPECT_GE(bridge->port(), 9223);
    EXPECT_LE(bridge->port(), 9322);
    auto file = app.app_config_dir().value() / "dev-bridge.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The bridge file holds the token, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(Json::parse(text.str()), (Json{{"port", bridge->port()}, {"token", bridge->token()}}));

    const std::string good = "/?token=" + bridge->token();
    EXPECT_FALSE(BridgeClient(bridge->port(), "/").accepted());
    // A token of the right length but the wrong value is refused as well.
    EXPECT_FALSE(BridgeClient(bridge->port(), "/?token=" + std::string(bridge->token().size(), '0')).accepted());
    // Any Origin header is refused even with the right token, the page's own loopback origin
    // included.
    EXPECT_FALSE(BridgeClient(bridge->port(), good, "http://127.0.0.1:" + std::to_string(bridge->port())).accepted());
    EXPECT_FALSE(BridgeClient(bridge->port(), good, "https://evil.example").accepted());
    // Only a connection with the token and no Origin is accepted. Each temporary client closes its
    // socket at the end of its statement.
    EXPECT_TRUE(BridgeClient(bridge->port(), good).accepted());

    // A second app finds the next free port.
    auto next = std::make_shared<shell::DevBridge>(app, registry);
    // The first bridge still holds its port, so this one must take another from the range.
    auto port = next->start();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, bridge->port());
}

TEST_F(DevBridgeTest, RunsCommandsEventsAndMonitorsWithoutSecrets) {
    BridgeClient tool(bridge->port(), "/?token=" + bridge->token());
    ASSERT_TRUE(tool.accepted());

    // The registered command's result comes back under `data` with `success` true.
    auto echoed = tool.request("execute_command", {{"command", "echo"}, {"args", {{"a", 1}}}});
    EXPECT_EQ(echoed["success"], true);
    EXPECT_EQ(echoed["data"], (Json{{"a", 1}}));
    auto missing = tool.request("execute_command", {{"command", "no_such_command"}});
    EXPECT_EQ(missing["success"], false);
    EXPECT_EQ(missing["error"], "Command no_such_command not found");

    // The event is checked right after the answer, so it must reach the sink before the bridge
    // replies.
    EXPECT_EQ(tool.request("emit_event", {{"event", "trel:test"}, {"payload", {{"x", 2}}}})["success"], true);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "trel:test");
        EXPECT_EQ(events[0].second, (Json{{"x", 2}}));
    }

    auto state = tool.request("get_backend_state");
    EXPECT_EQ(state["data"]["mode"], "headless");
    EXPECT_EQ(state["data"]["app"]["version"], VT_APP_VERSION);
    EXPECT_EQ(tool.request("take_screenshot")["error"], "No window is shown in headless mode");
    // Scripts long enough to live on the heap, asked for again and again as a tool polls a page:
    // each one is freed exactly once (a script freed twice broke the heap and aborted the app).
    for (int i = 0; i < 20; ++i) {
        // Each script is freed only when the request is answered, so 20 rounds would bring out a
        // double free as a crash.
        auto ran = tool.request("execute_js", {{"script", "document.body.innerText.length + " + std::to_string(i)}});
        EXPECT_EQ(ran["error"], "No window is shown in headless mode");
    }
    EXPECT_EQ(tool.request("bogus")["success"], false);

    // Traffic from the bridge and from a page is recorded, secrets masked.
    EXPECT_EQ(tool.request("start_ipc_monitor")["success"], true);
    tool.request("execute_command",
                 {{"command", "plugin:credentials|set"}, {"args", {{"key", "provider:p"}, {"value", "sk-bridge-secret"}}}});
    // set_value throws if called twice, so the page link may answer this call only once.
    std::promise<void> answered;
    auto link = std::make_shared<shell::PageLink>([&](std::string) { answered.set_value(); });
    link->receive(
        app, registry,
        R"({"kind":"invoke","id":1,"cmd":"plugin:http|fetch","args":{"url":"http://127.0.0.1:1/","headers":[["x-api-key","sk-page-secret"]],"body":"c2VjcmV0"}})");
    // Waits for the page's answer so the fetch is recorded before the next bridge request.
    answered.get_future().wait();
    tool.request("execute_command", {{"command", "plugin:credentials|get"}, {"args", {{"key", "provider:p"}}}});
    EXPECT_EQ(tool.request("stop_ipc_monitor")["success"], true);
    // Sent after the monitor stopped, so it must not appear in the traffic.
    tool.request("execute_command", {{"command", "echo"}});

    auto traffic = tool.request("get_ipc_events")["data"];
    // Only the two credentials calls and the page's fetch appear; the monitor's own start and stop
    // are not traffic.
    ASSERT_EQ(traffic.size(), 3u) << traffic.dump();
    EXPECT_EQ(traffic[0]["command"], "plugin:credentials|set");
    // The key is kept so the entry stays readable; only values are masked.
    EXPECT_EQ(traffic[0]["args"]["key"], "provider:p");
    EXPECT_EQ(traffic[1]["command"], "plugin:http|fetch");
    EXPECT_EQ(traffic[2]["command"], "plugin:credentials|get");
    // Neither secret value appears anywhere in the dump, and neither does the fetch's Base64 body.
    for (const char* secret : {"sk-bridge-secret", "sk-page-secret", "c2VjcmV0"}) {
        EXPECT_EQ(traffic.dump().find(secret), std::string::npos) << secret;
    }
}

// Tools that send part of their request and then wait: each connection is closed
// once its time to send the request is up, however many end together on the
// runtime's threads, and the bridge serves on.
TEST(DevBridgeDeadline, PartialRequestsPastTheirTimeCloseAndTheBridgeServesOn) {
    test::TempHome home;
    App app;
    app.start_runtime(8);
    CommandRegistry registry;
    // A 100 ms deadline for each connection to send its request.
    auto bridge = std::make_shared<shell::DevBridge>(app, registry, std::chrono::milliseconds(100));
    ASSERT_TRUE(bridge->start());
    const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), bridge->port());

    boost::asio::io_context io;
    for (int round = 0; round < 3; ++round) {
        std::vector<tcp::socket> clients;
        for (int i = 0; i < 300; ++i) {
            tcp::socket& client = clients.emplace_back(io);
            client.connect(at);
            // Only the start of the request line is sent, so the handshake can never complete.
            boost::asio::write(client, boost::asio::buffer(std::string("GET /?token=")));
        }
        for (auto& client : clients) {
            // A bound against hanging only: the bridge closes each one after 100 ms.
            timeval timeout{30, 0};
            ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char byte;
            // recv returns 0 on an orderly close and -1 with ECONNRESET on a reset; a receive
            // timeout returns -1 with another errno and fails the test.
            const ssize_t n = ::recv(client.native_handle(), &byte, 1, 0);
            ASSERT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "round " << round << ": " << n << " " << std::strerror(errno);
        }
    }
    // A tool that shows its token is served; on a loaded machine its handshake may
    // take longer than the short time given here, so it may try again.
    EXPECT_TRUE(test::eventually([&] {
        BridgeClient tool(bridge->port(), "/?token=" + bridge->token());
        // The state reports the bridge's own port, which shows that the request was served by this
        // bridge.
        return tool.accepted() && tool.request("get_backend_state")["data"]["bridgePort"] == bridge->port();
    }));
    // This test has no fixture, so it resets the IPC observer itself.
    shell::set_ipc_observer(nullptr);
}

}  // namespace
}  // namespace vt
