#include "util/url.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// "=" prefix: the expected serialization; otherwise the expected error reason.
struct Case {
    const char* input;
    const char* expected;
};

std::string outcome(const Result<Url>& r) { return r ? "=" + r->str() : r.error(); }

TEST(UrlTest, ParsesAbsoluteAddressesLikeBrowsers) {
    const Case cases[] = {
        {"HTTP://Example.COM/a/./b/../c", "=http://example.com/a/c"},
        {"  https://example.com:443/x\t\n ", "=https://example.com/x"},
        {"http://example.com:8080", "=http://example.com:8080/"},
        {"http://example.com.", "=http://example.com./"},
        {"http://user:pa ss@example.com/p a?q= r'#f g", "=http://user:pa%20ss@example.com/p%20a?q=%20r%27#f%20g"},
        {"http://ex%41mple.com/", "=http://example.com/"},
        {"https://B\xC3\xBC"
         "cher.example/",
         "=https://xn--bcher-kva.example/"},
        {"http://xn--bcher-kva.example/", "=http://xn--bcher-kva.example/"},
        // Every numeric IPv4 notation comes out dotted decimal.
        {"http://127.1/", "=http://127.0.0.1/"},
        {"http://2130706433/", "=http://127.0.0.1/"},
        {"http://0x7f.0.0.1/", "=http://127.0.0.1/"},
        {"http://0177.0.0.01/", "=http://127.0.0.1/"},
        {"http://0x7f000001/", "=http://127.0.0.1/"},
        {"http://10.1/", "=http://10.0.0.1/"},
        {"http://0/", "=http://0.0.0.0/"},
        {"http://1.2.3.4./", "=http://1.2.3.4/"},
        {"http://[0:0:0:0:0:0:0:1]:80/", "=http://[::1]/"},
        {"http://[::FFFF:10.0.0.1]/", "=http://[::ffff:a00:1]/"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "=http://[2001:db8::1:0:0:1]/"},
        {"ftp://files.example/x", "=ftp://files.example/x"},
        {"mailto:someone@example.com", "=mailto:someone@example.com"},
        // Failures and their reasons.
        {"example.com/page", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://user@/x", "empty host"},
        {"http://:80/", "empty host"},
        {"http://example.com:65536/", "invalid port number"},
        {"http://example.com:12x/", "invalid port number"},
        {"http://256.0.0.1/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"},
        {"http://foo.09/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[::1.2.3]/", "invalid IPv6 address"},
        {"http://%ff.example/", "invalid international domain name"},
        {"http://a\xE2\x80\x8D"
         "b.example/",
         "invalid international domain name"},
        {"http://exa mple.com/", "invalid domain character"},
        {"http://a%2fb.example/", "invalid domain character"},
        {"http://a<b.example/", "invalid domain character"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(Url::parse(c.input)), c.expected) << c.input;
    }
}

TEST(UrlTest, ResolvesReferencesAgainstABase) {
    auto base = Url::parse("http://site.example/dir/page?x=1#top");
    ASSERT_TRUE(base);
    const Case cases[] = {
        {"/other", "=http://site.example/other"},
        {"next", "=http://site.example/dir/next"},
        {"../up", "=http://site.example/up"},
        {"?y=2", "=http://site.example/dir/page?y=2"},
        {"#frag", "=http://site.example/dir/page?x=1#frag"},
        {"", "=http://site.example/dir/page?x=1"},
        {"//cdn.example/a", "=http://cdn.example/a"},
        {"\\\\cdn.example\\a", "=http://cdn.example/a"},
        {"https://secure.example", "=https://secure.example/"},
        {"http:relative", "=http://site.example/dir/relative"},
        {"//[::1", "invalid IPv6 address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(Url::parse(c.input, &*base)), c.expected) << c.input;
    }
}

TEST(UrlTest, HostAndPortAccessors) {
    auto v6 = Url::parse("https://[::1]:8443/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_EQ(v6->host_for_connect(), "::1");
    EXPECT_EQ(v6->port_or_default(), 8443);
    auto plain = Url::parse("http://example.com/");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port(), std::nullopt);
    EXPECT_EQ(plain->port_or_default(), 80);
    EXPECT_EQ(plain->host_kind(), Url::HostKind::Domain);
}

TEST(UrlTest, PathAndQueryForTheRequestLine) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"wss://gateway.example", "/"},
        {"ws://127.0.0.1:9000?v=10&encoding=json", "/?v=10&encoding=json"},
        {"wss://h/a/../b c/?q=1#frag", "/b%20c/?q=1"},
        {"http://h/path?", "/path?"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->path_and_query(), c.expected) << c.input;
    }
}

TEST(UrlTest, QueryParamOfARequestTarget) {
    struct Case {
        const char* target;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"/ipc?token=abc", "token", "abc"},
        {"/ipc?a=1&token=abc&token=def", "token", "abc"},
        {"/ipc?a=1&b=2", "b", "2"},
        {"/ipc?token=", "token", ""},
        {"/ipc?token", "token", ""},
        {"/ipc?tokens=x&oken=y", "token", ""},
        {"/ipc", "token", ""},
        {"/ipc?token=a%20b=c", "token", "a%20b=c"},
        {"/ipc?&&token=x&", "token", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_param(c.target, c.name), c.value) << c.target;
}

}  // namespace
}  // namespace vt
