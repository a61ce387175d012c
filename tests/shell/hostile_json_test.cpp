// Hostile JSON sent to a real headless backend: over the page's WebSocket and
// over the development bridge. Neither may take the process down, and the
// connection keeps serving the next call.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/app_version.h"
#include "support/test_env.h"
#include "util/json.h"

namespace vt {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A WebSocket client that sends raw text and reads one answer at a time.
class RawSocket {
public:
    RawSocket(int port, const std::string& target, const std::string& origin) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(beast::http::field::origin, origin);
        }));
        ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    }
    void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
    // The next answer, or the read error's text (a JSON string) when the connection ended.
    Json next() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return ec.message();
        return Json::parse(beast::buffers_to_string(buffer.data()));
    }

private:
    boost::asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
};

std::string version_call(int id) { return R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"plugin:app|version","args":{}})"; }

// Deep nesting in any member of a page message is refused like any malformed
// message (no answer); the page's next call is answered as usual. 127 levels,
// the message itself counting as one, are read.
TEST(HostileJson, DeeplyNestedPageMessagesAreDropped) {
    test::TempHome home;
    test::HeadlessProcess backend;
    RawSocket page(backend.port(), "/ipc?token=" + backend.token(), "http://127.0.0.1:" + std::to_string(backend.port()));
    struct Case {
        const char* what;
        std::string text;
        bool answered;
    };
    const std::string head = R"({"kind":"invoke","cmd":"plugin:app|version",)";
    const Case cases[] = {
        {"args 70,000 deep", head + R"("id":1,"args":)" + nested_arrays(70000) + "}", false},
        {"id 70,000 deep", head + R"("args":{},"id":)" + nested_arrays(70000) + "}", false},
        {"args 128 deep in all", head + R"("id":1,"args":)" + nested_arrays(127) + "}", false},
        {"args 127 deep in all", head + R"("args":)" + nested_arrays(126) + R"(,"id":3})", true},
    };
    int next_id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page.send(c.text);
        page.send(version_call(++next_id));
        Json answer = page.next();
        ASSERT_TRUE(answer.is_object()) << answer;
        if (c.answered) {
            EXPECT_EQ(answer["id"], 3);
            EXPECT_EQ(answer["value"], VT_APP_VERSION);
            answer = page.next();
        }
        EXPECT_EQ(answer["id"], next_id);
        EXPECT_EQ(answer["value"], VT_APP_VERSION);
    }
}

// The same on the development bridge: a request it cannot read is answered as
// one without a command, and the connection goes on.
TEST(HostileJson, DeeplyNestedBridgeRequestsAreRefused) {
    test::TempHome home;
    test::HeadlessProcess backend;
    std::ifstream file(home.path() / "config" / "VaxoTrel" / "dev-bridge.json");
    std::stringstream text;
    text << file.rdbuf();
    Json info = Json::parse(text.str());
    RawSocket bridge(info["port"].get<int>(), "/?token=" + info["token"].get<std::string>(), "");
    for (const std::string& request : {R"({"command":"get_backend_state","id":)" + nested_arrays(70000) + "}",
                                       R"({"id":5,"command":"get_backend_state","args":{"a":)" + nested_arrays(70000) + "}}"}) {
        bridge.send(request);
        Json refusal = bridge.next();
        ASSERT_TRUE(refusal.is_object()) << refusal;
        EXPECT_EQ(refusal, Json::parse(R"({"id":null,"success":false,"error":"A request needs a command"})"));
        bridge.send(R"({"id":6,"command":"get_backend_state"})");
        Json state = bridge.next();
        EXPECT_EQ(state["id"], 6);
        EXPECT_EQ(state["success"], true);
    }
}

}  // namespace
}  // namespace vt
