#include "fakes/fake_discord.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "util/async_mutex.h"
#include "util/detached_task.h"

namespace vt::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {
// This completion token returns error codes inside a tuple instead of throwing, so every I/O step
// below checks ec explicitly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// Per-connection websocket state, shared through shared_ptr by the gateway loop and by posted
// writes. ready is read and written only under FakeDiscord::mutex_.
struct FakeDiscord::Session {
    explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    AsyncMutex write_mutex;
    bool ready = false;
};

namespace {

// `keep` holds what `ws` and `mutex` belong to for the write's whole life.
awaitable<void> write_frame(std::shared_ptr<void> keep, websocket::stream<beast::tcp_stream>* ws, AsyncMutex* mutex, std::string text) {
    // Holding write_mutex stops writes from the gateway loop and from post_frame from interleaving
    // on one stream. Write errors are discarded.
    auto guard = co_await mutex->lock();
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple);
    (void)ec;
    (void)n;
    (void)keep;
}

}  // namespace

FakeDiscord::FakeDiscord(std::string token, std::string bot_id, std::string bot_name)
    : token_(std::move(token)), bot_id_(std::move(bot_id)), bot_name_(std::move(bot_name)), acceptor_(ioc_) {
    // Port 0 lets the OS choose a free port. port_ is read back after listen, so api_base and
    // gateway_url report the real port.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The listener is spawned before the thread starts, so run() has work queued and does not
    // return at once.
    asio::co_spawn(ioc_, accept_loop(), detached_logged("fake discord listener"));
    thread_ = std::thread([this] { ioc_.run(); });
}

FakeDiscord::~FakeDiscord() {
    // Stopping the context abandons every pending coroutine. join waits for run() to return before
    // any member is destroyed.
    ioc_.stop();
    thread_.join();
}

awaitable<void> FakeDiscord::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
        // Any accept error, for example a closed acceptor, ends the loop for good.
        if (ec) co_return;
        asio::co_spawn(ioc_, serve(std::move(socket)), detached_logged("fake discord session"));
    }
}

