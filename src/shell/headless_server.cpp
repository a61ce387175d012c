#include "shell/headless_server.h"

#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

#include "shell/assets.h"
#include "shell/start_mode.h"
#include "shell/ipc_message.h"
#include "util/accept_loop.h"
#include "util/detached_task.h"
#include "util/log.h"
#include "util/url.h"
#include "util/peer_owner.h"

namespace vt::shell {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

namespace {

auto logger() { return log::get("vaxo_trel_lib::shell"); }

// One page's WebSocket: reads calls in a loop; answers and events are queued and
// written in order by a writer coroutine. Everything runs on the main loop.
class IpcSession : public std::enable_shared_from_this<IpcSession> {
public:
    // The session is built only once serve_connection has checked the path, token and origin of
    // the upgrade request.
    IpcSession(HeadlessServer& server, websocket::stream<beast::tcp_stream> ws)
        : server_(server), ws_(std::move(ws)), wake_(server.loop()) {
        // Expiring at the farthest time point means the timer never fires by itself: it is a
        // wake-up signal for the writer that only cancel and cancel_one end.
        wake_.expires_at(std::chrono::steady_clock::time_point::max());
    }

    awaitable<void> run(http::request<http::string_body> request) {
        auto self = shared_from_this();
        std::weak_ptr<IpcSession> weak = self;
        auto& loop = server_.loop();
        // The link's send callback posts to the loop, so enqueue always runs there, whatever
        // thread finishes a call; it holds only a weak pointer, so a message that arrives after
        // the session is gone is dropped.
        link_ = std::make_shared<PageLink>([weak, &loop](PageMessage message) {
            boost::asio::post(loop, [weak, message = std::move(message)]() mutable {
                if (auto session = weak.lock()) session->enqueue(std::move(message));
            });
        });
        // The request deadline from the HTTP phase is cleared; the WebSocket's suggested server
        // timeouts govern the session from here on.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // One frame in one write per message: a message cut into frames of 4 KiB went out in several writes.
        ws_.auto_fragment(false);
        // A call larger than the socket's own default bound (16 MiB) closed the page's connection.
        ws_.read_message_max(kPageMessageMax);
        // Accept the websocket handshake.
        co_await ws_.async_accept(request, use_awaitable);
        // The link is attached only after the handshake succeeds, so events go only to pages that
        // finished connecting; a failed handshake throws before this line and nothing is attached.
        server_.attach(link_);
        // The writer holds `self`, so the session lives until both this read loop and the writer
        // have ended.
        boost::asio::co_spawn(ws_.get_executor(), write_loop(self), detached_logged("page writer"));
        try {
            for (;;) {
                beast::flat_buffer buffer;
                co_await ws_.async_read(buffer, use_awaitable);
                // Each message is handed to the link right away; answers come back later through
                // the link's send callback, not through this loop.
                link_->receive(server_.app(), server_.registry(), beast::buffers_to_string(buffer.data()));
            }
        } catch (const boost::system::system_error& e) {
            // A close sent by the page ends the session silently; any other read error is logged
            // at debug level.
            if (e.code() != websocket::error::closed) logger()->debug("[shell] page connection ended: {}", e.what());
        }
        // closed_ stops enqueue from queueing more and ends the writer's loop; cancelling the
        // timer wakes a writer that is waiting on an empty queue, so it sees closed_ and returns.
        closed_ = true;
        wake_.cancel();
        // After detach the server's event sink no longer reaches this page.
        server_.detach(link_);
        // Whatever the page's calls still hold (open web requests) is let go.
        server_.app().page_gone(link_->id());
    }

    void enqueue(PageMessage message) {
        // Messages posted after the read loop ended are dropped, since no writer is left to send
        // them.
        if (closed_) return;
        queue_.push_back(std::move(message));
        // If the writer is in the middle of a write, no one waits on the timer and cancel_one does
        // nothing; the writer still finds the message because it checks the queue before it waits
        // again.
        wake_.cancel_one();
    }

private:
    // Only this coroutine writes to the socket, one message at a time, so frames never interleave
    // and messages leave in the order they were queued.
    awaitable<void> write_loop(std::shared_ptr<IpcSession> /*keep_alive*/) {
        try {
            while (!closed_) {
                if (queue_.empty()) {
                    boost::system::error_code ec;
                    // The wait ends only by cancellation; redirect_error keeps that error from
                    // throwing, and the loop then checks closed_ and the queue again.
                    co_await wake_.async_wait(boost::asio::redirect_error(use_awaitable, ec));
                    continue;
                }
                PageMessage message = std::move(queue_.front());
                queue_.pop_front();
                ws_.text(true);
                // A value written apart goes out from its own pieces, in the message's one frame.
                std::vector<boost::asio::const_buffer> pieces{boost::asio::buffer(message.text)};
                // Example: an answer built from a JsonText has text
                // `{"kind":"resolve","id":7,"value":`, then the value's pieces, then tail "}", all
                // sent as one frame without being joined into one string.
                if (message.value) {
                    for (const auto& piece : message.value->pieces()) pieces.push_back(boost::asio::buffer(piece));
                    pieces.push_back(boost::asio::buffer(message.tail));
                }
                co_await ws_.async_write(pieces, use_awaitable);
                // The first message written runs the server's after-first-message hook; later
                // calls find it empty.
                server_.message_written();
            }
        } catch (const std::exception& e) {
            logger()->debug("[shell] write to page failed: {}", e.what());
        }
    }

