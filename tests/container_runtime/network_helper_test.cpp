/*
 * Tests the container web helper: first the text builders for its engine arguments and curl
 * configuration, the escaping of configuration values, and the raw HTTP response parser. Through
 * FakeEngineTest it then checks every error sentence of run_network_helper and the
 * container_web_fetch and container_web_search commands end to end. ContainerWebTest gives
 * site.test and other.test fake DNS addresses and sets FAKE_HELPER_CURL so the helper's curl
 * reaches a local scripted server. A second scripted server answers searches, and each fetch hop
 * shows up as one engine call in the log and one configuration on standard input.
 */
#include <gtest/gtest.h>

#include "commands/tools/web/container_web.h"
#include "container_runtime/container_runtime.h"
#include "container_runtime/fake_engine_fixture.h"
#include "fakes/fake_dns.h"
#include "fakes/scripted_http_server.h"
#include "support/run_awaitable.h"

namespace vt::container_runtime {
namespace {

TEST(NetworkHelperText, HelperArgumentsAreTheSameForEveryEngine) {
    // The vector takes only the container name, so one list serves both engines; "-K -" makes curl
    // read its configuration from standard input.
    const std::vector<std::string> expected = {"run",
                                               "--rm",
                                               "-i",
                                               "--label",
                                               "vaxo-trel.helper=true",
                                               "--label",
                                               "vaxo-trel.helper_for=vaxo-trel-bot-1",
                                               "--network",
                                               "container:vaxo-trel-bot-1",
                                               "--cap-drop",
                                               "ALL",
                                               "--security-opt",
                                               "no-new-privileges",
                                               "--pids-limit",
                                               "64",
                                               "--read-only",
                                               "--tmpfs",
                                               "/tmp:rw,noexec,nosuid,nodev",
                                               "--user",
                                               "65532:65532",
                                               "curlimages/curl:8.12.1",
                                               "-K",
                                               "-"};
    EXPECT_EQ(build_network_helper_args("vaxo-trel-bot-1"), expected);
}

TEST(NetworkHelperText, CurlConfigEscaping) {
    struct Case {
        std::string in, out;
    } cases[] = {{"plain https://a.test/?q=1", "plain https://a.test/?q=1"},
                 {"a\"b", "a\\\"b"},
                 {"a\\b", "a\\\\b"},
                 {"line\nnext", "line\\nnext"},
                 {"\\\"\n", "\\\\\\\"\\n"},
                 {"cr\rstays", "cr\rstays"},
                 {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(escape_curl_config_value(c.in), c.out) << c.in;
}

TEST(NetworkHelperText, SearchAndFetchConfigurations) {
    // The key and the JSON body both go through the value escaping: k\ey appears as k\\ey in the
    // header, and every quote in the body gains a backslash. The size limit given, 262144, becomes
    // max-filesize.
    EXPECT_EQ(build_search_helper_config("https://s.test/", "k\\ey", R"({"num":5,"q":"a \"b\""})", 262144),
              "silent = true\n"
              "show-error = true\n"
              "include = true\n"
              "compressed = true\n"
              "globoff = true\n"
              "noproxy = \"*\"\n"
              "connect-timeout = \"15\"\n"
              "max-time = \"15\"\n"
              "max-filesize = \"262144\"\n"
              "header = \"Accept: application/json\"\n"
              "header = \"Content-Type: application/json\"\n"
              "header = \"Authorization: Bearer k\\\\ey\"\n"
              "request = \"POST\"\n"
              "data = \"{\\\"num\\\":5,\\\"q\\\":\\\"a \\\\\\\"b\\\\\\\"\\\"}\"\n"
              "url = \"https://s.test/\"\n");

    // The fetch limit is 524288 bytes: max-filesize holds it and the inclusive range 0-524287 asks
    // for exactly that many bytes.
    const std::string head =
        "silent = true\nshow-error = true\ninclude = true\ncompressed = true\ngloboff = true\nnoproxy = \"*\"\n"
        "connect-timeout = \"15\"\nmax-time = \"15\"\nmax-filesize = \"524288\"\nrange = \"0-524287\"\n"
        "header = \"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,"
        "application/json;q=0.8,*/*;q=0.2\"\n";
    using boost::asio::ip::make_address;
    // An address-literal host with no addresses gets no resolve line. Otherwise the addresses
    // follow host:port in one resolve line, separated by commas, with IPv6 in brackets.
    struct Case {
        std::string url, host;
        std::uint16_t port;
        std::vector<boost::asio::ip::address> addresses;
        std::string tail;
    } cases[] = {
        {"http://1.2.3.4/x", "1.2.3.4", 80, {}, "url = \"http://1.2.3.4/x\"\n"},
        {"https://a.test/p?x=\"1\"",
         "a.test",
         443,
         {make_address("203.0.113.9")},
         "resolve = \"a.test:443:203.0.113.9\"\nurl = \"https://a.test/p?x=\\\"1\\\"\"\n"},
        {"http://b.test:8080/",
         "b.test",
         8080,
         {make_address("203.0.113.9"), make_address("2001:db8::1")},
         "resolve = \"b.test:8080:203.0.113.9,[2001:db8::1]\"\nurl = \"http://b.test:8080/\"\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_fetch_helper_config(c.url, c.host, c.port, c.addresses), head + c.tail) << c.url;
    }
}

TEST(NetworkHelperText, ParsingRawResponses) {
    struct Case {
        std::string raw;
        std::string error;  // empty when the parse succeeds
        std::uint16_t status;
        std::map<std::string, std::string> headers;
        std::string body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhi\r\n\r\nthere",
         "",
         200,
         {{"content-type", "text/plain"}},
         "hi\r\n\r\nthere"},
        {"HTTP/1.1 200\n\nbody", "", 200, {}, "body"},
        // The carriage-return separator wins even when a double line feed comes first.
        {"HTTP/1.1 200\nA: 1\n\nB: 2\r\n\r\nrest", "", 200, {{"a", "1"}, {"b", "2"}}, "rest"},
        {"HTTP/1.1 +204 No Content\r\n\r\n", "", 204, {}, ""},
        {"HTTP/2  301 \r\nlocation: https://x.test:8443/a:b\r\nJunk line\r\n\r\n", "", 301, {{"location", "https://x.test:8443/a:b"}}, ""},
        {"HTTP/1.1 200 OK\r\nContent-Type:  text/html  \r\ncontent-TYPE:\ttext/plain \r\n\r\n",
         "",
         200,
         {{"content-type", "text/plain"}},
         ""},
        // Only the first head is parsed; an interim response leaves the rest as the body.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX: y\r\n\r\nb", "", 100, {}, "HTTP/1.1 200 OK\r\nX: y\r\n\r\nb"},
        // A folded line continues the field before it; it is no field of its own.
        {"HTTP/1.1 200 OK\r\nX-Note: one\r\n two: three\r\nContent-Type: text/plain\r\n\r\n",
         "",
         200,
         {{"x-note", "one two: three"}, {"content-type", "text/plain"}},
         ""},
        // White space before the colon, or no name at all: no field, so no second content type.
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Type : text/html\r\n: x\r\n\r\n",
         "",
         200,
         {{"content-type", "text/plain"}},
         ""},
        {"HTTP/1.1 200 OK\r\nno blank line", "Web helper returned an invalid HTTP response", 0, {}, ""},
        {"\r\n\r\nbody", "Web helper response was missing a status line", 0, {}, ""},
        {"HTTP/1.1 99999 Big\r\n\r\n", "Invalid HTTP status line: HTTP/1.1 99999 Big", 0, {}, ""},
        {"HTTP/1.1\r\n\r\n", "Invalid HTTP status line: HTTP/1.1", 0, {}, ""},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "Invalid HTTP status line: HTTP/1.1 2x0 OK", 0, {}, ""},
    };
    for (const auto& c : cases) {
        // A case with a non-empty error must fail with exactly that sentence; the rest must give
        // the listed status, lowercased headers and body.
        auto parsed = parse_http_response(c.raw);
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed) << c.raw;
            EXPECT_EQ(parsed.error(), c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << c.raw << ": " << parsed.error();
        EXPECT_EQ(parsed->status, c.status) << c.raw;
        EXPECT_EQ(parsed->headers, c.headers) << c.raw;
        EXPECT_EQ(parsed->body, c.body) << c.raw;
    }
    // The body keeps every byte, invalid UTF-8 included.
    auto binary = parse_http_response(std::string("HTTP/1.1 200 OK\r\n\r\n\xff\x00\x01", 22));
    ASSERT_TRUE(binary);
    // The explicit length 22 (19 bytes of head plus 3 of body) keeps the NUL byte that a C string
    // would end at.
    EXPECT_EQ(binary->body, std::string("\xff\x00\x01", 3));
}

TEST_F(FakeEngineTest, HelperRunsReportEveryFailureSentence) {
    install("docker");
    // Each call runs the helper to completion on the test thread with a one-line default
    // configuration and no timeout.
    auto helper = [&](std::optional<std::uint64_t> timeout = std::nullopt, std::string config = "url = \"x\"\n") {
        return test::run_awaitable(runtime->run_network_helper("bot-1", std::move(config), timeout));
    };
    // Before start_container no container exists for the bot, so the helper fails without running
    // the engine.
    EXPECT_EQ(helper().error(), "No container for bot 'bot-1'");
    ASSERT_TRUE(start().ok);
    // Clearing drops the engine calls made by start, so the log's first line is the first helper
    // run.
    clear_calls();

    // Each case scripts one engine reply: a curl-style failure with exit 6, output with no header
    // end, a bad status line, and a sleep rule that outlasts a 300 ms timeout.
    struct Case {
        std::array<std::string, 4> rule;
        std::optional<std::uint64_t> timeout;
        std::string error;
    } cases[] = {
        {{"run * url=*", "6", "", " \"curl: (6) Could not resolve host: x\" \n"},
         std::nullopt,
         "Web helper failed: curl: (6) Could not resolve host: x"},
        {{"run * url=*", "0", "garbage without a head", ""}, std::nullopt, "Web helper returned an invalid HTTP response"},
        {{"run * url=*", "0", "HTTP/1.1 abc\\r\\n\\r\\n", ""}, std::nullopt, "Invalid HTTP status line: HTTP/1.1 abc"},
        {{"run * url=*", "sleep5", "", ""}, 300, "Web helper timed out after 300ms"},
    };
    for (const auto& c : cases) {
        // set_rules replaces the table, so only this case's rule can match.
        set_rules({c.rule});
        auto result = helper(c.timeout);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    // The first helper run's argument vector, joined by '|', equals the one built in
    // HelperArgumentsAreTheSameForEveryEngine.
    EXPECT_EQ(calls().front(),
              "run|--rm|-i|--label|vaxo-trel.helper=true|--label|vaxo-trel.helper_for=vaxo-trel-bot-1|"
              "--network|container:vaxo-trel-bot-1|--cap-drop|ALL|--security-opt|"
              "no-new-privileges|--pids-limit|64|--read-only|--tmpfs|/tmp:rw,noexec,nosuid,nodev|"
              "--user|65532:65532|curlimages/curl:8.12.1|-K|-");
    // The standard-input log begins with the first configuration written, byte for byte.
    EXPECT_EQ(helper_input().substr(0, 10), "url = \"x\"\n");

    // An engine that exits without reading a configuration larger than a pipe holds.
    set_rules({{"run *", "1", "", "no"}});
    auto unread = helper(std::nullopt, "data = \"" + std::string(300000, 'a') + "\"\n");
    ASSERT_FALSE(unread);
    // Only the prefix is fixed; the rest of the sentence comes from the failed write.
    EXPECT_EQ(unread.error().rfind("Failed to write helper config: ", 0), 0u) << unread.error();

    // With a valid reply the run succeeds and the parsed status, header and body come back.
    set_rules({{"run * url=*", "0", "HTTP/1.1 200 OK\\r\\nX-A: 1\\r\\n\\r\\nok", ""}});
    auto answered = helper();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->header("x-a"), "1");
    EXPECT_EQ(answered->body, "ok");

    // The engine the container was started with is gone.
    fs::remove(bin / "docker");
    auto gone = helper();
    ASSERT_FALSE(gone);
    // The runtime still names the engine it started with, so a missing executable fails the
    // helper's launch rather than switching to another engine.
    EXPECT_EQ(gone.error().rfind("Failed to start web helper container: ", 0), 0u) << gone.error();
}

// The container web tools against loopback servers: the fake engine hands the
// helper's configuration to the real curl, whose connections to the page hosts
// go to the local server whatever address the configuration pins.
class ContainerWebTest : public FakeEngineTest {
protected:
    void SetUp() override {
        // The base setup runs first so the app, registry and fake engine paths exist before the
        // web commands are registered.
        FakeEngineTest::SetUp();
        dns.set("site.test", {"203.0.114.10"});
        dns.set("other.test", {"203.0.114.11"});
        const std::string local = ":127.0.0.1:" + std::to_string(server.port());
        // One entry per page host, each mapping that host on port 80 to the local server's port.
        curl_env.emplace("FAKE_HELPER_CURL", "site.test:80" + local + " other.test:80" + local);
        commands::tools::WebAccess access;
        access.resolver = dns.resolver();
        access.search_endpoint = search.base() + "/search";
        commands::tools::register_container_web_commands(registry, access);
        install("docker");
    }

