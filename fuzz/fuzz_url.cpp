// URL parsing: whatever parses writes back in a form that parses to itself,
// the parts obey their canonical forms, and a reference resolved against a
// base behaves the same. An http or https URL is handed to curl in its written
// form after the address check judged its host and port: curl's own URL parser
// either refuses that form or names the same host and port, so the check and
// the connection concern one machine.
//
// Input: the URL, optionally followed by a NUL byte and a base URL.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "check.h"
#include "util/url.h"

using vt::Url;
using vt::fuzz::shown;

namespace {

bool is_special_scheme(const std::string& s) { return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file"; }

// The host and port curl reads from `text`; nothing when curl refuses it.
struct CurlTarget {
    std::string host;
    std::string port;
};
std::optional<CurlTarget> curl_target(const std::string& text) {
    CURLU* handle = curl_url();
    FUZZ_CHECK(handle != nullptr, "curl_url");
    std::optional<CurlTarget> target;
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        auto take = [&](CURLUPart part, unsigned flags) {
            char* value = nullptr;
            std::string out;
            if (curl_url_get(handle, part, &value, flags) == CURLUE_OK && value) out = value;
            curl_free(value);
            return out;
        };
        target = CurlTarget{take(CURLUPART_HOST, 0), take(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    }
    curl_url_cleanup(handle);
    return target;
}

void check_curl_agrees(const Url& url, const std::string& where) {
    if (url.scheme() != "http" && url.scheme() != "https") return;
    const auto target = curl_target(url.str());
    if (!target) return;
    FUZZ_CHECK(url.host() && target->host == *url.host(), where + ": curl reads the host " + shown(target->host));
    const auto port = url.port_or_default();
    FUZZ_CHECK(port && target->port == std::to_string(*port), where + ": curl reads the port " + shown(target->port));
}

void check_canonical(const Url& url, std::string_view input) {
    const std::string text = url.str();
    const std::string where = "input " + shown(input) + " -> " + shown(text);
    // Everything outside printable ASCII (and the space, save in an opaque path) is encoded.
    for (unsigned char c : text) FUZZ_CHECK(c >= 0x20 && c < 0x7f, where);

    // The written form reads back as the same URL.
    auto again = Url::parse(text);
    FUZZ_CHECK(again.ok(), where + ": " + (again.ok() ? "" : again.error()));
    FUZZ_CHECK(again->str() == text, where + " -> " + shown(again->str()));
    FUZZ_CHECK(again->scheme() == url.scheme(), where);
    FUZZ_CHECK(again->host_kind() == url.host_kind(), where);
    FUZZ_CHECK(again->host() == url.host(), where);
    FUZZ_CHECK(again->port() == url.port(), where);
    FUZZ_CHECK(again->path_and_query() == url.path_and_query(), where);

    // The scheme is lower case; a special one always has a host.
    for (char c : url.scheme()) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), where);
    FUZZ_CHECK(url.is_special() == is_special_scheme(url.scheme()), where);
    if (url.is_special() && url.scheme() != "file") {
        FUZZ_CHECK(url.host_kind() != Url::HostKind::None && url.host_kind() != Url::HostKind::Empty, where);
    }
    // A default port is never kept.
    if (url.port()) FUZZ_CHECK(vt::default_port_for_scheme(url.scheme()) != url.port(), where);

    const auto host = url.host();
    switch (url.host_kind()) {
        case Url::HostKind::None:
            FUZZ_CHECK(!host && !url.host_for_connect(), where);
            break;
        case Url::HostKind::Empty:
            FUZZ_CHECK(host && host->empty(), where);
            break;
        case Url::HostKind::Ipv4:
            // Every numeric form comes out as strict dotted decimal.
            FUZZ_CHECK(host && vt::parse_dotted_ipv4(*host).has_value(), where);
            break;
        case Url::HostKind::Ipv6:
            FUZZ_CHECK(host && host->size() > 2 && host->front() == '[' && host->back() == ']', where);
            FUZZ_CHECK(url.host_for_connect() == host->substr(1, host->size() - 2), where);
            break;
        case Url::HostKind::Domain:
            FUZZ_CHECK(host && !host->empty(), where);
            // Lower-case ASCII; a domain that looks numeric would have been an address.
            for (unsigned char c : *host) {
                FUZZ_CHECK(c > 0x20 && c < 0x7f && !(c >= 'A' && c <= 'Z'), where);
                FUZZ_CHECK(c != '/' && c != ':' && c != '@' && c != '%' && c != '[' && c != ']', where);
            }
            FUZZ_CHECK(!vt::parse_dotted_ipv4(*host).has_value(), where);
            break;
        case Url::HostKind::Opaque:
            FUZZ_CHECK(host && !host->empty() && !url.is_special(), where);
            break;
    }
    // The request target never carries the fragment.
    const std::string target = url.path_and_query();
    FUZZ_CHECK(!target.empty() && target.find('#') == std::string::npos, where);
    check_curl_agrees(url, where);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::string_view input = all;
    std::string_view base_text;
    if (auto nul = all.find('\0'); nul != std::string_view::npos) {
        input = all.substr(0, nul);
        base_text = all.substr(nul + 1);
    }

    auto url = Url::parse(input);
    if (url) check_canonical(*url, input);

    if (base_text.empty()) return 0;
    auto base = Url::parse(base_text);
    if (!base) return 0;
    check_canonical(*base, base_text);
    auto resolved = Url::parse(input, &*base);
    // An absolute URL ignores the base, unless it names the base's special
    // scheme without "//" ("http:x" against "http://a/b" is relative).
    if (url && !(url->is_special() && url->scheme() == base->scheme())) {
        FUZZ_CHECK(resolved.ok() && resolved->str() == url->str(),
                   shown(input) + " against " + shown(base_text) + " -> " + (resolved ? shown(resolved->str()) : resolved.error()));
    }
    if (!resolved) return 0;
    check_canonical(*resolved, input);
    // Resolving the written form against the same base changes nothing.
    auto again = Url::parse(resolved->str(), &*base);
    FUZZ_CHECK(again.ok() && again->str() == resolved->str(), shown(resolved->str()));
    return 0;
}