awaitable<void> FakeDiscord::serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [rec, rn] = co_await http::async_read(socket, buffer, request, kTuple);
    (void)rn;
    // A connection that never sends a complete request is dropped without an answer.
    if (rec) co_return;
    std::string target(request.target());

    if (websocket::is_upgrade(request)) {
        auto session = std::make_shared<Session>(std::move(socket));
        {
            std::lock_guard lock(mutex_);
            // The path is recorded before the handshake, so a failed handshake still appears in
            // upgrade_paths.
            upgrade_paths_.push_back(target);
        }
        auto [aec] = co_await session->ws.async_accept(request, kTuple);
        if (aec) co_return;
        co_await gateway(session);
        co_return;
    }

    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    auto answer = [&](http::status status, Json body) {
        response.result(status);
        response.body() = body.is_null() ? std::string() : body.dump();
    };
    std::string path = target.substr(0, target.find('?'));
    std::string prefix = "/api/v10";
    // Every REST call must carry exactly "Bot <token>" in the Authorization header. Any mismatch
    // gets 401 before routing.
    if (request[http::field::authorization] != "Bot " + token_) {
        answer(http::status::unauthorized, {{"message", "401: Unauthorized"}, {"code", 0}});
    } else if (request.method() == http::verb::get && path == prefix + "/users/@me") {
        answer(http::status::ok, {{"id", bot_id_}, {"username", bot_name_}, {"bot", true}});
    } else if (request.method() == http::verb::post && path.rfind(prefix + "/channels/", 0) == 0) {
        // 10 is the length of "/channels/". For /api/v10/channels/55/messages, rest is
        // "55/messages", channel is "55" and action is "messages".
        std::string rest = path.substr(prefix.size() + 10);
        std::string channel = rest.substr(0, rest.find('/'));
        std::string action = rest.substr(rest.find('/') + 1);
        std::lock_guard lock(mutex_);
        // Typing calls bypass the rate limit. Any other action under a channel is treated as a
        // message send.
        if (action == "typing") {
            typing_.push_back(channel);
            answer(http::status::no_content, Json());
        } else if (rate_limit_ >= 0) {
            answer(http::status::too_many_requests,
                   {{"message", "You are being rate limited."}, {"retry_after", rate_limit_}, {"global", false}});
            rate_limit_ = -1;
            ++rate_limited_;
        } else {
            // A body not declared as JSON is not read as JSON.
            bool json = request[http::field::content_type].starts_with("application/json");
            // Parsing with exceptions off turns bad JSON into a discarded value, which is not an
            // object. content then stays empty and the send is refused with 400.
            auto body = json ? Json::parse(request.body(), nullptr, false) : Json();
            std::string content = body.is_object() ? body.value("content", std::string()) : std::string();
            // Like the service, white space alone is no message.
            if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
                answer(http::status::bad_request, {{"message", "Cannot send an empty message"}, {"code", 50006}});
            } else {
                sent_.push_back({channel, content, body});
                // Message ids are the 1-based count of accepted sends, given as strings.
                answer(http::status::ok, {{"id", std::to_string(sent_.size())}, {"content", content}});
            }
        }
    } else {
        answer(http::status::not_found, {{"message", "404: Not Found"}, {"code", 0}});
    }
    // Each HTTP connection serves one request. Keep-alive is off, and the send side is shut down
    // after the response is written.
    response.keep_alive(false);
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, response, kTuple);
    (void)wec;
    (void)wn;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> FakeDiscord::gateway(std::shared_ptr<Session> session) {
    // The interval is read once per session, so set_heartbeat_interval affects only sessions
    // opened after it.
    int interval;
    {
        std::lock_guard lock(mutex_);
        interval = heartbeat_interval_;
        // A new session replaces live_, so pushed events go to the newest connection. An older
        // session keeps running its own read loop.
        live_ = session;
        session->ready = false;
    }
    // send captures session by reference, but it passes a shared_ptr copy to write_frame, which
    // keeps the session alive for the whole write.
    auto send = [&](const Json& frame) { return write_frame(session, &session->ws, &session->write_mutex, frame.dump()); };
    Json hello = {{"op", 10}, {"d", {{"heartbeat_interval", interval}}}};
    co_await send(hello);
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await session->ws.async_read(buffer, kTuple);
        (void)n;
        if (ec) break;
        auto frame = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        int op = frame.is_object() ? frame.value("op", -1) : -1;
        if (op == 1) {
            {
                std::lock_guard lock(mutex_);
                ++heartbeats_;
            }
            Json ack = {{"op", 11}};
            co_await send(ack);
        } else if (op == 2) {
            Json d = frame["d"];
            int seq;
            {
                std::lock_guard lock(mutex_);
                identifies_.push_back(d);
                // Identify replies, resumes and post_frame dispatches all draw from the same
                // sequence_. As a result, s values keep increasing across every op 0 frame and
                // every session.
                seq = ++sequence_;
            }
            // The identify is recorded even when its token is wrong. A wrong token gets close code
            // 4004, and the loop continues so that the next read fails and the session ends.
            if (d.value("token", std::string()) != token_) {
                co_await session->ws.async_close(websocket::close_reason(4004), kTuple);
                continue;
            }
            Json ready = {{"op", 0},
                          {"t", "READY"},
                          {"s", seq},
                          {"d",
                           {{"v", 10},
                            {"session_id", "session-1"},
                            {"resume_gateway_url", "ws://127.0.0.1:" + std::to_string(port_) + "/resume"},
                            {"user", {{"id", bot_id_}, {"username", bot_name_}, {"bot", true}}}}}};
            co_await send(ready);
            // ready is set only after READY has been written, so a true session_ready means the
            // client may already have it.
            std::lock_guard lock(mutex_);
            session->ready = true;
        } else if (op == 6) {
            int seq;
            {
                std::lock_guard lock(mutex_);
                resumes_.push_back(frame["d"]);
                seq = ++sequence_;
            }
            Json resumed = {{"op", 0}, {"t", "RESUMED"}, {"s", seq}, {"d", Json::object()}};
            co_await send(resumed);
            std::lock_guard lock(mutex_);
            session->ready = true;
        }
    }
    std::lock_guard lock(mutex_);
    // live_ is cleared only if no newer session has replaced it meanwhile.
    if (live_ == session) live_.reset();
}

