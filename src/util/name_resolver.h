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

// A lookup that blocks its thread until it has the answer.
using BlockingLookup = std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host, std::uint16_t port)>;

// `lookup` run on the blocking pool within `lookup_share()`, so lookups that
// never answer hold at most that share's threads.
NameResolver pooled_resolver(BlockingLookup lookup);

// The operating system's resolver (getaddrinfo, all address families), run as above.
NameResolver system_resolver();

// The name lookups' share of the blocking pool.
class BlockingShare;
BlockingShare& lookup_share();

}  // namespace vt
