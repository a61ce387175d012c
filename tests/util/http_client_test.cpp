/*
 * Tests the HTTP client against a scripted local server. Each test registers canned replies with
 * `server.on`, builds a client from `ClientOptions`, and runs coroutines to completion with
 * `run_awaitable`. `fetch` is the common path: send, read the whole body, then copy the status and
 * head into a plain `Fetched` value. Most tests then check both what came back and what the server
 * recorded as received. The fixture gives each test a fresh server and unsets the proxy variables
 * for the test's duration.
 */
#include "util/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/scripted_http_server.h"
#include "support/run_awaitable.h"
#include "support/test_env.h"
#include "util/detached_task.h"

namespace vt::http {
namespace {

namespace asio = boost::asio;

class HttpClientTest : public ::testing::Test {
protected:
    // Proxies from the machine's environment must not catch loopback requests.
    test::ScopedEnv no_proxy_[6] = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                    {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"HTTP_PROXY", std::nullopt}};
    test::ScriptedHttpServer server;
    // Loopback URL of this test's own server. The port differs per server instance, so URLs are
    // built from it at run time.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

// A creation error is recorded as a test failure together with its text. Default options are used
// when none are given.
Client make_client(ClientOptions options = {}) {
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client) << client.error();
    return std::move(client).value();
}

// Holds status, head and full body as values, so tests can compare them after the coroutine has
// finished.
struct Fetched {
    int status = 0;
    ResponseHead head;
    std::string body;
};

// Sends, then reads the whole body; the error of either step otherwise.
asio::awaitable<Result<Fetched>> fetch(Client client, Request request) {
    VT_CO_TRY(auto response, co_await client.send(std::move(request)));
    VT_CO_TRY(auto body, co_await response.read_all());
    // Status and head are taken from the response after `read_all` has consumed the body.
    Fetched fetched{response.status(), response.head(), std::move(body)};
    co_return std::move(fetched);
}

TEST_F(HttpClientTest, SendsRequestAndReadsResponse) {
    // Sends two header names that differ only in case. The lookups below show that `header()`
    // ignores case and returns the first, "one".
    server.on("/page?x=1", {200, {{"Content-Type", "text/plain"}, {"X-Twice", "one"}, {"x-twice", "two"}}, "hello"});
    server.on("/submit", {201, {}, "made"});
    ClientOptions options;
    options.user_agent = "Tester/1";
    auto client = make_client(options);

    Request get;
    get.url = base() + "/page?x=1";
    get.headers = {{"Accept", "text/plain"}};
    auto got = test::run_awaitable(fetch(client, get));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello");
    EXPECT_EQ(got->head.header("content-type"), "text/plain");
    EXPECT_EQ(got->head.header("X-TWICE"), "one");
    // With no redirect, `head.url` is the URL that was requested.
    EXPECT_EQ(got->head.url, base() + "/page?x=1");

    Request post;
    post.method = "POST";
    post.url = base() + "/submit";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = R"({"a":"\"q\""})";
    auto made = test::run_awaitable(fetch(client, post));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->status, 201);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    // The server stores header names in lower case. The client sends neither accept-encoding nor
    // expect, even for a POST with a body.
    EXPECT_EQ(requests[0].headers["user-agent"], "Tester/1");
    EXPECT_EQ(requests[0].headers["accept"], "text/plain");
    EXPECT_EQ(requests[0].headers.count("accept-encoding"), 0u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, R"({"a":"\"q\""})");
    EXPECT_EQ(requests[1].headers["content-type"], "application/json");
    EXPECT_EQ(requests[1].headers.count("expect"), 0u);
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAsked) {
    server.on("/from", {302, {{"Location", "/to"}}, "moved"});
    server.on("/to", {200, {}, "arrived"});
    Request request;
    request.url = base() + "/from";

    // The default client hands back the 302 unchanged, with its Location header. With
    // `follow_redirects` set, `head.url` becomes the final URL.
    auto stay = test::run_awaitable(fetch(make_client(), request));
    ASSERT_TRUE(stay) << stay.error();
    EXPECT_EQ(stay->status, 302);
    EXPECT_EQ(stay->head.header("location"), "/to");

    ClientOptions follow;
    follow.follow_redirects = true;
    auto went = test::run_awaitable(fetch(make_client(follow), request));
    ASSERT_TRUE(went) << went.error();
    EXPECT_EQ(went->status, 200);
    EXPECT_EQ(went->body, "arrived");
    EXPECT_EQ(went->head.url, base() + "/to");
}

TEST_F(HttpClientTest, LargeBodyStreamsWholeThroughBackpressure) {
    // An odd size past 5 MiB. `EXPECT_TRUE` on `==` keeps a failure from printing both bodies.
    const std::string big = test::filler(5 * 1024 * 1024 + 7);
    server.on("/big", {200, {}, big});
    Request request;
    request.url = base() + "/big";
    auto got = test::run_awaitable(fetch(make_client(), request));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->body == big);
}

