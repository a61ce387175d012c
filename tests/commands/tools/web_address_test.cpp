/*
 * Tests validate_public_web_url against a FakeDns resolver, and tests the is_blocked_ip and
 * is_blocked_hostname predicates on their own. The validator refuses by host name before any
 * lookup, decides address literals without a lookup, and otherwise judges every address a name
 * resolves to. It reports parse, scheme and lookup failures with their own messages. A successful
 * result carries pins: the host, the port and the vetted addresses, kept so a later connection can
 * be made to exactly those addresses.
 */
#include "commands/tools/web/web_address.h"

#include <gtest/gtest.h>

#include "fakes/fake_dns.h"
#include "support/run_awaitable.h"

namespace vt::commands::tools {
namespace {

// Every kind of refusal shares this one message, so the cases below cannot tell which rule refused
// a target.
constexpr const char* kRefused = "Only public web addresses are allowed.";

std::string check(const std::string& url, const test::FakeDns& dns) {
    auto r = test::run_awaitable(validate_public_web_url(url, dns.resolver()));
    // The "=" prefix keeps accepted URLs apart from error messages, so one string comparison
    // checks both the outcome and its text.
    return r ? "=" + r->url.str() : r.error();
}

TEST(WebAddressTest, RefusesPrivateAndReservedTargets) {
    test::FakeDns dns;
    dns.set("public.example", {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"});
    // A public and a private answer are refused in either order, so a single blocked answer
    // refuses the whole name.
    dns.set("mixed-a.example", {"93.184.216.34", "10.1.2.3"});
    dns.set("mixed-b.example", {"192.168.1.20", "93.184.216.34"});
    dns.set("ula.example", {"fd00::1"});
    dns.set("mapped.example", {"::ffff:10.0.0.1"});
    dns.set("mapped-public.example", {"::ffff:93.184.216.34"});
    dns.set("linklocal6.example", {"fe80::1"});
    dns.set("multicast6.example", {"ff02::1"});
    dns.set("doc6.example", {"2001:db8::5"});
    dns.set("loop6.example", {"::1"});
    // A name that resolves to no addresses at all is refused, not accepted.
    dns.set("empty.example", {});
    dns.set("nat64.example", {"64:ff9b::a9fe:a9fe"});
    dns.set("sixtofour.example", {"2002:7f00:1::1"});
    dns.set("teredo.example", {"2001:0:4136:e378:8000:63bf:f5ff:fffe"});
    dns.set("nat64-public.example", {"64:ff9b::5db8:d822"});
    dns.set("translated.example", {"::ffff:0:7f00:1"});
    dns.set("translated-public.example", {"::ffff:0:5db8:d822"});
    dns.set("sitelocal.example", {"fec0::1"});
    // A failed lookup passes the resolver's message through inside "Could not resolve …", and the
    // port and path do not appear in it.
    dns.fail_with("gone.example", "Name or service not known");

    struct Case {
        const char* url;
        const char* expected;  // "=" + accepted serialization, or the refusal
    };
    const Case cases[] = {
        // By name, before any lookup.
        {"http://localhost/", kRefused},
        {"http://LOCALHOST.:8080/", kRefused},
        {"http://api.localhost/", kRefused},
        {"http://printer.local/", kRefused},
        {"http://intranet/", kRefused},
        {"http://intranet./", kRefused},
        // Address literals in every notation, decided without a lookup.
        {"http://127.0.0.1/", kRefused},
        {"http://127.1/", kRefused},
        {"http://2130706433/", kRefused},
        {"http://0x7f.1/", kRefused},
        {"http://0177.0.0.1/", kRefused},
        {"http://0/", kRefused},
        {"http://10.0.0.1/", kRefused},
        {"http://169.254.169.254/", kRefused},
        {"http://192.168.0.1/", kRefused},
        {"http://192.0.2.1/", kRefused},
        {"http://198.51.100.1/", kRefused},
        {"http://203.0.113.9/", kRefused},
        {"http://224.0.0.1/", kRefused},
        {"http://255.255.255.255/", kRefused},
        {"http://100.64.0.1/", kRefused},
        {"http://100.127.255.255/", kRefused},
        {"http://100.63.255.255/", "=http://100.63.255.255/"},
        {"http://100.128.0.1/", "=http://100.128.0.1/"},
        {"http://172.16.0.1/", kRefused},
        {"http://172.31.255.255/", kRefused},
        {"http://172.15.255.255/", "=http://172.15.255.255/"},
        {"http://172.32.0.1/", "=http://172.32.0.1/"},
        {"http://198.18.0.1/", kRefused},
        {"http://198.19.255.255/", kRefused},
        {"http://198.17.255.255/", "=http://198.17.255.255/"},
        {"http://198.20.0.1/", "=http://198.20.0.1/"},
        // IPv6 literals never pass, public or not.
        {"http://[::1]/", kRefused},
        {"http://[2606:4700::1111]/", kRefused},
        {"http://[::ffff:127.0.0.1]/", kRefused},
        // Names: every answer is judged.
        {"HTTPS://Public.EXAMPLE/Path", "=https://public.example/Path"},
        {"http://mixed-a.example/", kRefused},
        {"http://mixed-b.example/", kRefused},
        {"http://ula.example/", kRefused},
        {"http://mapped.example/", kRefused},
        {"http://mapped-public.example/", "=http://mapped-public.example/"},
        {"http://linklocal6.example/", kRefused},
        {"http://multicast6.example/", kRefused},
        {"http://doc6.example/", kRefused},
        {"http://loop6.example/", kRefused},
        {"http://empty.example/", kRefused},
        {"http://nat64.example/", kRefused},
        {"http://sixtofour.example/", kRefused},
        {"http://teredo.example/", kRefused},
        {"http://nat64-public.example/", "=http://nat64-public.example/"},
        {"http://translated.example/", kRefused},
        {"http://translated-public.example/", "=http://translated-public.example/"},
        {"http://sitelocal.example/", kRefused},
        {"http://gone.example:8080/x", "Could not resolve 'gone.example': Name or service not known"},
        // Parse and scheme failures.
        {"ftp://public.example/", "Unsupported URL scheme 'ftp'. Use http or https."},
        {"file:///etc/passwd", "Unsupported URL scheme 'file'. Use http or https."},
        {"public.example", "Invalid URL: relative URL without a base"},
        {"http://public.example:70000/", "Invalid URL: invalid port number"},
        {"http://", "Invalid URL: empty host"},
        {"http://[::1/", "Invalid URL: invalid IPv6 address"},
        {"http://999.1.1.1/", "Invalid URL: invalid IPv4 address"},
        {"http://%ff.example/", "Invalid URL: invalid international domain name"},
        {"http://a b.example/", "Invalid URL: invalid domain character"},
    };
    // Streaming the URL into each failure shows which case broke, since all cases share one loop.
    for (const auto& c : cases) EXPECT_EQ(check(c.url, dns), c.expected) << c.url;

    // Only names were looked up: literals and refusals by name never reach the resolver.
    for (const auto& name : dns.asked()) EXPECT_NE(name.find("example"), std::string::npos) << name;
}

// Pins hold the host as written, the port taken from the URL and every resolved address in the
// resolver's order, IPv4 and IPv6 alike.
TEST(WebAddressTest, KeepsTheVettedAddressesForPinning) {
    test::FakeDns dns;
    dns.set("public.example", {"93.184.216.34", "2606:2800:220:1::1946"});
    auto r = test::run_awaitable(validate_public_web_url("https://public.example:8443/x", dns.resolver()));
    ASSERT_TRUE(r) << r.error();
    auto pins = r->pins();
    // Both addresses of the one name land in a single pin rather than one pin each.
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].host, "public.example");
    EXPECT_EQ(pins[0].port, 8443);
    EXPECT_EQ(pins[0].addresses, (std::vector<std::string>{"93.184.216.34", "2606:2800:220:1::1946"}));
    auto literal = test::run_awaitable(validate_public_web_url("http://93.184.216.34/", dns.resolver()));
    ASSERT_TRUE(literal);
    // An address literal needs no lookup, so there is nothing to pin.
    EXPECT_TRUE(literal->pins().empty());
}

// IPv6 forms that carry an IPv4 address are judged by the address they carry.
TEST(WebAddressTest, AddressesCarriedInsideIpv6) {
    // The bool is true when the address is blocked. Each embedding form is checked with a private
    // and a public carried address, and the prefix boundaries are pinned too. For example,
    // ::1:ffff:0:7f00:1 passes because it falls outside the translated prefix. fe7f::1 sits just
    // below the link-local range and passes, while feff:ffff::1 lies at the top of fec0::/10.
    const std::pair<const char*, bool> cases[] = {
        {"::ffff:10.0.0.1", true},
        {"::ffff:93.184.216.34", false},
        {"::ffff:0:7f00:1", true},  // IPv4-translated: 127.0.0.1
        {"::ffff:0:a9fe:a9fe", true},
        {"::ffff:0:5db8:d822", false},
        {"::1:ffff:0:7f00:1", false},  // not the translated prefix: a public address
        {"::127.0.0.1", true},         // IPv4-compatible
        {"::10.1.2.3", true},
        {"::93.184.216.34", false},
        {"64:ff9b::127.0.0.1", true},  // NAT64
        {"64:ff9b::192.168.1.1", true},
        {"64:ff9b::93.184.216.34", false},
        {"64:ff9b:1::a00:1", true},  // NAT64, local-use prefix
        {"64:ff9b:1:ffff::a9fe:a9fe", true},
        {"64:ff9b:1::5db8:d822", false},
        {"2002:a00:1::1", true},    // 6to4: 10.0.0.1
        {"2002:c0a8:101::", true},  // 192.168.1.1
        {"2002:5db8:d822::1", false},
        {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},   // Teredo, client 127.0.0.1
        {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},   // client 10.0.0.1
        {"2001:0:4136:e378:8000:63bf:a247:27dd", false},  // client 93.184.216.34
        {"2001:db8::1", true},
        {"fec0::1", true},  // site-local, fec0::/10
        {"feff:ffff::1", true},
        {"ff00::", true},
        {"fe7f::1", false},
        {"2606:4700::1111", false},
    };
    for (const auto& [text, blocked] : cases) {
        // make_address parses the text into either an IPv4 or an IPv6 address. Every entry above
        // is valid notation for it.
        EXPECT_EQ(is_blocked_ip(boost::asio::ip::make_address(text)), blocked) << text;
    }
}

// By name, the predicate refuses empty, dot-only, padded-localhost, .local and single-label hosts.
// A trailing dot does not make a name single-label. Bare IPv4 and IPv6 text passes here, leaving
// it to the address checks, but bracketed "[::1]" is refused.
TEST(WebAddressTest, HostnamePredicate) {
    const std::pair<const char*, bool> cases[] = {
        {"", true},       {"...", true},          {" localhost ", true},   {"Foo.Local", true},
        {"single", true}, {"example.com", false}, {"example.com.", false}, {"1.2.3.4", false},
        {"::1", false},   {"[::1]", true},
    };
    // The host is streamed into each failure, so cases such as the empty string can be told apart
    // in the report.
    for (const auto& [host, blocked] : cases) EXPECT_EQ(is_blocked_hostname(host), blocked) << host;
}

}  // namespace
}  // namespace vt::commands::tools
