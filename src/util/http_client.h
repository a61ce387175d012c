#pragma once
// A small HTTP client on libcurl for coroutines on the runtime. Transfers run
// on one background thread that drives all of them (curl multi), so awaiting a
// response never blocks a runtime thread. The head arrives first; the body is
// then taken chunk by chunk as the connection delivers it, and dropping the
// response stops the transfer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace vt::http {

struct Header {
    std::string name;
    std::string value;
};

// Sends connections for `host`:`port` to exactly these addresses; curl does no
// name resolution of its own for them. Callers that vetted the addresses of a
// name pin them so a second lookup cannot lead elsewhere.
struct Pin {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;  // textual IPv4 or IPv6 addresses
};

// Why a transfer failed, for callers that word failures their own way.
struct TransferFailure {
    int code = 0;        // libcurl's result code
    long os_error = 0;   // the system's error number behind it, when there is one
    std::string detail;  // libcurl's own sentence
};

class Transfer;

// Stops one request from another task or thread: a send or read waiting on it
// ends with a failure, and the body it holds is let go at once. A request
// whose signal was stopped before it was sent is never sent.
class StopSignal {
public:
    void stop();
    bool stopped() const;

private:
    friend class Client;
    // False when the signal was stopped already (the transfer is then not started).
    bool bind(const std::shared_ptr<Transfer>& transfer);

    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::weak_ptr<Transfer> transfer_;
};

struct ClientOptions {
    std::string user_agent;
    bool follow_redirects = false;
    int max_redirects = 10;
    // Schemes a followed redirect may lead to.
    std::string redirect_protocols = "http,https";
    // Whole transfer, from connecting until the body is read; zero means none.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connect_timeout{0};
    // Ask for gzip/deflate/brotli bodies and decode them.
    bool accept_compressed = false;
    // Connections to the "address:port" keys go to the mapped "address:port"
    // instead (IPv6 addresses in brackets); when set, every other endpoint is
    // refused. Lets tests route public-looking addresses to a loopback server
    // without ever leaving it; nothing else sets it.
    std::map<std::string, std::string> connect_to;
    // A transfer slower than `low_speed_limit` bytes per second for
    // `low_speed_time` is abandoned; zero means no such limit.
    long low_speed_limit = 0;
    std::chrono::seconds low_speed_time{0};
    bool tcp_keepalive = false;
    // Whether the proxy named by the environment (http_proxy, HTTPS_PROXY,
    // ALL_PROXY…) carries the requests; off, every connection is direct. A
    // request to a loopback name or address always goes direct.
    bool use_environment_proxy = true;
    // A connection to a loopback address goes on only when the server's end
    // belongs to this process's own account (check_own_loopback_server); any
    // other account's is refused with the check's sentence as the error.
    bool own_loopback_servers_only = false;
    // Words a failed transfer's error; unset, the error is libcurl's sentence.
    std::function<std::string(const TransferFailure&)> failure_text;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    std::vector<Pin> pins;
    // Overrides the client's connect time-out for this request.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Sends only the headers given (libcurl adds no form content type to a body).
    bool only_given_headers = false;
    std::shared_ptr<StopSignal> stop;
};

struct ResponseHead {
    int status = 0;
    std::string reason;           // the status line's reason phrase, as sent
    std::vector<Header> headers;  // in arrival order, values trimmed
    // Address of the response: the request's, or the last one after redirects.
    std::string url;

    // The first header of this name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// A response whose body has not been read yet. Move-only; destroying it
// abandons the rest of the body.
class Response {
public:
    explicit Response(std::shared_ptr<Transfer> transfer, ResponseHead head);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response();

    const ResponseHead& head() const { return head_; }
    int status() const { return head_.status; }

    // The next piece of the body as it arrived (never empty); nothing at the
    // end of the body; the transfer's error text when reading failed.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();
    // As next_chunk, joined with the pieces that have arrived already, up to
    // about `gather` bytes.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk(std::size_t gather);
    // The rest of the body, whatever its size.
    boost::asio::awaitable<Result<std::string>> read_all();

private:
    std::shared_ptr<Transfer> transfer_;
    ResponseHead head_;
};

class Client {
public:
    // Fails with libcurl's reason when a transfer handle cannot be made.
    static Result<Client> create(ClientOptions options);

    // Sends the request and waits for the response head. Fails with the
    // transfer's error text when the request could not be sent or no head
    // arrived (connection, TLS, time-out).
    boost::asio::awaitable<Result<Response>> send(Request request) const;

    const ClientOptions& options() const { return *options_; }

private:
    explicit Client(ClientOptions options);
    std::shared_ptr<const ClientOptions> options_;
};

}  // namespace vt::http