TEST_F(HttpClientTest, DroppedResponseStopsItsTransfer) {
    server.on("/big", {200, {}, test::filler(8 * 1024 * 1024)});
    server.on("/small", {200, {}, "ok"});
    auto client = make_client();
    // Reads only the first chunk of the 8 MiB body, then drops the response. Three such drops,
    // followed by a small fetch on the same client that succeeds, show that abandoned transfers
    // don't block the client.
    auto first_chunk = [](Client c, std::string url) -> asio::awaitable<Result<std::size_t>> {
        Request r;
        r.url = std::move(url);
        VT_CO_TRY(auto response, co_await c.send(std::move(r)));
        VT_CO_TRY(auto chunk, co_await response.next_chunk());
        co_return chunk ? chunk->size() : 0;
    };
    for (int i = 0; i < 3; ++i) {
        auto size = test::run_awaitable(first_chunk(client, base() + "/big"));
        ASSERT_TRUE(size) << size.error();
        EXPECT_GT(*size, 0u);
    }
    Request small;
    small.url = base() + "/small";
    auto got = test::run_awaitable(fetch(client, small));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, "ok");
}

TEST_F(HttpClientTest, TimeOutBeforeHeadFailsTheSendAndAfterHeadTheBody) {
    // The time-out is 300 ms. `/stall` is expected to fail the send itself; `/half` delivers a
    // head, so the failure shows up when the body is read.
    server.on("/stall", {200, {}, "never", true});
    server.on("/half", {200, {}, "never", false, true});
    ClientOptions options;
    options.timeout = std::chrono::milliseconds(300);
    Request stall;
    stall.url = base() + "/stall";
    auto sent = test::run_awaitable(make_client(options).send(stall));
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().find("timed out"), std::string::npos) << sent.error();

    Request half;
    half.url = base() + "/half";
    auto read = test::run_awaitable(fetch(make_client(options), half));
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("timed out"), std::string::npos) << read.error();
}

// Reads a body that never comes; `alive` lives exactly as long as the coroutine's frame.
asio::awaitable<void> read_forever(Client client, std::string url, std::shared_ptr<bool> alive) {
    Request request;
    request.url = std::move(url);
    // If the send fails, the coroutine returns without setting `alive`. Its frame ends, the
    // `weak_ptr` expires, and the test's loop stops.
    auto response = co_await client.send(std::move(request));
    if (!response) co_return;
    *alive = true;
    auto chunk = co_await response->next_chunk();
    (void)chunk;
}

TEST_F(HttpClientTest, ShuttingDownTheRuntimeDropsAReaderStillWaiting) {
    server.on("/half", {200, {}, "never", false, true});
    auto alive = std::make_shared<bool>(false);
    std::weak_ptr<bool> frame = alive;
    {
        asio::io_context io;
        // `alive` is moved into the coroutine, so the only owner is its frame, and the `weak_ptr`
        // watches that frame.
        asio::co_spawn(io, read_forever(make_client(), base() + "/half", std::move(alive)), detached_logged("reader"));
        // Until the head arrived and the reader waits for the body.
        while (!frame.expired() && !*frame.lock()) io.run_one();
        // Not expired here means the loop stopped because the head arrived and the reader is now
        // waiting on the body.
        ASSERT_FALSE(frame.expired());
    }
    // The waiting frame went with its runtime, not left for the transfer thread to post into it.
    EXPECT_TRUE(frame.expired());
}

TEST_F(HttpClientTest, PinnedNameConnectsOnlyToThePinnedAddress) {
    // "localhost" would resolve to 127.0.0.1, where nothing listens on this
    // port; the pin sends the connection to 127.0.0.2 instead.
    test::ScriptedHttpServer other("127.0.0.2");
    other.on("/", {200, {}, "pinned"});
    // Each pin is keyed by the exact host string from the URL, so the form with a trailing dot is
    // checked too.
    for (std::string host : {"localhost", "localhost."}) {
        Request request;
        request.url = "http://" + host + ":" + std::to_string(other.port()) + "/";
        request.pins = {Pin{host, other.port(), {"127.0.0.2"}}};
        auto got = test::run_awaitable(fetch(make_client(), request));
        ASSERT_TRUE(got) << host << ": " << got.error();
        EXPECT_EQ(got->body, "pinned");
    }
}

TEST_F(HttpClientTest, RoutedClientReachesOnlyItsRoutes) {
    server.on("/", {200, {}, "routed"});
    ClientOptions options;
    options.connect_to = {{"203.0.114.10:80", "127.0.0.1:" + std::to_string(server.port())}};
    auto client = make_client(options);
    Request routed;
    routed.url = "http://203.0.114.10/";
    auto got = test::run_awaitable(fetch(client, routed));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, "routed");

    Request elsewhere;
    elsewhere.url = base() + "/";
    auto refused = test::run_awaitable(client.send(elsewhere));
    EXPECT_FALSE(refused);
}

TEST_F(HttpClientTest, ConnectionFailureIsReported) {
    // Taken from a server destroyed at the end of the block, so nothing should be listening there
    // when the request is sent.
    std::uint16_t closed_port;
    {
        test::ScriptedHttpServer gone;
        closed_port = gone.port();
    }
    Request request;
    request.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    auto sent = test::run_awaitable(make_client().send(request));
    ASSERT_FALSE(sent);
    EXPECT_FALSE(sent.error().empty());
}

}  // namespace
}  // namespace vt::http