    // The command itself reports ok even when the fetch fails; the failure is inside the returned
    // value.
    Json fetch(const std::string& url, const std::string& bot = "bot-1") {
        auto answer = call("container_web_fetch", {{"botId", bot}, {"url", url}});
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value;
    }
    // The shape of every failed fetch: format "text", never truncated, and a null content type
    // unless one was received.
    static Json failure(const std::string& url, const std::string& content, Json content_type = nullptr) {
        return Json({{"success", false},
                     {"url", url},
                     {"content", content},
                     {"content_type", content_type},
                     {"format", "text"},
                     {"truncated", false}});
    }

    // Unsets the proxy variables for the fixture's lifetime, so no proxy setting reaches the
    // helper's curl.
    test::ScopedEnv no_proxy_[6] = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                    {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"HTTP_PROXY", std::nullopt}};
    std::optional<test::ScopedEnv> curl_env;
    test::ScriptedHttpServer server;
    test::FakeDns dns;
    std::string search_answer = R"({"data":[{"title":"T","url":"https://r.test/","description":"D"}]})";
    int search_status = 200;
    // The reply reads search_status and search_answer at each request, so a test can change them
    // between searches.
    test::ScriptedHttpServer search{[this](const test::HttpRequestSeen&, const auto& write) {
        write(test::ScriptedHttpServer::response(search_status, "X", search_answer, {{"Content-Type", "application/json"}}));
    }};
};

