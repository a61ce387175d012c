/*
 * Opens a client WebSocket to a ws or wss address and carries messages over it with Boost.Beast
 * coroutines. connect parses the address into an Endpoint, resolves the host, opens TCP under a
 * deadline, then builds either a plain or a TLS stream inside Impl and resets the other one. read,
 * write and close reach whichever stream is set through Impl::visit, and they fail or return early
 * when neither is set. read records the peer's close code, and the next connect clears it;
 * force_close shuts the socket under either stream.
 */
#include "channels/net/websocket_client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/app.h"
#include "util/openssl_library.h"
#include "util/url.h"

namespace vt::channels::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::asio::awaitable;
using tcp = boost::asio::ip::tcp;

namespace {

// Each awaited operation returns its error code in a tuple instead of throwing, so every failure
// can become a Result.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// An expired tcp_stream deadline surfaces as beast::error::timeout and gets a fixed text; any
// other code uses its own message.
std::string describe(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "connection timed out";
    return ec.message();
}

// The client TLS settings shared by every connection: system trust store, peer
// and host name verification.
ssl::context& tls_context() {
    // Built once, on first use, and never deleted, so the context outlives every stream that holds
    // a reference to it. C++ makes the initialisation of a function-local static thread-safe.
    static ssl::context* context = [] {
        auto* ctx = new ssl::context(ssl::context::tls_client);
        ctx->set_default_verify_paths();
        ctx->set_verify_mode(ssl::verify_peer);
        // The handshake refuses any protocol below TLS 1.2.
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        return ctx;
    }();
    return *context;
}

// What the connection needs of a ws(s) address. Error texts never quote the
// address: chat service addresses carry tokens.
struct Endpoint {
    bool tls = false;
    std::string host;  // without brackets, for the resolver and TLS
    std::string port;
    std::string host_header;  // the host, plus the port when it is not the default
    std::string target;       // path and query
};

Result<Endpoint> endpoint_of(const std::string& address) {
    auto url = vt::Url::parse(address);
    if (!url) return fail("invalid address: " + url.error());
    if (url->scheme() != "ws" && url->scheme() != "wss") return fail("invalid address: not a WebSocket address");
    auto host = url->host();
    auto host_for_connect = url->host_for_connect();
    auto port = url->port_or_default();
    // A missing or empty host, or a port that cannot be found, all give the same error.
    if (!host || !host_for_connect || host->empty() || !port) return fail("invalid address: no host");
    Endpoint out;
    out.tls = url->scheme() == "wss";
    out.host = *host_for_connect;
    out.port = std::to_string(*port);
    out.host_header = url->port() ? *host + ":" + out.port : *host;
    out.target = url->path_and_query();
    return out;
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
void configure(Stream& ws, std::chrono::milliseconds timeout) {
    // The deadline that connect set on the TCP layer is cleared, because the websocket stream then
    // runs its own timeouts. If it stayed, the connection would be cut at that deadline even after
    // a successful handshake.
    beast::get_lowest_layer(ws).expires_never();
    // Beast's suggested client timeouts are kept for the idle phase. Only the opening handshake is
    // bounded by the caller's timeout.
    websocket::stream_base::timeout options = websocket::stream_base::timeout::suggested(beast::role_type::client);
    options.handshake_timeout = timeout;
    ws.set_option(options);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, std::string("VaxoTrel/") + kAppVersion); }));
    // A message larger than 64 MiB (64 << 20 = 67108864 bytes) fails the read.
    ws.read_message_max(64u << 20);
}

}  // namespace

// At most one of plain and tls is set after a connect. Both are null before the first one.
struct WebSocketClient::Impl {
    explicit Impl(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
    boost::asio::any_io_executor executor;
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;

    // Prefers the TLS stream. Callers must first check that some stream exists, as read, write and
    // close do.
    template <class F>
    auto visit(F&& f) {
        if (tls) return f(*tls);
        return f(*plain);
    }
};

WebSocketClient::WebSocketClient(boost::asio::any_io_executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}
WebSocketClient::~WebSocketClient() = default;

awaitable<Result<void>> WebSocketClient::connect(std::string address, std::chrono::milliseconds timeout) {
    VT_CO_TRY(auto url, endpoint_of(address));
    // Cleared before any step can fail, so a failed connect leaves no stale code from the previous
    // connection.
    close_code_.reset();
    auto deadline = std::chrono::steady_clock::now() + timeout;

    tcp::resolver resolver(impl_->executor);
    // Resolution runs without a deadline; only the TCP connect below is bound by one.
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kTuple);
    if (resolve_ec) co_return fail(describe(resolve_ec));
    beast::tcp_stream tcp_stream(impl_->executor);
    // The deadline covers trying every resolved endpoint in turn, and also the TLS handshake
    // further down.
    tcp_stream.expires_at(deadline);
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
    (void)endpoint;
    if (connect_ec) co_return fail(describe(connect_ec));

