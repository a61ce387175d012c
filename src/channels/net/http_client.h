#pragma once
// A small HTTP(S) client for the chat services: one request per connection,
// the whole exchange bounded by one deadline. Failure texts describe the
// transport problem and never quote the address or headers (they carry tokens).

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include "util/result.h"

namespace vt::channels::net {

struct HttpRequest {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::string url;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{15000};
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;
    std::string retry_after;  // the Retry-After header, when present
};

// Sends the request on the calling coroutine's executor. An answer of any HTTP
// status is a success; only transport failures are errors.
boost::asio::awaitable<Result<HttpResponse>> send_http(HttpRequest request);

// The client TLS settings shared by every connection: system trust store, peer
// and host name verification.
boost::asio::ssl::context& tls_context();

}  // namespace vt::channels::net
