// The plugin operations as the page reaches them: the real program in headless
// mode, called over its page WebSocket.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/app_version.h"
#include "fakes/scripted_http_server.h"
#include "support/test_env.h"
#include "util/base64.h"
#include "support/files.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

using test::read_file;

// Connects as the page does: to `/ipc` with the token and an Origin equal to the backend's own
// loopback origin. Its handshake throws on refusal.
class PageClient {
public:
    PageClient(int port, const std::string& token) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        std::string origin = "http://127.0.0.1:" + std::to_string(port);
        ws_.set_option(
            websocket::stream_base::decorator([origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ipc?token=" + token);
    }
    void send(const Json& message) { ws_.write(boost::asio::buffer(message.dump())); }
    // Reads one frame, whether it is an answer or an event.
    Json next() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return Json::parse(beast::buffers_to_string(buffer.data()));
    }
    // The answer to one call; events that arrive meanwhile are kept.
    Json invoke(const std::string& cmd, Json args = Json::object()) {
        int id = ++id_;
        send({{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
        for (;;) {
            Json message = next();
            if (message["kind"] == "event") events.push_back(message);
            else if (message["id"] == id) return message;
        }
    }
    // Public so a test can read the events and add to them while it waits for more.
    std::vector<Json> events;

private:
    boost::asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    int id_ = 0;
};

TEST(HeadlessPlugins, OperationsThroughThePageConnection) {
    test::TempHome home;
    // A bus address with no listener keeps credentials out of any Secret Service.
    test::HeadlessProcess backend(
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vaxotrel-test-bus"}});
    PageClient page(backend.port(), backend.token());

    EXPECT_EQ(page.invoke("plugin:app|version")["value"], VT_APP_VERSION);

    // Database.
    EXPECT_EQ(page.invoke("plugin:sql|load", {{"db", "sqlite:vaxo-trel.db"}})["value"], "sqlite:vaxo-trel.db");
    Json db = {{"db", "sqlite:vaxo-trel.db"}};
    // Each call copies the db arguments and adds the query and its bound values.
    auto sql = [&](const std::string& op, const std::string& query, Json values) {
        Json args = db;
        args["query"] = query;
        args["values"] = std::move(values);
        return page.invoke("plugin:sql|" + op, args);
    };
    EXPECT_EQ(sql("execute", "CREATE TABLE s (k TEXT PRIMARY KEY, v TEXT)", Json::array())["kind"], "resolve");
    // The dump comparison checks the field order as serialized as well as the values.
    EXPECT_EQ(sql("execute", "INSERT INTO s VALUES ($1, $2)", Json::array({"a", "1"}))["value"].dump(),
              R"({"rowsAffected":1,"lastInsertId":1})");
    EXPECT_EQ(sql("select", "SELECT k, v FROM s WHERE k = $1", Json::array({"a"}))["value"], Json::parse(R"([{"k":"a","v":"1"}])"));
    // Attaching another database is refused.
    EXPECT_EQ(sql("execute", "ATTACH DATABASE 'x.db' AS x", Json::array())["kind"], "reject");
    // The database lives under the app's config folder in the temporary home.
    EXPECT_TRUE(fs::exists(home.path() / "config" / "VaxoTrel" / "vaxo-trel.db"));

    // Credentials (no Secret Service on this bus address: the owner-only file).
    EXPECT_EQ(page.invoke("plugin:credentials|set", {{"key", "provider:p1"}, {"value", "sk-1"}})["kind"], "resolve");
    EXPECT_EQ(page.invoke("plugin:credentials|get", {{"key", "provider:p1"}})["value"], "sk-1");

    // HTTP to a loopback server, body streamed.
    test::ScriptedHttpServer server(
        [](const test::HttpRequestSeen&, const auto& write) { write(test::ScriptedHttpServer::response(200, "OK", "streamed body")); });
    // fetch only returns a request id; fetch_send performs the request and returns the head, and
    // fetch_read_body yields Base64 chunks until `done`.
    auto rid = page.invoke("plugin:http|fetch", {{"method", "GET"}, {"url", server.base() + "/x"}})["value"];
    auto head = page.invoke("plugin:http|fetch_send", {{"rid", rid}})["value"];
    EXPECT_EQ(head["status"], 200);
    std::string body;
    for (;;) {
        auto chunk = page.invoke("plugin:http|fetch_read_body", {{"rid", rid}})["value"];
        if (chunk["done"].get<bool>()) break;
        // A chunk that is not Base64 adds a marker, so the comparison below fails visibly.
        body += util::base64_decode(chunk["data"].get<std::string>(), nullptr).value_or("<not Base64>");
    }
    EXPECT_EQ(body, "streamed body");
    auto scope = page.invoke("plugin:http|fetch", {{"url", "file:///etc/passwd"}});
    EXPECT_NE(scope["error"].get<std::string>().find("not allowed on the configured scope"), std::string::npos);

    // Links and file writes.
    EXPECT_EQ(page.invoke("plugin:opener|open_url", {{"url", "javascript:alert(1)"}})["kind"], "reject");
    fs::path target = home.path() / "export.md";
    // Refused because no save dialog has picked this path yet.
    EXPECT_EQ(page.invoke("plugin:fs|write_text_file", {{"path", target.string()}, {"contents", "x"}})["kind"], "reject");

    // The save dialog without a display asks the page for a typed path.
    page.send({{"kind", "listen"}, {"event", "vaxotrel:dialog-prompt"}});
    // Sent without invoke, because the save call only answers after the prompt has been answered.
    page.send({{"kind", "invoke"}, {"id", 500}, {"cmd", "plugin:dialog|save"}, {"args", {{"defaultPath", "export.md"}}}});
    // The save cannot answer before its prompt, so the first message must be the prompt.
    Json prompt = page.next();
    ASSERT_EQ(prompt["kind"], "event") << prompt;
    EXPECT_EQ(prompt["payload"]["kind"], "save");
    page.send({{"kind", "invoke"},
               {"id", 501},
               {"cmd", "plugin:dialog|answer"},
               {"args", {{"id", prompt["payload"]["id"]}, {"paths", Json::array({target.string()})}}}});
    // The answers to 500 and 501 may come in either order, so they are gathered by id.
    std::map<int, Json> answers;
    while (answers.size() < 2) {
        Json message = page.next();
        answers[message["id"].get<int>()] = message;
    }
    EXPECT_EQ(answers[500]["value"], target.string());
    EXPECT_EQ(page.invoke("plugin:fs|write_text_file", {{"path", target.string()}, {"contents", "# Export"}})["kind"], "resolve");
    EXPECT_EQ(read_file(target), "# Export");
}

// One page at a time is in use: each claim is numbered after the one before and
// every page that listens hears of it, the page that made it too.
TEST(HeadlessPlugins, ThePageOfTheLatestClaimIsInUse) {
    test::TempHome home;
    test::HeadlessProcess backend;
    PageClient first(backend.port(), backend.token());
    PageClient second(backend.port(), backend.token());
    for (auto* page : {&first, &second}) page->send({{"kind", "listen"}, {"event", "trel:page-claimed"}});
    // A call answered after the listens: the backend has read them.
    first.invoke("plugin:app|version");
    second.invoke("plugin:app|version");

    const Json a = first.invoke("claim_page")["value"];
    const Json b = second.invoke("claim_page")["value"];
    ASSERT_TRUE(a["page"].is_number_unsigned() && b["page"].is_number_unsigned()) << a << b;
    EXPECT_NE(a["page"], b["page"]);
    // Each claim's generation is one more than the claim before it.
    EXPECT_EQ(b["generation"].get<std::uint64_t>(), a["generation"].get<std::uint64_t>() + 1);
    const Json again = first.invoke("claim_page")["value"];
    // Claiming again gives the same page number with a newer generation.
    EXPECT_EQ(again["page"], a["page"]);
    EXPECT_EQ(again["generation"].get<std::uint64_t>(), b["generation"].get<std::uint64_t>() + 1);

    // Both pages heard every claim, in the order of their numbers.
    auto heard = [](PageClient& page, std::size_t count) {
        while (page.events.size() < count) page.events.push_back(page.next());
        std::vector<Json> claims;
        for (const auto& event : page.events) {
            if (event["event"] == "trel:page-claimed") claims.push_back(event["payload"]);
        }
        return claims;
    };
    EXPECT_EQ(heard(first, 3), (std::vector<Json>{a, b, again}));
    EXPECT_EQ(heard(second, 3), (std::vector<Json>{a, b, again}));
}

// libcurl is opened on the first request: when it cannot be loaded (here an
// unloadable or wrong file found first on the library path), the request fails
// with one sentence naming it and the backend keeps serving.
TEST(HeadlessPlugins, AnUnusableLibcurlFailsTheRequestWithOneSentence) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        const char* error_start;
    };
    // A text file fails to load at all; a real but different library loads and lacks
    // curl_global_init.
    const Case cases[] = {
        {"not a library", [](const fs::path& lib) { std::ofstream(lib) << "not a shared object"; },
         "Web requests are unavailable: libcurl.so.4 could not be loaded ("},
        {"another library", [](const fs::path& lib) { fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", lib); },
         "Web requests are unavailable: libcurl.so.4 lacks the function curl_global_init"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempHome home;
        fs::path dir = home.path() / "lib";
        fs::create_directories(dir);
        c.plant(dir / "libcurl.so.4");
        // LD_LIBRARY_PATH makes the dynamic loader find the planted file before the system's
        // libcurl.
        test::HeadlessProcess backend({{"LD_LIBRARY_PATH", dir.string()}});
        PageClient page(backend.port(), backend.token());
        test::ScriptedHttpServer server(
            [](const test::HttpRequestSeen&, const auto& write) { write(test::ScriptedHttpServer::response(200, "OK", "never sent")); });
        auto fetch = page.invoke("plugin:http|fetch", {{"method", "GET"}, {"url", server.base() + "/x"}});
        ASSERT_EQ(fetch["kind"], "reject") << fetch;
        // rfind with position 0 returns 0 only when the error starts with the expected text.
        EXPECT_EQ(fetch["error"].get<std::string>().rfind(c.error_start, 0), 0u) << fetch;
        // The backend still answers after the failed request.
        EXPECT_EQ(page.invoke("plugin:app|version")["value"], VT_APP_VERSION);
    }
}

// A page connection that closes takes its open web requests with it: the
// server sees the transfer end although the page never cancelled it.
TEST(HeadlessPlugins, AClosedPageLetsGoOfItsRequests) {
    test::TempHome home;
    test::HeadlessProcess backend;
    std::mutex mutex;
    std::condition_variable ended;
    bool transfer_ended = false;
    // The server keeps sending the body until a write fails, then reports that the transfer ended.
    test::ScriptedHttpServer server([&](const test::HttpRequestSeen&, const auto& write) {
        bool open = write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        // One chunk in chunked encoding: the size 4000 in hex, which is 16384 bytes of data.
        const std::string piece = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        while (open) open = write(piece);
        std::lock_guard lock(mutex);
        transfer_ended = true;
        ended.notify_all();
    });
    {
        PageClient page(backend.port(), backend.token());
        auto rid = page.invoke("plugin:http|fetch", {{"method", "GET"}, {"url", server.base() + "/stream"}})["value"];
        ASSERT_EQ(page.invoke("plugin:http|fetch_send", {{"rid", rid}})["value"]["status"], 200);
        // After one body read the page closes at the end of this scope, never cancelling the
        // request.
        ASSERT_EQ(page.invoke("plugin:http|fetch_read_body", {{"rid", rid}})["kind"], "resolve");
    }
    std::unique_lock lock(mutex);
    // The server's write fails only once the backend lets go of the transfer; 30 s bounds the
    // wait.
    EXPECT_TRUE(ended.wait_for(lock, std::chrono::seconds(30), [&] { return transfer_ended; }));
}

TEST(HeadlessPlugins, RestartRunsTheProgramAgain) {
    test::TempHome home;
    test::HeadlessProcess backend;
    fs::path bridge_file = home.path() / "config" / "VaxoTrel" / "dev-bridge.json";
    ASSERT_TRUE(fs::exists(bridge_file));
    std::string before = read_file(bridge_file);
    PageClient page(backend.port(), backend.token());
    // Sent without invoke because the program restarts and may never answer.
    page.send({{"kind", "invoke"}, {"id", 1}, {"cmd", "plugin:process|restart"}, {"args", Json::object()}});
    // The program starts again and writes its new bridge token.
    std::string after = before;
    // The file is polled until its contents change; an empty read is skipped because the new
    // program may not have written it yet.
    ASSERT_TRUE(test::eventually([&] {
        after = read_file(bridge_file);
        return after != before && !after.empty();
    })) << "the bridge file was never rewritten";
    ASSERT_NE(after, before);
    // A changed file could differ only in its port, so the token is compared on its own.
    EXPECT_NE(Json::parse(after)["token"], Json::parse(before)["token"]);
}

}  // namespace
}  // namespace vt
