#pragma once
// URLs as web browsers read them (the WHATWG URL Standard): parsing, resolving
// a reference against a base, and writing the result back in canonical form.
// Every numeric host form (127.1, 0x7f.1, 2130706433, 0177.0.0.1) comes out as
// dotted decimal, so checks on the host see the address that will be used.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vt {

class Url {
public:
    enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

    // Parses `input`, relative to `base` when one is given. The error is the
    // parser's reason: "empty host", "invalid international domain name",
    // "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
    // "invalid domain character" or "relative URL without a base".
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // Lower-case scheme without the colon, e.g. "https".
    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    HostKind host_kind() const { return host_kind_; }
    // The host as the URL writes it (IPv6 inside brackets); nothing when absent.
    std::optional<std::string> host() const;
    // The host without IPv6 brackets, as a resolver or socket wants it.
    std::optional<std::string> host_for_connect() const;
    // The explicit port; a port equal to the scheme's default is never kept.
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<std::uint16_t> port_or_default() const;
    // The path and query as a request line carries them (no fragment).
    std::string path_and_query() const;
    // The serialized form ("href").
    std::string str() const;

private:
    friend class UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;  // serialized host when host_kind_ is not None
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_;  // the path of a URL that has an opaque path
    std::vector<std::string> segments_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws", "wss", "ftp").
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

// Strict dotted-decimal IPv4 text ("a.b.c.d", each 0 to 255) to its four bytes.
std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text);

// The raw value of the first `name=value` pair in the query of a request
// target ("/ipc?token=abc"), not percent-decoded; empty when there is none.
std::string query_param(std::string_view target, std::string_view name);

}  // namespace vt
