#pragma once
// Host-name resolution as a replaceable function, so callers that must judge
// every address of a name (and tests that may not touch real DNS) share one seam.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "util/result.h"

namespace vt {

// Every address `host` resolves to for `port`, in the resolver's order, or the
// resolver's own error text.
using NameResolver =
    std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>>(std::string host, std::uint16_t port)>;

// The operating system's resolver (getaddrinfo, all address families), run on
// the blocking pool.
NameResolver system_resolver();

}  // namespace vt