TEST_F(ContainerWebTest, FetchFollowsRedirectsThroughTheHelper) {
    // Without a started container the fetch fails with the runtime's sentence, under the requested
    // URL.
    EXPECT_EQ(fetch("http://site.test/a0"), failure("http://site.test/a0", "No container for bot 'bot-1'"));
    ASSERT_TRUE(start().ok);
    clear_calls();
    // The chain exercises every Location form: absolute path, other host, relative name resolved
    // against /a2, scheme-relative, and a path whose braces get percent-encoded while its brackets
    // stay.
    auto moved = [](std::string to) { return test::ScriptedReply{302, {{"Location", std::move(to)}}, "moved"}; };
    server.on("/a0", moved("/a1"));
    server.on("/a1", moved("http://other.test/a2"));
    server.on("/a2", moved("a3"));
    server.on("/a3", moved("//site.test/a4?x=1"));
    server.on("/a4?x=1", moved("/dir/a[1]{2}"));
    server.on("/dir/a[1]%7B2%7D", {200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>done</p>"});
    EXPECT_EQ(fetch("http://site.test/a0"), Json({{"success", true},
                                                  {"url", "http://site.test/dir/a[1]%7B2%7D"},
                                                  {"content", "<p>done</p>"},
                                                  {"content_type", "text/html; charset=utf-8"},
                                                  {"format", "html"},
                                                  {"truncated", false}}));
    // Five redirects plus the final page make six requests, each one its own engine call.
    EXPECT_EQ(server.requests().size(), 6u);
    // Each hop is one helper run, pinned to the address the host vetted.
    std::string input = helper_input();
    EXPECT_NE(input.find("resolve = \"other.test:80:203.0.114.11\"\nurl = \"http://other.test/a2\"\n"), std::string::npos);
    EXPECT_EQ(calls().size(), 6u);
    // The fetch configuration's range reaches the server as this Range header.
    EXPECT_EQ(server.requests().back().headers["range"], "bytes=0-524287");

    server.on("/b0", moved("/b1"));
    // Here the chain runs b0 to b6, six redirects in a row, one more than the successful chain
    // above, and the fetch is refused.
    for (int i = 1; i <= 5; ++i) server.on("/b" + std::to_string(i), moved("/b" + std::to_string(i + 1)));
    EXPECT_EQ(fetch("http://site.test/b0"), failure("http://site.test/b0", "Too many redirects while fetching the page"));
}

TEST_F(ContainerWebTest, FetchOutcomes) {
    ASSERT_TRUE(start().ok);
    server.on("/local", {301, {{"Location", "http://127.0.0.1/admin"}}, ""});
    server.on("/nowhere", {302, {}, ""});
    server.on("/bad", {302, {{"Location", "http://[::1/"}}, ""});
    server.on("/gone", {404, {{"Content-Type", "text/plain"}}, "no"});
    server.on("/image", {200, {{"Content-Type", "image/png"}}, "png"});
    server.on("/bare", {200, {}, "x"});
    server.on("/exact", {200, {{"Content-Type", "text/plain"}}, test::filler(524288)});
    server.on("/big", {200, {{"Content-Type", "text/plain"}}, test::filler(524289)});
    struct Case {
        std::string url;
        Json expected;
    } cases[] = {
        {"http://127.0.0.1/", failure("http://127.0.0.1/", "Only public web addresses are allowed.")},
        {"http://site.test/local", failure("http://127.0.0.1/admin", "Only public web addresses are allowed.")},
        {"http://site.test/nowhere",
         failure("http://site.test/nowhere", "Redirect from http://site.test/nowhere did not include a location")},
        {"http://site.test/bad", failure("http://site.test/bad", "Invalid redirect from http://site.test/bad: invalid IPv6 address")},
        {"http://site.test/gone", failure("http://site.test/gone", "HTTP 404 fetching http://site.test/gone", "text/plain")},
        {"http://site.test/image", failure("http://site.test/image", "Unsupported content type: image/png", "image/png")},
        {"http://site.test/bare", failure("http://site.test/bare", "Unsupported content type: unknown")},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch(c.url), c.expected) << c.url;

    // Unlike the host fetch, a body of exactly the limit counts as cut.
    auto exact = fetch("http://site.test/exact");
    EXPECT_TRUE(exact["success"].get<bool>());
    EXPECT_TRUE(exact["truncated"].get<bool>());
    // The body equals the 524288-byte limit that max-filesize and the range both use.
    EXPECT_EQ(exact["content"].get<std::string>().size(), 524288u);
    // Above the limit curl refuses the body; the helper's own error comes back.
    auto big = fetch("http://site.test/big");
    EXPECT_FALSE(big["success"].get<bool>());
    // The failure keeps the requested URL.
    EXPECT_EQ(big["url"], "http://site.test/big");
    EXPECT_EQ(big["content"].get<std::string>().rfind("Web helper failed: curl: (63)", 0), 0u) << big["content"];
}

TEST_F(ContainerWebTest, SearchGoesThroughTheHelperWithTheKeyIntact) {
    auto searched = [&](Json args) {
        args["botId"] = "bot-1";
        args["query"] = "say \"hi\"";
        return call("container_web_search", args);
    };
    // A key of only blanks counts as none, before any container is looked up.
    auto blank = searched({{"jinaApiKey", "   "}});
    EXPECT_EQ(blank.value, Json({{"success", false}, {"output", "Web search is not set up yet. Add a Jina key in Settings."}}));
    EXPECT_EQ(searched({{"jinaApiKey", "k"}}).value, Json({{"success", false}, {"output", "No container for bot 'bot-1'"}}));
    ASSERT_TRUE(start().ok);
    clear_calls();

    // The key's outer spaces and newline are trimmed while its backslash and quote arrive intact;
    // numResults 30 is sent as num 10, and the query's quotes stay JSON-escaped.
    auto found = searched({{"jinaApiKey", " k\\e\"y\n "}, {"numResults", 30}});
    ASSERT_TRUE(found.ok) << found.value;
    EXPECT_TRUE(found.value["success"].get<bool>());
    EXPECT_NE(found.value["output"].get<std::string>().find("https://r.test/"), std::string::npos);
    auto seen = search.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/search");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer k\\e\"y");
    EXPECT_EQ(seen[0].body, R"({"num":10,"q":"say \"hi\""})");

    // An error status reports its code and body, and the byte that is not valid UTF-8 comes back
    // replaced.
    search_status = 401;
    search_answer = "bad key \xff";
    auto refused = searched({{"jinaApiKey", "k"}});
    EXPECT_EQ(refused.value, Json({{"success", false}, {"output", "Search error: HTTP 401 \xE2\x80\x94 bad key \xEF\xBF\xBD"}}));

    search_status = 200;
    search_answer = "not json";
    // A body that is not JSON fails the command itself, with the parse error as its string value.
    auto broken = searched({{"jinaApiKey", "k"}});
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.value.get<std::string>().rfind("Search response parse failed: ", 0), 0u);
}

}  // namespace
}  // namespace vt::container_runtime