void FakeDiscord::post_frame(Json frame) {
    // The work runs on the io thread, so the write is spawned on the session's context, and the
    // sequence number is assigned there rather than in the calling thread.
    asio::post(ioc_, [this, frame = std::move(frame)]() mutable {
        std::shared_ptr<Session> session;
        {
            std::lock_guard lock(mutex_);
            session = live_;
            // Only dispatch frames (op 0) get an s value; an op 7 reconnect goes out without one.
            if (frame.value("op", -1) == 0) frame["s"] = ++sequence_;
        }
        // With no live session, the frame is discarded.
        if (session) {
            asio::co_spawn(ioc_, write_frame(session, &session->ws, &session->write_mutex, frame.dump()),
                           detached_logged("fake discord frame"));
        }
    });
}

void FakeDiscord::dispatch_message(Json d) { post_frame({{"op", 0}, {"t", "MESSAGE_CREATE"}, {"d", std::move(d)}}); }

void FakeDiscord::request_reconnect() { post_frame({{"op", 7}, {"d", nullptr}}); }

void FakeDiscord::drop_connection() {
    asio::post(ioc_, [this] {
        std::shared_ptr<Session> session;
        {
            std::lock_guard lock(mutex_);
            // live_ is cleared first. session_ready turns false and later frames are dropped even
            // before the gateway loop sees its read error.
            session = std::exchange(live_, nullptr);
        }
        if (session) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(session->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(session->ws).socket().close(ignored);
        }
    });
}

void FakeDiscord::close_with(std::uint16_t code) {
    asio::post(ioc_, [this, code] {
        std::shared_ptr<Session> session;
        {
            std::lock_guard lock(mutex_);
            session = live_;
        }
        if (!session) return;
        asio::co_spawn(
            ioc_,
            [](std::shared_ptr<Session> s, std::uint16_t c) -> awaitable<void> {
                // Taking write_mutex keeps the close frame from interleaving with a frame that is
                // already being written.
                auto guard = co_await s->write_mutex.lock();
                auto [ec] = co_await s->ws.async_close(websocket::close_reason(c), kTuple);
                (void)ec;
            }(session, code),
            detached_logged("fake discord close"));
    });
}

void FakeDiscord::set_heartbeat_interval(int milliseconds) {
    std::lock_guard lock(mutex_);
    heartbeat_interval_ = milliseconds;
}

void FakeDiscord::rate_limit_next_send(double retry_after) {
    std::lock_guard lock(mutex_);
    rate_limit_ = retry_after;
}

std::vector<Json> FakeDiscord::identifies() {
    std::lock_guard lock(mutex_);
    return identifies_;
}
std::vector<Json> FakeDiscord::resumes() {
    std::lock_guard lock(mutex_);
    return resumes_;
}
std::vector<std::string> FakeDiscord::upgrade_paths() {
    std::lock_guard lock(mutex_);
    return upgrade_paths_;
}
int FakeDiscord::heartbeats() {
    std::lock_guard lock(mutex_);
    return heartbeats_;
}
// This is false whenever no session is live, for example after drop_connection or after a gateway
// loop has ended.
bool FakeDiscord::session_ready() {
    std::lock_guard lock(mutex_);
    return live_ && live_->ready;
}
std::vector<FakeDiscord::Sent> FakeDiscord::sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}
std::vector<std::string> FakeDiscord::typing() {
    std::lock_guard lock(mutex_);
    return typing_;
}
int FakeDiscord::rate_limited_answers() {
    std::lock_guard lock(mutex_);
    return rate_limited_;
}

}  // namespace vt::test
