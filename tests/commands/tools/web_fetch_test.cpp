/*
 * Runs the tool_web_fetch command end to end against a scripted loopback HTTP server, with a fake
 * resolver giving public-looking addresses and WebAccess::connect_to routing those address:port
 * pairs to the server. Each test scripts replies by path, calls the command through the app
 * runtime and compares the whole JSON answer built by `expected`. The tests cover hand-followed
 * redirects and their limit, refusal of non-public targets (including a name whose answer changes
 * between checks), redirects to other hosts, content-type gating, the body cap and UTF-8 decoding,
 * time-outs, proxy variables and a missing argument. Tests that change WebAccess after SetUp
 * register the commands again into a second registry and call through that one.
 */
#include "commands/tools/web/web_fetch.h"

#include <gtest/gtest.h>

#include "commands/tools/web/web_commands.h"
#include "fakes/fake_dns.h"
#include "fakes/scripted_http_server.h"
#include "core/command_registry.h"
#include "support/test_env.h"

namespace vt::commands::tools {
namespace {

// The exact content text returned whenever a name or redirect target lands on a loopback, private
// or otherwise non-public address, shared by the cases of several tests.
constexpr const char* kNotPublic = "Only public web addresses are allowed.";

// Builds the full answer object so each EXPECT_EQ checks every field at once; content_type is Json
// so that nullptr can stand for a missing or unreadable type, and format and truncated default to
// the values a plain, uncapped page gets.
Json expected(bool success, const std::string& url, const std::string& content, Json content_type, const std::string& format = "text",
              bool truncated = false) {
    Json j;
    j["success"] = success;
    j["url"] = url;
    j["content"] = content;
    j["content_type"] = std::move(content_type);
    j["format"] = format;
    j["truncated"] = truncated;
    return j;
}

// A redirect reply carries only a Location header and a short body, so the tests see how the tool
// reads that one header.
test::ScriptedReply redirect(int status, std::string location) { return {status, {{"Location", std::move(location)}}, "moved"}; }

// A 200 reply whose Content-Type decides, in the tests below, whether and how the body is
// returned.
test::ScriptedReply page(std::string content_type, std::string body) {
    return {200, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

// Pages live on public-looking names; the resolver and the loopback routes
// bring every request to the local server.
class WebFetchTest : public ::testing::Test {
protected:
    // private.test mixes a public and a private address; the /to-private and /private cases show
    // that one non-public address among the answers is enough to refuse the name.
    void SetUp() override {
        dns.set("site.test", {"203.0.114.10"});
        dns.set("other.test", {"203.0.114.11", "2606:4700:10::6816:1"});
        dns.set("private.test", {"203.0.114.12", "192.168.1.1"});
        // The loopback address that connect_to substitutes for the public-looking addresses, so no
        // request leaves the machine.
        const std::string local = "127.0.0.1:" + std::to_string(server.port());
        access.resolver = dns.resolver();
        // Only the port 80 pairs of site.test and other.test are routed; an https fetch has no
        // route, which is why the HTTPS proxy cases later expect a failure.
        access.connect_to = {{"203.0.114.10:80", local}, {"203.0.114.11:80", local}};
        register_web_commands(registry, access);
        app.start_runtime(2);
    }

    // Fetch failures still come back with ok true and success false inside the value; only
    // argument errors give ok false, as the last test shows.
    Json fetch(const std::string& url) { return fetch_through(registry, url); }
    // Takes the registry as a parameter so tests that build their own WebAccess can reuse the same
    // check.
    Json fetch_through(const CommandRegistry& through, const std::string& url) {
        auto answer = test::call(app, through, "tool_web_fetch", {{"url", url}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    }

    test::TempHome home;
    // The proxy variables are cleared for the fixture's lifetime so a proxy in the runner's
    // environment cannot carry the requests elsewhere.
    test::ScopedEnv no_proxy_[6] = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                    {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"HTTP_PROXY", std::nullopt}};
    test::ScriptedHttpServer server;
    test::FakeDns dns;
    App app;
    CommandRegistry registry;
    WebAccess access;  // the default time-out: a bound against a hang
};

TEST_F(WebFetchTest, FollowsRedirectsByHandUpToTheLimit) {
    // Five redirects within the host, in every form of address, then the page.
    server.on("/a0", redirect(301, "/a1"));
    // The host is compared without regard to case, so Site.TEST still counts as the same host.
    server.on("/a1", redirect(302, "http://Site.TEST/a2"));
    // A bare relative Location resolves against the current path: from /a2 it gives /a3.
    server.on("/a2", redirect(303, "a3"));
    server.on("/a3", redirect(307, "//site.test/a4?x=1"));
    // The query from the previous Location stays part of the request target.
    server.on("/a4?x=1", redirect(308, "/dir/a5"));
    server.on("/dir/a5", page("text/html; charset=utf-8", "<p>done</p>"));
    // The reported url is the final address with the host in lower case, although the request
    // named SITE.test; text/html gives format html.
    EXPECT_EQ(fetch("http://SITE.test/a0"), expected(true, "http://site.test/dir/a5", "<p>done</p>", "text/html; charset=utf-8", "html"));

    // A sixth redirect is one too many; the address stays the one received.
    for (int i = 0; i < 6; ++i) server.on("/b" + std::to_string(i), redirect(302, "/b" + std::to_string(i + 1)));
    server.on("/b6", page("text/plain", "unreachable"));
    // On failure url stays the address that was requested, not the last one reached.
    EXPECT_EQ(fetch("http://site.test/b0"), expected(false, "http://site.test/b0", "Too many redirects while fetching the page", nullptr));
    int b_requests = 0;
    // Counts targets that start with /b: b0 to b5 are requested, six in all, and /b6 never is, so
    // five redirects are followed and the sixth stops the fetch.
    for (const auto& r : server.requests()) b_requests += r.target.rfind("/b", 0) == 0;
    EXPECT_EQ(b_requests, 6);

    // Every request names itself and asks for readable types, uncompressed.
    const auto first = server.requests().front();
    // The first recorded request is /a0; the same headers are sent on each hop.
    EXPECT_EQ(first.headers.at("user-agent"), kWebUserAgent);
    EXPECT_EQ(first.headers.at("accept"), kWebAccept);
    // No accept-encoding is sent, so the server's body arrives as plain bytes the tool can cap and
    // decode.
    EXPECT_EQ(first.headers.count("accept-encoding"), 0u);
}

TEST_F(WebFetchTest, RedirectFailuresReportTheAddressAsReceived) {
    // Points at the real loopback server, which would answer if the tool ever connected; the final
    // loop proves /secret is never requested.
    const std::string loopback = "http://127.0.0.1:" + std::to_string(server.port()) + "/secret";
    server.on("/to-loopback", redirect(302, loopback));
    server.on("/to-private", redirect(302, "http://private.test/"));
    // A host given as a bare decimal number is also refused as not public.
    server.on("/to-decimal", redirect(302, "http://2130706433/"));
    // A 304 without a Location is treated as a redirect that lacks its location.
    server.on("/not-modified", {304, {}, ""});
    // A Location with non-ASCII bytes counts as no location at all, giving the same message as the
    // 304.
    server.on("/bad-location", redirect(302, "/caf\xC3\xA9"));
    // A Location that does not parse reports the parser's own reason after the originating
    // address.
    server.on("/bad-target", redirect(302, "http://[::1/"));
    server.on("/secret", page("text/plain", "must not be read"));

    struct Case {
        const char* path;
        std::string content;
    };
    const Case cases[] = {
        {"/to-loopback", kNotPublic},
        {"/to-private", kNotPublic},
        {"/to-decimal", kNotPublic},
        {"/not-modified", "Redirect from http://site.test/not-modified did not include a location"},
        {"/bad-location", "Redirect from http://site.test/bad-location did not include a location"},
        {"/bad-target", "Invalid redirect from http://site.test/bad-target: invalid IPv6 address"},
    };
    for (const auto& c : cases) {
        const std::string url = std::string("http://site.test") + c.path;
        // Each failure reports the address as received, with a null content_type.
        EXPECT_EQ(fetch(url), expected(false, url, c.content, nullptr)) << c.path;
    }
    for (const auto& r : server.requests()) EXPECT_NE(r.target, "/secret");
}

TEST_F(WebFetchTest, ARedirectToAnotherHostEndsTheFetchThere) {
    // The user agreed to site.test alone: an open redirect there must not carry
    // the query on to another host before the page has asked about it.
    dns.set("www.site.test", {"203.0.114.13"});
    const std::string port = std::to_string(server.port());
    server.on("/landed", page("text/plain", "the page"));
    server.on("/landed?leak=SECRET", page("text/plain", "leaked"));
    struct Case {
        const char* path;
        std::string location;
        Json want;
    };
    // A cross-host stop also sets a redirect field holding the absolute target, so the page can
    // ask for consent before fetching it.
    const std::string moved = "Redirected to another host: ";
    auto stopped = [&](const char* path, const std::string& target) {
        Json j = expected(false, std::string("http://site.test") + path, moved + target, nullptr);
        j["redirect"] = target;
        return j;
    };
    const Case cases[] = {
        {"/same", "http://site.test/landed", expected(true, "http://site.test/landed", "the page", "text/plain")},
        {"/other", "http://other.test/landed?leak=SECRET", stopped("/other", "http://other.test/landed?leak=SECRET")},
        {"/subdomain", "//www.site.test/landed?leak=SECRET", stopped("/subdomain", "http://www.site.test/landed?leak=SECRET")},
        {"/loopback", "http://127.0.0.1:" + port + "/landed?leak=SECRET",
         expected(false, "http://site.test/loopback", kNotPublic, nullptr)},
        {"/localhost", "http://localhost:" + port + "/landed?leak=SECRET",
         expected(false, "http://site.test/localhost", kNotPublic, nullptr)},
        {"/private", "http://private.test/landed?leak=SECRET", expected(false, "http://site.test/private", kNotPublic, nullptr)},
    };
    for (const auto& c : cases) {
        // Each case scripts its own path before fetching it, all on the shared server.
        server.on(c.path, redirect(302, c.location));
        EXPECT_EQ(fetch(std::string("http://site.test") + c.path), c.want) << c.path;
    }
    // No recorded request carries the query of a cross-host Location in any case.
    for (const auto& r : server.requests()) EXPECT_EQ(r.target.find("SECRET"), std::string::npos) << r.target;

    // Fetched again at the new address (once the page has its yes), it is a first fetch there.
    EXPECT_EQ(fetch("http://other.test/landed"), expected(true, "http://other.test/landed", "the page", "text/plain"));
}

TEST_F(WebFetchTest, ContentTypesDecideWhetherTheBodyIsRead) {
    // A non-2xx status fails with the status in the content; the body is not returned, but the
    // content_type is still reported.
    server.on("/missing", {404, {{"Content-Type", "text/html"}}, "<h1>gone</h1>"});
    EXPECT_EQ(fetch("http://site.test/missing"),
              expected(false, "http://site.test/missing", "HTTP 404 fetching http://site.test/missing", "text/html"));

    struct Case {
        std::optional<std::string> type;
        bool success;
        const char* format;
    };
    // Text types, JSON and xhtml are read, with xhtml reported as html; images and a missing type
    // are refused, and an octet-stream naming a .json file is read as text.
    const Case cases[] = {
        {"image/png", false, "text"},
        {std::nullopt, false, "text"},
        {"text/plain\x01", false, "text"},  // an unreadable header value counts as none
        {"application/xhtml+xml", true, "html"},
        {"application/json; charset=utf-8", true, "text"},
        {"text/csv", true, "text"},
        {"TEXT/Markdown", true, "text"},
        {"application/octet-stream; name=data.json", true, "text"},
    };
    for (const auto& c : cases) {
        // The reply is built fresh for each case so the nullopt case sends no Content-Type at all.
        test::ScriptedReply reply{200, {}, "body"};
        if (c.type) reply.headers.push_back({"Content-Type", *c.type});
        server.on("/typed", reply);
        // Mirrors the tool's rule: a type containing a control byte is reported as a null
        // content_type and as unknown in the message.
        const bool readable = c.type && c.type->find('\x01') == std::string::npos;
        Json type = readable ? Json(*c.type) : Json(nullptr);
        Json want = c.success ? expected(true, "http://site.test/typed", "body", type, c.format)
                              : expected(false, "http://site.test/typed",
                                         "Unsupported content type: " + (readable ? *c.type : std::string("unknown")), type);
        EXPECT_EQ(fetch("http://site.test/typed"), want) << c.type.value_or("(none)");
    }
}

TEST_F(WebFetchTest, BodyIsCutAtTheCapAndDecodedAsUtf8) {
    // A body of exactly kWebBodyCap bytes must come back whole with truncated false.
    const std::string at_cap = test::filler(kWebBodyCap);
    const std::string over_cap = test::filler(kWebBodyCap + 1);
    server.on("/at-cap", page("text/plain", at_cap));
    server.on("/over-cap", page("text/plain", over_cap));
    server.on("/latin1", page("text/plain; charset=iso-8859-1", "caf\xE9 cr\xE8me"));

    EXPECT_EQ(fetch("http://site.test/at-cap"), expected(true, "http://site.test/at-cap", at_cap, "text/plain"));
    // One byte over the cap is cut to kWebBodyCap bytes and truncated becomes true.
    EXPECT_EQ(fetch("http://site.test/over-cap"),
              expected(true, "http://site.test/over-cap", over_cap.substr(0, kWebBodyCap), "text/plain", "text", true));
    // The named charset is not applied here: each Latin-1 byte that is not valid UTF-8 becomes
    // U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(fetch("http://site.test/latin1"),
              expected(true, "http://site.test/latin1", "caf\xEF\xBF\xBD cr\xEF\xBF\xBDme", "text/plain; charset=iso-8859-1"));
}

TEST_F(WebFetchTest, StalledServersTimeOut) {
    // /stall never sends a head, so content_type stays null; /half sends its head but never the
    // body.
    server.on("/stall", {200, {}, "", true});
    server.on("/half", {200, {{"Content-Type", "text/plain"}}, "never sent", false, true});
    // The head of /half reaches the client well within the time-out, however busy the machine.
    access.timeout = std::chrono::seconds(2);
    // A second registry is registered with the shorter time-out; the fixture's registry was
    // registered before it was set.
    CommandRegistry timed;
    register_web_commands(timed, access);
    auto fetch = [&](const std::string& url) { return fetch_through(timed, url); };

    Json stalled = fetch("http://site.test/stall");
    EXPECT_EQ(stalled["success"], false);
    EXPECT_EQ(stalled["url"], "http://site.test/stall");
    // Only the prefix is compared, since the rest is the transport's own error text.
    EXPECT_EQ(stalled["content"].get<std::string>().rfind("Failed to fetch http://site.test/stall: ", 0), 0u) << stalled.dump();
    EXPECT_EQ(stalled["content_type"], nullptr);

    Json half = fetch("http://site.test/half");
    EXPECT_EQ(half["success"], false);
    EXPECT_EQ(half["content"].get<std::string>().rfind("Failed to read response body: ", 0), 0u) << half.dump();
    // The head of /half arrived before the time-out, so its content type is reported even though
    // the body read failed.
    EXPECT_EQ(half["content_type"], "text/plain");
    EXPECT_EQ(half["truncated"], false);
}

TEST_F(WebFetchTest, AddressFailuresNeverReachTheNetwork) {
    // A URL without a scheme fails to parse and is reported with the parser's message.
    EXPECT_EQ(fetch("site.test/page"), expected(false, "site.test/page", "Invalid URL: relative URL without a base", nullptr));
    EXPECT_EQ(fetch("http://localhost/"), expected(false, "http://localhost/", kNotPublic, nullptr));
    // A name the fake resolver does not know gives the resolver's error text.
    EXPECT_EQ(fetch("http://nowhere.test/"),
              expected(false, "http://nowhere.test/", "Could not resolve 'nowhere.test': Name or service not known", nullptr));

    // A name that turns private between the first check and the request is
    // refused by the check that comes right before the request.
    dns.set_sequence("rebind.test", {{"203.0.114.10"}, {"127.0.0.1"}});
    server.on("/", page("text/plain", "must not be read"));
    EXPECT_EQ(fetch("http://rebind.test/"), expected(false, "http://rebind.test/", kNotPublic, nullptr));
    // No request at all reached the server in this test, including the rebinding case.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebFetchTest, AProxyInTheEnvironmentNeverResolvesACheckedName) {
    // A proxy answers for any name it is handed: were a checked name passed to
    // it, it could resolve that name to the machine's own pages.
    test::ScriptedHttpServer proxy([](const test::HttpRequestSeen&, const std::function<bool(const std::string&)>& write) {
        // The proxy answers every request with its own page, so any request it received would show
        // here as that content.
        write(test::ScriptedHttpServer::response(200, "OK", "internal admin page", {{"Content-Type", "text/plain"}}));
    });
    server.on("/admin", page("text/plain", "the public page"));
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    // Routes the proxy's own address to itself so it would be reachable if the tool used it.
    access.connect_to.emplace(proxy_address, proxy_address);
    CommandRegistry routed;
    register_web_commands(routed, access);
    struct Case {
        const char* variable;
        const char* url;
        const char* content;  // nullptr: the fetch fails (no page at that address)
    } cases[] = {
        {"http_proxy", "http://site.test/admin", "the public page"}, {"ALL_PROXY", "http://site.test/admin", "the public page"},
        {"all_proxy", "http://site.test/admin", "the public page"},  {"HTTPS_PROXY", "https://site.test/admin", nullptr},
        {"https_proxy", "https://site.test/admin", nullptr},
    };
    for (const auto& c : cases) {
        // Exactly one proxy variable is set in each case, restored when the case ends.
        test::ScopedEnv proxied(c.variable, "http://" + proxy_address);
        const Json answer = fetch_through(routed, c.url);
        // The http cases get the public page straight from the server, so the proxy was not used;
        // the https cases have no route and fail.
        if (c.content) {
            EXPECT_EQ(answer["content"], c.content) << c.variable;
        } else {
            EXPECT_EQ(answer["success"], false) << c.variable;
        }
        // In every case the proxy received no request, whether the fetch succeeded or not.
        EXPECT_TRUE(proxy.requests().empty()) << c.variable;
    }
}

TEST_F(WebFetchTest, MissingUrlArgumentIsAnArgumentError) {
    auto answer = test::call(app, registry, "tool_web_fetch", Json::object());
    EXPECT_FALSE(answer.ok);
    // A missing required key is rejected by the registry's argument check before the tool runs,
    // with ok false and the registry's message.
    EXPECT_EQ(answer.value, "invalid args `url` for command `tool_web_fetch`: command tool_web_fetch missing required key url");
}

}  // namespace
}  // namespace vt::commands::tools