    HeadlessServer& server_;
    websocket::stream<beast::tcp_stream> ws_;
    boost::asio::steady_timer wake_;
    std::deque<PageMessage> queue_;
    std::shared_ptr<PageLink> link_;
    bool closed_ = false;
};

// Keep-alive mirrors the request, so after a 404 or 405 the connection can take the next request;
// prepare_payload sets Content-Length from the body.
http::response<http::string_body> plain_response(const http::request<http::string_body>& request, http::status status, std::string body) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// Each pass reads one request under a fresh deadline and answers it; a refusal breaks out of the
// loop and ends the connection, an upgrade hands the stream to a session, and a plain asset
// request goes on to the next request while keep-alive lasts.
awaitable<void> serve_connection(std::reference_wrapper<HeadlessServer> server, tcp::socket socket, util::ConnectionSlot slot) {
    beast::tcp_stream stream(std::move(socket));
    // Until begin() is called, the slot may close this stream to free its place for a newer
    // connection; the pending read then fails with an error that the catch below does not log.
    slot.until_begun([&stream] { stream.close(); });
    beast::flat_buffer buffer;
    try {
        for (;;) {
            stream.expires_after(server.get().request_deadline());
            http::request<http::string_body> request;
            co_await http::async_read(stream, buffer, request, use_awaitable);
            // The first full request has arrived, so from here on the connection keeps its place.
            slot.begin();

            // Two Host fields leave it open which one a proxy or the page believed in.
            if (request.count(http::field::host) > 1) {
                co_await http::async_write(stream, plain_response(request, http::status::bad_request, "Bad Request"), use_awaitable);
                break;
            }
            // Only pages addressed to this loopback origin are served (no rebinding).
            if (!server.get().host_allowed(request[http::field::host])) {
                co_await http::async_write(stream, plain_response(request, http::status::forbidden, "Forbidden"), use_awaitable);
                break;
            }
            std::string_view target = request.target();
            if (websocket::is_upgrade(request)) {
                // The query is cut off before the path is compared, e.g. "/ipc?token=ab" gives
                // "/ipc"; a target without '?' is compared whole.
                bool path_ok = target.substr(0, target.find('?')) == "/ipc";
                // An absent or short token fails, since same_token refuses any candidate whose
                // length differs from the token's.
                bool token_ok = server.get().token_matches(query_param(target, "token"));
                auto origin = request[http::field::origin];
                bool origin_ok = origin.empty() || server.get().origin_allowed(origin);
                if (!path_ok || !token_ok || !origin_ok) {
                    // The reason names the first check that failed, in the order path, token,
                    // origin.
                    server.get().listener_log().refused(std::string("a page connection (") +
                                                        (!path_ok    ? "wrong path"
                                                         : !token_ok ? "missing or wrong token"
                                                                     : "foreign origin") +
                                                        ")");
                    co_await http::async_write(stream, plain_response(request, http::status::forbidden, "Forbidden"), use_awaitable);
                    break;
                }
                // The stream moves into the session, so the coroutine returns once the session
                // ends and skips the shutdown at the bottom.
                auto session = std::make_shared<IpcSession>(server, websocket::stream<beast::tcp_stream>(std::move(stream)));
                co_await session->run(std::move(request));
                co_return;
            }
            // A method other than GET or HEAD gets 405, and the loop goes on to read the next
            // request.
            if (request.method() != http::verb::get && request.method() != http::verb::head) {
                co_await http::async_write(stream, plain_response(request, http::status::method_not_allowed, "Method Not Allowed"),
                                           use_awaitable);
                continue;
            }
            auto asset = assets::lookup(target);
            if (!asset) {
                co_await http::async_write(stream, plain_response(request, http::status::not_found, "Not Found"), use_awaitable);
                continue;
            }
            // The start page carries the stored colour mode, so its start-up screen is drawn in it.
            if (asset->path == "/index.html") asset->body = page_in_mode(std::move(asset->body), stored_dark_mode(server.get().app()));
            http::response<http::string_body> response{http::status::ok, request.version()};
            response.set(http::field::content_type, asset->content_type);
            // The Host value was checked above to be one of the two loopback forms with this port,
            // so the policy names the page's own address as its WebSocket source.
            response.set("Content-Security-Policy", assets::content_security_policy("ws://" + std::string(request[http::field::host])));
            response.set("X-Content-Type-Options", "nosniff");
            // The start page changes with the stored colour mode, so it is never served from
            // cache; the other assets are cached for a year.
            response.set(http::field::cache_control, asset->path == "/index.html" ? "no-cache" : "max-age=31536000, immutable");
            response.keep_alive(request.keep_alive());
            // A HEAD request gets the same headers without the body.
            if (request.method() == http::verb::get) response.body() = std::move(asset->body);
            response.prepare_payload();
            co_await http::async_write(stream, response, use_awaitable);
            // If the client did not ask for keep-alive, the connection ends after this answer.
            if (!request.keep_alive()) break;
        }
    } catch (const boost::system::system_error& e) {
        // A connection closed by the listener has been logged there.
        if (e.code() != http::error::end_of_stream && e.code() != beast::error::timeout &&
            e.code() != boost::asio::error::operation_aborted) {
            logger()->debug("[shell] connection ended: {}", e.what());
        }
    }
    beast::error_code ec;
    // Half-closing the send side tells the peer that no more data comes; ec absorbs the failure
    // when the peer has already gone.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> do_listen(std::reference_wrapper<HeadlessServer> server, std::reference_wrapper<tcp::acceptor> acceptor,
                          std::shared_ptr<util::ListenerLog> log) {
    // Named locals moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::function<void(tcp::socket, util::ConnectionSlot)> serve = [server](tcp::socket socket, util::ConnectionSlot slot) {
        // The connection's strand, on the main loop.
        auto strand = socket.get_executor();
        // Each connection's coroutine runs on its own socket's executor; accept_connections
        // applies the cap of kMaxConnections and the request deadline.
        boost::asio::co_spawn(strand, serve_connection(server, std::move(socket), std::move(slot)), detached_logged("page connection"));
    };
    co_await util::accept_connections(acceptor, std::move(serve), std::move(log), HeadlessServer::kMaxConnections,
                                      server.get().request_deadline());
}

}  // namespace