    if (!url.tls) {
        impl_->plain = std::make_unique<PlainStream>(std::move(tcp_stream));
        impl_->tls.reset();
        configure(*impl_->plain, timeout);
        auto [ec] = co_await impl_->plain->async_handshake(url.host_header, url.target, kTuple);
        if (ec) co_return fail(describe(ec));
        co_return Result<void>{};
    }
    // OpenSSL is checked only for wss, so ws addresses work without it.
    if (auto usable = require_openssl(); !usable) co_return fail(usable.error());
    impl_->tls = std::make_unique<TlsStream>(std::move(tcp_stream), tls_context());
    impl_->plain.reset();
    auto& tls_layer = impl_->tls->next_layer();
    // SNI gets the bracket-free host, and a failure here ends connect before the TLS handshake
    // starts.
    if (!SSL_set_tlsext_host_name(tls_layer.native_handle(), url.host.c_str())) co_return fail("TLS setup failed");
    // Together with verify_peer in the shared context, the certificate must chain to the system
    // trust store and also match url.host.
    tls_layer.set_verify_callback(ssl::host_name_verification(url.host));
    // The TCP deadline still applies here, because configure, which clears it, only runs after
    // this handshake.
    auto [tls_ec] = co_await tls_layer.async_handshake(ssl::stream_base::client, kTuple);
    if (tls_ec) co_return fail(describe(tls_ec));
    configure(*impl_->tls, timeout);
    auto [ec] = co_await impl_->tls->async_handshake(url.host_header, url.target, kTuple);
    if (ec) co_return fail(describe(ec));
    co_return Result<void>{};
}

awaitable<Result<std::string>> WebSocketClient::read() {
    if (!impl_->plain && !impl_->tls) co_return fail("not connected");
    beast::flat_buffer buffer;
    // Each call reads one whole message into a fresh buffer, so binary frames come back as strings
    // too.
    auto [ec, n] = co_await impl_->visit([&](auto& ws) { return ws.async_read(buffer, kTuple); });
    (void)n;
    if (ec) {
        // A close frame from the peer ends the read with error::closed, and its code is kept for
        // close_code().
        if (ec == websocket::error::closed) {
            auto reason = impl_->visit([](auto& ws) { return ws.reason(); });
            close_code_ = static_cast<std::uint16_t>(reason.code);
            co_return fail("connection closed with code " + std::to_string(reason.code));
        }
        co_return fail(describe(ec));
    }
    co_return beast::buffers_to_string(buffer.data());
}

awaitable<Result<void>> WebSocketClient::write(std::string text) {
    if (!impl_->plain && !impl_->tls) co_return fail("not connected");
    auto [ec, n] = co_await impl_->visit([&](auto& ws) {
        // Every write goes out as a text frame.
        ws.text(true);
        return ws.async_write(boost::asio::buffer(text), kTuple);
    });
    (void)n;
    if (ec) co_return fail(describe(ec));
    co_return Result<void>{};
}

awaitable<void> WebSocketClient::close(std::uint16_t code) {
    // Returns at once when no stream exists or the stream is already closed.
    if (!impl_->plain && !impl_->tls) co_return;
    bool open = impl_->visit([](auto& ws) { return ws.is_open(); });
    if (!open) co_return;
    auto [ec] = co_await impl_->visit([&](auto& ws) { return ws.async_close(websocket::close_reason(code), kTuple); });
    // If the closing handshake fails, the socket is shut so the connection does not stay half
    // open.
    if (ec) force_close();
}

// Closes the TCP socket without sending a close frame. Errors are ignored, and a client that has
// no stream is left as it is.
void WebSocketClient::force_close() {
    boost::system::error_code ignored;
    if (impl_->plain) beast::get_lowest_layer(*impl_->plain).socket().close(ignored);
    if (impl_->tls) beast::get_lowest_layer(*impl_->tls).socket().close(ignored);
}

}  // namespace vt::channels::net
