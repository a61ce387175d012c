/*
 * Sends one HTTP or HTTPS request per connection. send_http parses the address, resolves and
 * connects, then adds TLS for https. exchange then writes the request and reads the whole answer.
 * The deadline from the request's time-out is set on the TCP stream before connecting and stays in
 * force for the handshake and the exchange. Transport errors become failure texts, while any HTTP
 * status comes back as a response.
 */
#include "channels/net/http_client.h"

// GCC misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "channels/net/url.h"
#include "lib/app.h"

namespace vt::channels::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using boost::asio::awaitable;
using tcp = boost::asio::ip::tcp;

namespace {

// Completion as a tuple, so errors come back as values rather than exceptions.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// 32 << 20 is 32 MiB, the largest answer body the parser accepts.
constexpr std::uint64_t kBodyLimit = 32u << 20;

std::string describe(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "request timed out";
    return ec.message();
}

template <class Stream>
awaitable<Result<HttpResponse>> exchange(Stream& stream, const Url& url, const HttpRequest& request) {
    // 11 selects HTTP/1.1.
    http::request<http::string_body> req{request.method, url.target, 11};
    req.set(http::field::host, url.host_header());
    req.set(http::field::user_agent, std::string("VaxoTrel/") + kAppVersion);
    for (const auto& [name, value] : request.headers) req.set(name, value);
    // A POST always gets a body, even an empty one, so prepare_payload sends Content-Length: 0 for
    // it.
    if (!request.body.empty() || request.method == http::verb::post) {
        if (!request.content_type.empty()) req.set(http::field::content_type, request.content_type);
        req.body() = request.body;
    }
    // One request per connection: the server is told to close afterwards.
    req.keep_alive(false);
    req.prepare_payload();

    auto [wec, written] = co_await http::async_write(stream, req, kTuple);
    (void)written;
    if (wec) co_return fail(describe(wec));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)read;
    if (rec) co_return fail(describe(rec));
    auto& res = parser.get();
    HttpResponse out;
    out.status = res.result_int();
    out.body = std::move(res.body());
    // Set only when the header exists; otherwise it stays empty.
    if (auto it = res.find(http::field::retry_after); it != res.end()) out.retry_after = std::string(it->value());
    co_return out;
}

}  // namespace

ssl::context& tls_context() {
    // Built once on first use and shared by every connection; TLS 1.2 is the lowest version
    // allowed.
    static ssl::context* context = [] {
        auto* ctx = new ssl::context(ssl::context::tls_client);
        ctx->set_default_verify_paths();
        ctx->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        return ctx;
    }();
    return *context;
}

awaitable<Result<HttpResponse>> send_http(HttpRequest request) {
    VT_CO_TRY(auto url, parse_url(request.url));
    // parse_url also accepts ws and wss, which this client refuses.
    if (url.scheme != "http" && url.scheme != "https") co_return fail("invalid address: not an HTTP address");
    auto executor = co_await boost::asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + request.timeout;

    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kTuple);
    if (resolve_ec) co_return fail(describe(resolve_ec));

    beast::tcp_stream tcp_stream(executor);
    // An absolute deadline that is not reset until shutdown, so connect, handshake, write and read
    // together must finish by it. Name resolution runs before it is set.
    tcp_stream.expires_at(deadline);
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
    (void)endpoint;
    if (connect_ec) co_return fail(describe(connect_ec));

    if (!url.tls()) {
        auto result = co_await exchange(tcp_stream, url, request);
        // Shutdown errors are ignored; the result has already been read.
        boost::system::error_code ignored;
        tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return result;
    }

    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), tls_context());
    // Sends the host name in the handshake (SNI), which a server with several certificates needs
    // to pick one.
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
        co_return fail("TLS setup failed");
    }
    // The certificate must match the host name, on top of the context's peer verification.
    tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
    auto [handshake_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
    if (handshake_ec) co_return fail(describe(handshake_ec));
    auto result = co_await exchange(tls_stream, url, request);
    // The peer may drop the connection without a TLS close; that is not an error here.
    beast::get_lowest_layer(tls_stream).expires_after(std::chrono::seconds(2));
    auto [shutdown_ec] = co_await tls_stream.async_shutdown(kTuple);
    (void)shutdown_ec;
    co_return result;
}

}  // namespace vt::channels::net