// From libsodium's generator (the kernel's): asking OpenSSL's would load and
// initialise that library (its configuration, providers and generator) on every start.
std::string random_token() {
    // sodium_init returns 0 on the first call and 1 on later ones, so only a negative result, with
    // no source of randomness, stops the server.
    if (sodium_init() < 0) throw std::runtime_error("no randomness available");
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    // 16 random bytes give 32 hex digits; the buffer has room for them and the terminating zero.
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

bool same_token(std::string_view candidate, std::string_view token) {
    // A wrong length returns false before any bytes are compared; for equal lengths sodium_memcmp
    // takes the same time wherever the first difference lies.
    return candidate.size() == token.size() && sodium_memcmp(candidate.data(), token.data(), token.size()) == 0;
}

HeadlessServer::HeadlessServer(App& app, const CommandRegistry& registry, boost::asio::io_context& loop,
                               std::chrono::milliseconds request_deadline)
    : app_(app), registry_(registry), loop_(loop), request_deadline_(request_deadline), token_(random_token()) {
    // The links are copied under the lock and the events delivered after it is released, so a send
    // never runs while links_mutex_ is held and attach or detach on another thread is never
    // blocked by it.
    app_.add_event_sink([this](const std::string& event, const Json& payload) {
        std::vector<std::shared_ptr<PageLink>> links;
        {
            std::lock_guard lock(links_mutex_);
            links.assign(links_.begin(), links_.end());
        }
        for (auto& link : links) link->deliver(event, payload);
    });
}

Result<std::uint16_t> HeadlessServer::start(std::uint16_t port) {
    tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    auto acceptor = util::listen_on(loop_.get_executor(), endpoint, true, boost::asio::socket_base::max_listen_connections);
    if (!acceptor) {
        return fail("Failed to listen on 127.0.0.1:" + std::to_string(port) + ": " + acceptor.error() + util::port_holder_note(port));
    }
    // The port is read back from the bound socket, so a request for port 0 reports the port the
    // system chose.
    port_ = acceptor->local_endpoint().port();
    acceptor_ = std::make_unique<tcp::acceptor>(std::move(*acceptor));
    listener_log_ = util::ListenerLog::make(loop_.get_executor(), logger(), "[shell]");
    // The server owns the acceptor; do_listen works on it by reference.
    boost::asio::co_spawn(loop_, do_listen(*this, *acceptor_, listener_log_), detached_logged("page listener"));
    return port_;
}

void HeadlessServer::message_written() {
    // std::exchange empties the hook before running it, so it runs only once, even if the hook
    // itself causes another message to be written.
    if (auto hook = std::exchange(after_first_message_, nullptr)) hook();
}

std::string HeadlessServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The token travels in the URL fragment, which browsers do not send in HTTP requests; only the
// page's script reads it there.
std::string HeadlessServer::url() const { return origin() + "/#token=" + token_; }

void HeadlessServer::attach(const std::shared_ptr<PageLink>& link) {
    std::lock_guard lock(links_mutex_);
    links_.insert(link);
}

void HeadlessServer::detach(const std::shared_ptr<PageLink>& link) {
    std::lock_guard lock(links_mutex_);
    links_.erase(link);
}

bool HeadlessServer::token_matches(std::string_view candidate) const { return same_token(candidate, token_); }

bool HeadlessServer::origin_allowed(std::string_view origin) const {
    return origin == this->origin() || origin == "http://localhost:" + std::to_string(port_);
}

bool HeadlessServer::host_allowed(std::string_view host) const {
    std::string p = std::to_string(port_);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

}  // namespace vt::shell
