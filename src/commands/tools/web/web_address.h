#pragma once
// The gate in front of every web request the agent asks for: only public
// internet addresses pass, never this machine, the local network or reserved
// ranges. A name passes only when every address it resolves to is public, and
// those vetted addresses are the ones the request is pinned to.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "util/http_client.h"
#include "util/name_resolver.h"
#include "util/result.h"
#include "util/url.h"

namespace vt::commands::tools {

// A URL that passed the check, with the addresses its host name resolved to
// (none when the host is an address literal).
struct PublicUrl {
    Url url;
    std::vector<boost::asio::ip::address> addresses;

    // The connection pins that keep a request on the vetted addresses.
    std::vector<http::Pin> pins() const;
};

// True when the host is not public by its name alone.
bool is_blocked_hostname(std::string_view host);

// True when the address lies in a private, loopback, link-local, shared,
// documentation, benchmarking, multicast or reserved range.
bool is_blocked_ip(const boost::asio::ip::address& address);

// Parses and checks `text`; the error is the refusal sentence for the model.
boost::asio::awaitable<Result<PublicUrl>> validate_public_web_url(std::string text, NameResolver resolver);

}  // namespace vt::commands::tools
