/*
 * Splits an http, https, ws or wss address into scheme, host, port and target, and rebuilds the
 * Host header from those parts.
 */
#include "channels/net/url.h"

#include <cctype>

namespace vt::channels::net {

// The port is left out only when it is the scheme's default: https on 443 gives "example.com", on
// 8443 "example.com:8443". An IPv6 host such as ::1 is bracketed, as "[::1]:8443".
std::string Url::host_header() const {
    bool default_port = ((scheme == "http" || scheme == "ws") && port == "80") ||
                        ((scheme == "https" || scheme == "wss") && port == "443");
    std::string host_text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return default_port ? host_text : host_text + ":" + port;
}

Result<Url> parse_url(std::string_view text) {
    Url url;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return fail("invalid address: no scheme");
    // Only the scheme is lowercased; the host keeps its case.
    for (char c : text.substr(0, scheme_end)) url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
        return fail("invalid address: unsupported scheme");
    }
    std::string_view rest = text.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_start);
    // The target starts at the first '/' or '?': "a.b?x=1" gives "/?x=1", and an address with no
    // path gives "/".
    url.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
    if (!url.target.empty() && url.target.front() == '?') url.target.insert(url.target.begin(), '/');
    if (authority.find('@') != std::string_view::npos) return fail("invalid address: user information is not supported");
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("invalid address: unclosed IPv6 literal");
        // "[::1]:8080" gives host ::1 and port 8080; anything after ']' other than ':' and a port
        // is refused.
        url.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid address: bad port");
            port = after.substr(1);
        }
    } else {
        // The last colon splits host from port, so "h:8080" gives host h and port 8080, and with
        // no colon the whole authority is the host.
        auto colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (url.host.empty()) return fail("invalid address: no host");
    // An empty port, as in "h:", takes the default: 443 for https and wss, 80 otherwise.
    if (port.empty()) {
        url.port = url.tls() ? "443" : "80";
    } else {
        // The port must be digits only.
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid address: bad port");
        }
        url.port = std::string(port);
    }
    return url;
}

}  // namespace vt::channels::net
