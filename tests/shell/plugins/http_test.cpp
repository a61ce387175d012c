/*
 * Drives the http plugin's commands through a CommandRegistry against real loopback servers, and
 * checks what a page sees and what the plugin still holds. A request runs as plugin:http|fetch,
 * which returns a numeric rid, then fetch_send, which answers the status, headers and hasBody.
 * After that, fetch_read_body answers Base64 data until done is true, and fetch_cancel ends the
 * request at any step. ScriptedHttpServer handlers script the replies, Gate holds a handler
 * mid-reply until the test opens it, and QuietServer counts raw connections. The count held()
 * returns is how the tests see that cancelled, idle and page-gone requests are let go.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/scripted_http_server.h"
#include "core/command_registry.h"
#include "shell/plugins/plugins.h"
#include "support/eventually.h"
#include "support/other_account_http.h"
#include "support/test_env.h"
#include "util/base64.h"

namespace vt {
namespace {

using test::ScriptedHttpServer;

// Holds a server's handler until the test lets it go on.
class Gate {
public:
    // Sets the flag under the lock before notifying, so a waiter either sees it in its predicate
    // or is woken; a gate opened before anyone waits stays open.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns at once if the gate was already opened; the predicate also absorbs spurious wakeups.
    void wait() {
        std::unique_lock lock(mutex_);
        // A safety net for a failing test, not a timing: tests open every gate.
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Base64 with the standard alphabet and padding, as fetch takes a request body. The length
// libsodium reports counts a trailing NUL, so 3 bytes get a 5-byte buffer holding 4 characters
// plus the NUL, and the resize by strlen trims it back to 4.
std::string b64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Turns a failed decode into a visible marker, so a comparison reports a mismatch instead of
// throwing on an empty optional.
std::string unb64(const std::string& text) { return util::base64_decode(text, nullptr).value_or("<not Base64>"); }

// Frames data as one HTTP/1.1 chunk: the length in hex, CRLF, the bytes, CRLF. For "part" that is
// "4\r\npart\r\n", and a 64 KiB piece starts with "10000\r\n". Callers write the terminating
// "0\r\n\r\n" themselves.
std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

class HttpPluginTest : public ::testing::Test {
protected:
    // sodium_init must succeed before b64 uses libsodium. held is kept from registration and
    // reports how many requests the plugin still holds.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        app.start_runtime(2);
        held = shell::register_http_plugin(app, registry);
    }
    test::Answer call(const std::string& name, Json args) { return test::call(app, registry, name, std::move(args)); }
    // Returns 0 when fetch fails, so the test records the failure and later calls on that rid fail
    // too, instead of get throwing on an error answer.
    std::uint64_t start(Json request) {
        auto answer = call("plugin:http|fetch", std::move(request));
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.ok ? answer.value.get<std::uint64_t>() : 0;
    }
    test::Answer send(std::uint64_t rid) { return call("plugin:http|fetch_send", {{"rid", rid}}); }
    test::Answer read(std::uint64_t rid) { return call("plugin:http|fetch_read_body", {{"rid", rid}}); }
    // Reads until a chunk says done and joins the decoded data; a failed read also ends the loop,
    // so an error cannot spin forever.
    std::string read_rest(std::uint64_t rid) {
        std::string body;
        for (;;) {
            auto chunk = read(rid);
            EXPECT_TRUE(chunk.ok) << chunk.value;
            if (!chunk.ok || chunk.value["done"].get<bool>()) return body;
            body += unb64(chunk.value["data"].get<std::string>());
        }
    }
    // The full answer of a request that is expected to fail before its head.
    std::string failure(Json request) {
        // The error may come from fetch itself or only when fetch_send waits for the head; either
        // way its text is returned, and a non-string answer is dumped as JSON so a search still
        // has something to look in.
        auto answer = call("plugin:http|fetch", request);
        if (!answer.ok) return answer.value.get<std::string>();
        auto head = send(answer.value.get<std::uint64_t>());
        EXPECT_FALSE(head.ok) << head.value;
        return head.value.is_string() ? head.value.get<std::string>() : head.value.dump();
    }

    // Declared first, so it is built before app and destroyed after it, since members are
    // destroyed in reverse order.
    test::TempHome home;
    App app;
    CommandRegistry registry;
    std::function<std::size_t()> held;
};

// Waits for a state the backend reaches by itself (a safety net, not a timing).
using vt::test::eventually;

// A call as a page connection makes it.
test::Answer page_call(App& app, const CommandRegistry& registry, std::uint64_t page, const std::string& name, Json args) {
    // Blocks on the answer, so each call completes before the test goes on.
    return test::call_from_page(app, registry, page, name, std::move(args)).get();
}

// A request the page gives up on in any way lets go of its transfer and its body:
// the table ends empty and the server sees the connection closed.
TEST(HttpPluginRelease, GivenUpRequestsHoldNothing) {
    ASSERT_GE(sodium_init(), 0);
    test::TempHome home;
    App app;
    app.start_runtime(2);
    CommandRegistry registry;
    // Short enough for the test to see a body left unread let go.
    auto held = shell::register_http_plugin(app, registry, std::chrono::milliseconds(2000));

    // The server thread counts closed connections under this mutex and notifies closed; the test
    // snapshots the count before giving up and then waits for it to grow.
    std::mutex mutex;
    std::condition_variable closed;
    int connections_closed = 0;
    // Each connection writes 64 KiB chunks until write reports failure, which happens only once
    // the client has closed, so the counter rises once per released transfer.
    ScriptedHttpServer server([&](const test::HttpRequestSeen&, const auto& write) {
        // An endless body: only the client going away ends it.
        bool open = write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string piece = chunk(std::string(64 * 1024, 'x'));
        while (open) open = write(piece);
        std::lock_guard lock(mutex);
        ++connections_closed;
        closed.notify_all();
    });

    // Four ways to give up; after the switch, each case must leave nothing held and one more
    // connection closed.
    enum class GiveUp { CancelOnly, CancelThenRead, NeverRead, PageGone };
    struct Case {
        const char* what;
        GiveUp how;
    } cases[] = {{"cancel only", GiveUp::CancelOnly},
                 {"cancel then read", GiveUp::CancelThenRead},
                 {"body never read", GiveUp::NeverRead},
                 {"page gone", GiveUp::PageGone}};
    // Distinct page ids, so the PageGone case can check that only the named page's requests end;
    // the last check after the loop reuses rid 1 on the gone page.
    const std::uint64_t page = 7001, other_page = 7002;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fetch = page_call(app, registry, page, "plugin:http|fetch", {{"url", server.base() + "/endless"}});
        ASSERT_TRUE(fetch.ok) << fetch.value;
        auto rid = fetch.value.get<std::uint64_t>();
        auto head = page_call(app, registry, page, "plugin:http|fetch_send", {{"rid", rid}});
        ASSERT_TRUE(head.ok) << head.value;
        // Some of the body arrives and waits for the page.
        auto first = page_call(app, registry, page, "plugin:http|fetch_read_body", {{"rid", rid}});
        ASSERT_TRUE(first.ok) << first.value;
        // After a head and one read only this request is held, because the previous case released
        // its own.
        EXPECT_EQ(held(), 1u);
        int closed_before;
        {
            std::lock_guard lock(mutex);
            closed_before = connections_closed;
        }
        switch (c.how) {
            case GiveUp::CancelOnly:
                EXPECT_TRUE(page_call(app, registry, page, "plugin:http|fetch_cancel", {{"rid", rid}}).ok);
                break;
            case GiveUp::CancelThenRead: {
                EXPECT_TRUE(page_call(app, registry, page, "plugin:http|fetch_cancel", {{"rid", rid}}).ok);
                // A read after cancel still answers, with the cancellation text, rather than
                // finding an unknown rid.
                auto late = page_call(app, registry, page, "plugin:http|fetch_read_body", {{"rid", rid}});
                EXPECT_EQ(late.value, Json("Request cancelled"));
                break;
            }
            // Nothing to do here: the 2000 ms idle limit given at registration releases the unread
            // body.
            case GiveUp::NeverRead:
                break;
            case GiveUp::PageGone: {
                // Another page's request stays untouched.
                auto kept = page_call(app, registry, other_page, "plugin:http|fetch", {{"url", server.base() + "/kept"}});
                ASSERT_TRUE(kept.ok);
                ASSERT_TRUE(page_call(app, registry, other_page, "plugin:http|fetch_send", {{"rid", kept.value}}).ok);
                // Ends every request of page; held stays 1 because kept belongs to other_page.
                app.page_gone(page);
                EXPECT_EQ(held(), 1u);
                EXPECT_TRUE(page_call(app, registry, other_page, "plugin:http|fetch_read_body", {{"rid", kept.value}}).ok);
                EXPECT_TRUE(page_call(app, registry, other_page, "plugin:http|fetch_cancel", {{"rid", kept.value}}).ok);
                // Cancelling kept closes a second connection, so in this case the wait below
                // expects two closes beyond the snapshot.
                ++closed_before;
                break;
            }
        }
        // A cancel or a page going away lets go at once; an unread body after the idle limit.
        if (c.how == GiveUp::NeverRead) {
            // The idle release comes only after the limit, so this polls instead of checking at
            // once.
            EXPECT_TRUE(eventually([&] { return held() == 0; })) << held();
        } else {
            EXPECT_EQ(held(), 0u);
        }
        std::unique_lock lock(mutex);
        // The server's loop ends only once the client side is closed, so this shows the transfer
        // really stopped, not only that the table forgot it.
        EXPECT_TRUE(closed.wait_for(lock, std::chrono::seconds(30), [&] { return connections_closed == closed_before + 1; }))
            << connections_closed;
    }
    // A request whose page is gone answers as a cancelled one.
    EXPECT_EQ(page_call(app, registry, page, "plugin:http|fetch_read_body", {{"rid", 1}}).value, Json("Request cancelled"));
}

// A loopback server that never answers, except a request for "/answer", which
// gets an empty reply and the connection closed. It counts the connections it
// accepted, those open now and the most it held open at once.
class QuietServer {
public:
    // Binds loopback with port 0 so the kernel picks a free port, read back by getsockname. The
    // backlog of 512 lets many connections queue, and the pipe lets the destructor wake poll.
    QuietServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listen_, 512) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            throw std::runtime_error("quiet server: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The byte on the pipe makes serve return; joining before closing the sockets keeps the thread
    // from touching a closed descriptor.
    ~QuietServer() {
        (void)::write(wake_[1], "x", 1);
        thread_.join();
        for (auto& c : connections_) ::close(c.fd);
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The counters are atomic because serve updates them on its own thread while the test reads
    // them.
    std::size_t accepted() const { return accepted_; }
    std::size_t open() const { return open_; }
    std::size_t most_open() const { return most_open_; }

private:
    // One accepted socket and every byte read from it, kept so a request split over several reads
    // is still recognised.
    struct Connection {
        int fd;
        std::string seen;
    };

    // Rebuilds the poll set each pass: index 0 is the wake pipe, 1 the listener, and each i from 2
    // on matches connections_[i - 2]. Closed sockets are removed only after the scan, so those
    // indices stay aligned during it.
    void serve() {
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            for (auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
            // A failed poll, such as one interrupted by a signal, is simply retried.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            // Any event on the wake pipe ends the loop; the destructor closes what is still open.
            if (fds[0].revents) return;
            std::vector<int> closed;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto& c = connections_[i - 2];
                char buffer[4096];
                ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (n > 0) c.seen.append(buffer, static_cast<std::size_t>(n));
                // Only a GET for /answer whose header block is complete gets a reply; every other
                // request stays silent until the client closes.
                bool answer = c.seen.rfind("GET /answer ", 0) == 0 && c.seen.find("\r\n\r\n") != std::string::npos;
                if (answer) {
                    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
                    (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                // recv returns 0 when the peer closed and a negative value on error; in either
                // case, and after an answer, the socket is dropped.
                if (n <= 0 || answer) closed.push_back(c.fd);
            }
            for (int fd : closed) {
                std::erase_if(connections_, [fd](const Connection& c) { return c.fd == fd; });
                ::close(fd);
                --open_;
            }
            // Accepts at most one connection per pass; others stay in the backlog and poll reports
            // the listener ready again.
            if (fds[1].revents) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    connections_.push_back({fd, {}});
                    ++accepted_;
                    // open_ is incremented before the maximum is taken, so most_open_ includes
                    // this connection.
                    most_open_ = std::max<std::size_t>(most_open_, ++open_);
                }
            }
        }
    }

    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<Connection> connections_;
    std::atomic<std::size_t> accepted_{0}, open_{0}, most_open_{0};
};

// A page holds at most a fixed number of requests open at once; the rest wait
// their turn and start as earlier ones end, are cancelled or their page goes.
TEST(HttpPluginRelease, APageHoldsBoundedOpenRequests) {
    ASSERT_GE(sodium_init(), 0);
    test::TempHome home;
    App app;
    app.start_runtime(2);
    CommandRegistry registry;
    auto held = shell::register_http_plugin(app, registry);
    QuietServer server;
    // The per-page limit comes from the plugin, so the counts below follow it whatever its value.
    const std::size_t cap = shell::kHttpOpenRequestsPerPage;
    const std::uint64_t page = 9001, other_page = 9002;
    // fetch alone starts the transfer: the server counts connections before any fetch_send.
    auto fetch = [&](std::uint64_t from, const std::string& path) {
        auto answer = page_call(app, registry, from, "plugin:http|fetch", {{"url", server.base() + path}});
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.ok ? answer.value.get<std::uint64_t>() : 0;
    };
    auto cancel = [&](std::uint64_t rid) { EXPECT_TRUE(page_call(app, registry, page, "plugin:http|fetch_cancel", {{"rid", rid}}).ok); };

    // One request that will end by itself, the rest silent, then a queue behind them.
    std::vector<std::uint64_t> rids{fetch(page, "/answer")};
    // rids holds cap + 8 requests, rids[0] for /answer and cap + 7 silent; rids[0] to rids[cap -
    // 1] get connections and the other 8 wait.
    for (std::size_t i = 1; i < cap + 8; ++i) rids.push_back(fetch(page, "/silent"));
    EXPECT_TRUE(eventually([&] { return server.accepted() == cap; })) << server.accepted();
    // Another page has room of its own.
    auto elsewhere = fetch(other_page, "/silent");
    // other_page's request starts although page is at its limit.
    EXPECT_TRUE(eventually([&] { return server.accepted() == cap + 1; })) << server.accepted();

    // A request that ends lets the next one start.
    auto ended = page_call(app, registry, page, "plugin:http|fetch_send", {{"rid", rids[0]}});
    // rids[0] gets its 204 and its connection closes, which frees a slot for rids[cap], the first
    // waiting request.
    ASSERT_TRUE(ended.ok) << ended.value;
    EXPECT_EQ(ended.value["status"], 204);
    EXPECT_TRUE(eventually([&] { return server.accepted() == cap + 2; })) << server.accepted();
    // A waiting request can be cancelled; it never reaches the server.
    cancel(rids[cap + 1]);
    // rids[cap + 1] was the first waiting request, so cancelling it leaves accepted unchanged.
    EXPECT_EQ(page_call(app, registry, page, "plugin:http|fetch_send", {{"rid", rids[cap + 1]}}).value, Json("Request cancelled"));
    // Cancelling open requests lets waiting ones start, in their order.
    for (std::size_t i = 1; i <= 3; ++i) cancel(rids[i]);
    // Cancelling rids[1] to rids[3] frees three slots for rids[cap + 2] to rids[cap + 4], bringing
    // accepted to cap + 5.
    EXPECT_TRUE(eventually([&] { return server.accepted() == cap + 5; })) << server.accepted();
    // Worked count: page's cap + 8 requests, less rids[0] ended and four cancelled, leave cap + 3,
    // plus other_page's one.
    EXPECT_EQ(held(), cap + 8 - 5 + 1);
    // The page's requests plus the other page's one; a cancelled request gives its
    // place back at once and its connection closes a moment later on the transfer
    // thread, so the server may still hold the three cancelled ones.
    EXPECT_LE(server.most_open(), cap + 1 + 3);

    // The page going away ends its open and waiting requests; the other page's stays.
    app.page_gone(page);
    EXPECT_EQ(held(), 1u);
    EXPECT_TRUE(eventually([&] { return server.open() == 1; })) << server.open();
    // Requests still waiting when page went were never started, so accepted stays where it was.
    EXPECT_EQ(server.accepted(), cap + 5);
    EXPECT_TRUE(page_call(app, registry, other_page, "plugin:http|fetch_cancel", {{"rid", elsewhere}}).ok);
    EXPECT_TRUE(eventually([&] { return server.open() == 0; })) << server.open();
    EXPECT_EQ(held(), 0u);
}

TEST_F(HttpPluginTest, StreamsBodyWhileOtherRequestsGoOn) {
    // Holds the stream after its first event until the quick request has finished.
    Gate second_half;
    ScriptedHttpServer server([&](const test::HttpRequestSeen& request, const auto& write) {
        if (request.target == "/quick") {
            write(ScriptedHttpServer::response(201, "Created", "quick body"));
            return;
        }
        // Head and first chunk of an event stream without the zero-length chunk, so the body stays
        // open while the gate is shut.
        write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Trace: t1\r\nTransfer-Encoding: chunked\r\n\r\n");
        write(chunk("data: one\n\n"));
        second_half.wait();
        write(chunk("data: two\n\n") + chunk("data: three\n\n") + "0\r\n\r\n");
    });

    // Lowercase method, headers as name-value pairs and a Base64 body, as a page sends them; the
    // checks at the end see POST, the decoded body and the header.
    auto rid = start({{"method", "post"},
                      {"url", server.base() + "/stream"},
                      {"headers", Json::array({Json::array({"x-api-key", "k1"})})},
                      {"body", b64("{\"q\":1}")}});
    auto head = send(rid);
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["status"], 200);
    EXPECT_EQ(head.value["statusText"], "OK");
    EXPECT_EQ(head.value["url"], server.base() + "/stream");
    EXPECT_EQ(head.value["hasBody"], true);
    // Response header names come back lowercased: x-trace rather than X-Trace.
    EXPECT_NE(std::find(head.value["headers"].begin(), head.value["headers"].end(), Json::array({"x-trace", "t1"})),
              head.value["headers"].end());

    auto first = read(rid);
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(unb64(first.value["data"].get<std::string>()), "data: one\n\n");

    // The stalled stream holds no one else up.
    auto quick = start({{"url", server.base() + "/quick"}});
    // Finishing while the stream's handler is blocked at the gate shows requests progress
    // independently of each other.
    auto quick_head = send(quick);
    ASSERT_TRUE(quick_head.ok) << quick_head.value;
    EXPECT_EQ(quick_head.value["status"], 201);
    EXPECT_EQ(quick_head.value["statusText"], "Created");
    EXPECT_EQ(read_rest(quick), "quick body");

    // Releasing the handler lets it write the last two events and the terminating chunk, which
    // read_rest drains.
    second_half.open();
    EXPECT_EQ(read_rest(rid), "data: two\n\ndata: three\n\n");

    auto seen = server.requests();
    auto post = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.target == "/stream"; });
    ASSERT_NE(post, seen.end());
    EXPECT_EQ(post->method, "POST");
    EXPECT_EQ(post->body, "{\"q\":1}");
    EXPECT_EQ(post->headers["x-api-key"], "k1");
    // Only the headers the page set (it adds the implied ones itself).
    EXPECT_EQ(post->headers.count("content-type"), 0u);
    EXPECT_EQ(post->headers.count("expect"), 0u);
}

TEST_F(HttpPluginTest, StatusesWithoutBody) {
    // The status comes from the path, so "/204" replies 204. 204 and 304 are written with no
    // length and Connection: close, while 205 uses the helper's reply with an empty body.
    ScriptedHttpServer server([](const test::HttpRequestSeen& request, const auto& write) {
        int status = std::stoi(request.target.substr(1));
        if (status == 304 || status == 204) {
            write("HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n\r\n");
        } else {
            write(ScriptedHttpServer::response(status, "Reason", ""));
        }
    });
    // All three must report no body, however the server framed the reply.
    for (int status : {204, 205, 304}) {
        auto head = send(start({{"url", server.base() + "/" + std::to_string(status)}}));
        ASSERT_TRUE(head.ok) << status << head.value;
        EXPECT_EQ(head.value["status"], status);
        EXPECT_EQ(head.value["hasBody"], false) << status;
    }
    auto ok = send(start({{"url", server.base() + "/200"}}));
    EXPECT_EQ(ok.value["hasBody"], true);
    // A HEAD request has no body even with a 200.
    auto head_only = send(start({{"method", "HEAD"}, {"url", server.base() + "/200"}}));
    EXPECT_EQ(head_only.value["hasBody"], false);
}

TEST_F(HttpPluginTest, CancelDuringRequestAndDuringBody) {
    // answer holds back the head of /slow-head; rest holds back the body of the other path after
    // its first chunk.
    Gate answer, rest;
    ScriptedHttpServer server([&](const test::HttpRequestSeen& request, const auto& write) {
        if (request.target == "/slow-head") {
            answer.wait();
            write(ScriptedHttpServer::response(200, "OK", "late"));
            return;
        }
        write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("part"));
        rest.wait();
        write(chunk("more") + "0\r\n\r\n");
    });

    auto waiting = start({{"url", server.base() + "/slow-head"}});
    // Cancelled while the server still withholds the head, so fetch_send answers with the
    // cancellation text instead of a status.
    EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", waiting}}).ok);
    EXPECT_EQ(send(waiting).value, Json("Request cancelled"));

    auto streaming = start({{"url", server.base() + "/slow-body"}});
    ASSERT_TRUE(send(streaming).ok);
    EXPECT_EQ(unb64(read(streaming).value["data"].get<std::string>()), "part");
    // Cancelled after one chunk was read, while the rest is still held back.
    EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", streaming}}).ok);
    auto after = read(streaming);
    EXPECT_FALSE(after.ok);
    EXPECT_EQ(after.value, Json("Request cancelled"));

    // Opening both gates lets the blocked handlers finish before the server is destroyed, instead
    // of waiting out their 30-second net.
    answer.open();
    rest.open();
}

TEST_F(HttpPluginTest, FailureTexts) {
    // A port nobody listens on.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 gets a free port from the kernel; the socket is closed right after, so
    // nothing listens there and connecting is refused.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(probe);
    // The query carries a marker, so the test can check that the error text leaves the query out.
    std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1?key=secret-in-query";

    auto refused = failure({{"url", closed}});
    EXPECT_NE(refused.find("error sending request"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("secret-in-query"), std::string::npos) << refused;

    // Every non-HTTP scheme and the unparsable URL must be refused with the scope text.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "javascript:alert(1)", "not a url", "ws://127.0.0.1/"}) {
        auto text = failure({{"url", url}});
        EXPECT_NE(text.find("not allowed on the configured scope"), std::string::npos) << url << ": " << text;
    }
    // A header value containing CRLF makes fetch itself fail.
    auto bad_header = call("plugin:http|fetch", {{"url", closed}, {"headers", Json::array({Json::array({"x", "a\r\nInjected: 1"})})}});
    EXPECT_FALSE(bad_header.ok);
}

TEST_F(HttpPluginTest, ALoopbackServerOfAnotherAccountIsRefused) {
    // A local model service is what the page talks to on loopback: prompts and files go there.
    auto started = boost::asio::co_spawn(app.executor(), test::serve_http_as_other_account(R"({"models":[]})"), boost::asio::use_future);
    // Starts the other account's server on the app's executor and blocks for the result; a false
    // served.process fails the test with served.failure.
    auto served = started.get();
    ASSERT_TRUE(served.process) << served.failure;
    const std::string held = "Port " + std::to_string(served.port) + " is held by another account on this computer";
    // Both spellings of loopback must get the same refusal naming the port.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const auto text = failure({{"url", "http://" + host + ":" + std::to_string(served.port) + "/api/chat"}, {"method", "POST"}});
        EXPECT_NE(text.find(held), std::string::npos) << text;
    }
    // The user's own service on loopback is reached as before.
    ScriptedHttpServer own([](const test::HttpRequestSeen&, const auto& write) { write(ScriptedHttpServer::response(200, "OK", "{}")); });
    // A server of the test's own account on loopback, which must still be reachable.
    auto rid = start({{"url", own.base() + "/api/tags"}});
    auto head = send(rid);
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["status"], 200);

    // Stops the other account's server; its text must not contain "seen", since the refused
    // requests above are not meant to reach it.
    auto said = boost::asio::co_spawn(app.executor(), test::stop_other_account_server(served), boost::asio::use_future).get();
    EXPECT_EQ(said.find("seen"), std::string::npos) << said;
}

TEST_F(HttpPluginTest, LoopbackServicesAreReachedPastTheEnvironmentsProxy) {
    // A proxy of the user's own on loopback passes the owner check itself, and
    // would then reach any account's listener for the page.
    ScriptedHttpServer proxy(
        [](const test::HttpRequestSeen&, const auto& write) { write(ScriptedHttpServer::response(200, "OK", "from the proxy")); });
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    // With http_proxy set and both spellings of no_proxy unset, nothing in the environment exempts
    // loopback from the proxy.
    test::ScopedEnv proxied("http_proxy", proxy_url);
    test::ScopedEnv no_exceptions("no_proxy", std::nullopt);
    test::ScopedEnv no_exceptions_upper("NO_PROXY", std::nullopt);

    auto started = boost::asio::co_spawn(app.executor(), test::serve_http_as_other_account(R"({"models":[]})"), boost::asio::use_future);
    auto served = started.get();
    ASSERT_TRUE(served.process) << served.failure;
    const std::string held = "Port " + std::to_string(served.port) + " is held by another account on this computer";
    for (const std::string host : {"127.0.0.1", "localhost", "LocalHost", "127.1"}) {
        const auto text = failure({{"url", "http://" + host + ":" + std::to_string(served.port) + "/api/chat"}, {"method", "POST"}});
        EXPECT_NE(text.find(held), std::string::npos) << host << ": " << text;
    }
    ScriptedHttpServer own([](const test::HttpRequestSeen&, const auto& write) { write(ScriptedHttpServer::response(200, "OK", "own")); });
    auto rid = start({{"url", own.base() + "/api/tags"}});
    ASSERT_TRUE(send(rid).ok);
    EXPECT_EQ(read_rest(rid), "own");
    // The own server was reached directly, so the proxy saw no request at all.
    EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front().target;

    // Other hosts still go through the proxy the environment names.
    auto away = start({{"url", "http://models.example/api/tags"}});
    // models.example is answered by the proxy's handler, so this succeeds only if the request went
    // through the proxy.
    ASSERT_TRUE(send(away).ok);
    EXPECT_EQ(read_rest(away), "from the proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A request sent through a proxy carries the full URL as its target.
    EXPECT_EQ(proxy.requests().front().target, "http://models.example/api/tags");

    auto said = boost::asio::co_spawn(app.executor(), test::stop_other_account_server(served), boost::asio::use_future).get();
    EXPECT_EQ(said.find("seen"), std::string::npos) << said;
}

TEST_F(HttpPluginTest, ConnectTimeout) {
    // A listener whose accept queue is full drops new connection attempts.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The four non-blocking connects below fill this queue; their results are not checked, since
    // only a full queue matters.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    // A short connectTimeout makes the attempt fail quickly with a timeout rather than a refusal.
    auto text = failure({{"url", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"}, {"connectTimeout", 150}});
    EXPECT_NE(text.find("error sending request"), std::string::npos) << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    // Fillers and listener are closed only after the failure is seen, so the queue stays full
    // throughout.
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST_F(HttpPluginTest, RedirectsKeepCredentialsOnlyWithinOrigin) {
    ScriptedHttpServer other(
        [](const test::HttpRequestSeen&, const auto& write) { write(ScriptedHttpServer::response(200, "OK", "landed")); });
    // /away redirects with 307 to the other server's origin; /near redirects with 308 to a
    // relative path on the same origin; anything else answers "here".
    ScriptedHttpServer origin([&](const test::HttpRequestSeen& request, const auto& write) {
        if (request.target == "/away") {
            write(ScriptedHttpServer::response(307, "Temporary Redirect", "", {{"Location", other.base() + "/final"}}));
        } else if (request.target == "/near") {
            write(ScriptedHttpServer::response(308, "Permanent Redirect", "", {{"Location", "/here"}}));
        } else {
            write(ScriptedHttpServer::response(200, "OK", "here"));
        }
    });
    // Three credential headers and one ordinary one, to see which survive each redirect.
    Json secrets = Json::array({Json::array({"Authorization", "Bearer t"}), Json::array({"x-api-key", "k"}), Json::array({"Cookie", "s=1"}),
                                Json::array({"x-other", "kept"})});

    auto away = start({{"method", "POST"}, {"url", origin.base() + "/away"}, {"headers", secrets}, {"body", b64("payload")}});
    auto head = send(away);
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["url"], other.base() + "/final");
    EXPECT_EQ(read_rest(away), "landed");
    // The 307 keeps the method and body across origins, but the credential headers are dropped
    // while x-other is kept.
    auto landed = other.requests().at(0);
    EXPECT_EQ(landed.method, "POST");
    EXPECT_EQ(landed.body, "payload");
    EXPECT_EQ(landed.headers.count("authorization") + landed.headers.count("x-api-key") + landed.headers.count("cookie"), 0u);
    EXPECT_EQ(landed.headers["x-other"], "kept");

    // The 308 to a relative path stays on the same origin, so the credentials are sent again.
    auto near = start({{"url", origin.base() + "/near"}, {"headers", secrets}});
    ASSERT_TRUE(send(near).ok);
    EXPECT_EQ(read_rest(near), "here");
    auto same = origin.requests().back();
    EXPECT_EQ(same.target, "/here");
    EXPECT_EQ(same.headers["authorization"], "Bearer t");
    EXPECT_EQ(same.headers["x-api-key"], "k");
}

}  // namespace
}  // namespace vt
