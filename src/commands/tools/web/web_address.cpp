/*
 * Decides whether a URL may be fetched. It parses the URL, requires http or https, and refuses
 * local-looking names. It then judges either the address literal or every address the name
 * resolves to against blocked IPv4 and IPv6 ranges. IPv6 forms that embed an IPv4 address are
 * unwrapped and judged by that address. A name that passes keeps its resolved addresses in
 * PublicUrl, and pins() turns them into one connection pin, so the request goes only to what was
 * checked.
 */
#include "commands/tools/web/web_address.h"

#include <optional>

#include "util/url.h"

namespace vt::commands::tools {

namespace {

namespace ip = boost::asio::ip;

constexpr const char* kNotPublic = "Only public web addresses are allowed.";

bool is_blocked_v4(const ip::address_v4::bytes_type& b) {
    const unsigned a = b[0], s = b[1], t = b[2];
    return a == 0 || a == 10 || (a == 100 && s >= 64 && s <= 127) || a == 127 || (a == 169 && s == 254) ||
           (a == 172 && s >= 16 && s <= 31) || (a == 192 && s == 0 && t == 2) || (a == 192 && s == 168) ||
           (a == 198 && (s == 18 || s == 19)) || (a == 198 && s == 51 && t == 100) || (a == 203 && s == 0 && t == 113) || a >= 224;
}

bool all_zero(const ip::address_v6::bytes_type& b, int from, int to) {
    for (int i = from; i < to; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

// The IPv4 address inside an IPv6 address of a form that carries one:
// IPv4-mapped (::ffff:0:0/96), IPv4-translated (::ffff:0:0:0/96),
// IPv4-compatible (::/96), NAT64 (64:ff9b::/96 and
// the local-use 64:ff9b:1::/48, the address in the last 32 bits), 6to4
// (2002::/16, the address in bits 16 to 47) and Teredo (2001::/32, the client's
// address inverted in the last 32 bits).
std::optional<ip::address_v4::bytes_type> carried_v4(const ip::address_v6::bytes_type& b) {
    const ip::address_v4::bytes_type last{b[12], b[13], b[14], b[15]};
    if (all_zero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) return last;
    if (all_zero(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && all_zero(b, 10, 12)) return last;
    if (all_zero(b, 0, 12)) return last;
    const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
    if (nat64 && all_zero(b, 4, 12)) return last;
    if (nat64 && b[4] == 0x00 && b[5] == 0x01) return last;
    // 6to4 carries the address right after the 2002 prefix: 2002:0a00:0001:: carries 10.0.0.1.
    if (b[0] == 0x20 && b[1] == 0x02) return ip::address_v4::bytes_type{b[2], b[3], b[4], b[5]};
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
        return ip::address_v4::bytes_type{static_cast<unsigned char>(~b[12]), static_cast<unsigned char>(~b[13]),
                                          static_cast<unsigned char>(~b[14]), static_cast<unsigned char>(~b[15])};
    }
    return std::nullopt;
}

bool is_blocked_v6(const ip::address_v6::bytes_type& b) {
    bool all_zero_but_last = true;
    for (int i = 0; i < 15; ++i) all_zero_but_last = all_zero_but_last && b[i] == 0;
    if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    const unsigned first = (static_cast<unsigned>(b[0]) << 8) | b[1];
    // The prefix is tested on the first 16 bits. Under mask 0xffc0, fe80 through febf all give
    // fe80, and fec0 through feff give fec0 on the next line.
    if ((first & 0xffc0) == 0xfe80) return true;
    if ((first & 0xffc0) == 0xfec0) return true;  // site-local, deprecated but still routed locally
    if ((first & 0xfe00) == 0xfc00) return true;
    if ((first & 0xff00) == 0xff00) return true;
    if (first == 0x2001 && b[2] == 0x0d && b[3] == 0xb8) return true;
    // Forms that carry an IPv4 address reach that address: each is judged by
    // the address it carries.
    if (auto carried = carried_v4(b)) return is_blocked_v4(*carried);
    return false;
}

// Reads the host text as an IPv4 or IPv6 literal, as written (no brackets).
std::optional<ip::address> address_literal(std::string_view host) {
    // The dotted IPv4 form is tried first, and any other text goes to the IPv6 parser; text that
    // neither accepts is treated as a name.
    if (auto v4 = parse_dotted_ipv4(host)) return ip::address(ip::address_v4(*v4));
    boost::system::error_code ec;
    auto v6 = ip::make_address_v6(std::string(host), ec);
    if (!ec) return ip::address(v6);
    return std::nullopt;
}

}  // namespace

std::vector<http::Pin> PublicUrl::pins() const {
    // A literal host has no resolved addresses and so gets no pin.
    if (addresses.empty()) return {};
    http::Pin pin;
    pin.host = url.host_for_connect().value_or("");
    pin.port = url.port_or_default().value_or(0);
    for (const auto& a : addresses) {
        // Scope ids (link-local) never pass the check, so the plain text is exact.
        pin.addresses.push_back(a.is_v6() ? ip::address_v6(a.to_v6().to_bytes()).to_string() : a.to_string());
    }
    return {pin};
}

// Whitespace (space, tab through carriage return) and trailing dots are stripped and ASCII letters
// lowercased before the tests, so " Printer.LOCAL. " is judged as "printer.local" and refused; a
// host of only dots or spaces is refused as empty.
bool is_blocked_hostname(std::string_view host) {
    while (!host.empty() && (host.front() == ' ' || (host.front() >= '\t' && host.front() <= '\r'))) host.remove_prefix(1);
    while (!host.empty() && (host.back() == ' ' || (host.back() >= '\t' && host.back() <= '\r'))) host.remove_suffix(1);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return true;
    std::string name(host);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    auto ends_with = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (name == "localhost" || ends_with(".localhost") || ends_with(".local")) return true;
    // A single label is refused unless it is an address literal: "intranet" is blocked, while
    // "::1" has no dot yet parses as IPv6 and is left for is_blocked_ip.
    if (name.find('.') == std::string::npos && !address_literal(name)) return true;
    return false;
}

bool is_blocked_ip(const ip::address& address) {
    if (address.is_v4()) return is_blocked_v4(address.to_v4().to_bytes());
    return is_blocked_v6(address.to_v6().to_bytes());
}

boost::asio::awaitable<Result<PublicUrl>> validate_public_web_url(std::string text, NameResolver resolver) {
    auto parsed = Url::parse(text);
    if (!parsed) co_return fail("Invalid URL: " + parsed.error());
    Url url = std::move(parsed).value();
    if (url.scheme() != "http" && url.scheme() != "https") {
        co_return fail("Unsupported URL scheme '" + url.scheme() + "'. Use http or https.");
    }
    auto host = url.host();
    if (!host) co_return fail("URL is missing a hostname");
    if (is_blocked_hostname(*host)) co_return fail(kNotPublic);
    // A literal is judged directly and needs no resolution; its PublicUrl carries no addresses.
    if (auto literal = address_literal(*host)) {
        if (is_blocked_ip(*literal)) co_return fail(kNotPublic);
        PublicUrl checked{std::move(url), {}};
        co_return std::move(checked);
    }
    // The port is needed only for the resolver call, so a literal host skips this requirement.
    auto port = url.port_or_default();
    if (!port) co_return fail("URL is missing a valid port");
    auto answer = co_await resolver(*host, *port);
    if (!answer) co_return fail("Could not resolve '" + *host + "': " + answer.error());
    // An empty answer is refused rather than passed with nothing checked.
    if (answer->empty()) co_return fail(kNotPublic);
    // One blocked address refuses the whole name, so a name that resolves to both a public and a
    // private address is refused.
    for (const auto& address : *answer) {
        if (is_blocked_ip(address)) co_return fail(kNotPublic);
    }
    // Named first: GCC 12 (docs/ARCHITECTURE.md).
    PublicUrl checked{std::move(url), std::move(answer).value()};
    co_return std::move(checked);
}

}  // namespace vt::commands::tools
