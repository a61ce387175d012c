#pragma once
// One request to a chat service's HTTP API on the shared HTTP client: the whole
// exchange bounded by one time-out, the answer read in full. Failure texts
// describe the transport problem and never quote the address or headers (they
// carry tokens). A call given a cancel token ends, and closes its connection, as
// soon as the token is cancelled.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/cancel_token.h"
#include "util/http_client.h"
#include "util/result.h"

namespace vt::channels::net {

struct ApiAnswer {
    int status = 0;
    std::string body;
    std::optional<std::string> retry_after;  // the Retry-After header, when present
};

// An answer of any HTTP status is a success; only transport failures are errors
// (a cancelled call among them).
boost::asio::awaitable<Result<ApiAnswer>> call_api(http::Request request, std::chrono::milliseconds timeout,
                                                   std::shared_ptr<CancelToken> cancel = nullptr);

}  // namespace vt::channels::net
