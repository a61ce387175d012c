#pragma once
// The parts of an http(s) or ws(s) address that a client connection needs.
// Error texts never quote the address: chat service addresses carry tokens.

#include <string>
#include <string_view>

#include "util/result.h"

namespace vt::channels::net {

struct Url {
    std::string scheme;  // "http", "https", "ws" or "wss"
    std::string host;    // without brackets for IPv6 literals
    std::string port;
    std::string target;  // path and query, at least "/"
    bool tls() const { return scheme == "https" || scheme == "wss"; }
    // Host header value: the host, plus the port when it is not the scheme's default.
    std::string host_header() const;
};

Result<Url> parse_url(std::string_view text);

}  // namespace vt::channels::net
