/*
 * Tests the tool_web_search command against a scripted loopback server standing in for the search
 * API, reached through WebAccess::search_endpoint. The tests check the request (a POST with a JSON
 * body of num and q and a trimmed bearer key), the clamping of numResults, how result items are
 * numbered and formatted, answers with no usable items, service errors and their charset, a blank
 * key, an unreachable service, and the 50000-byte output cut. A failure reported by the service,
 * or a blank key, gives ok true with success false; a transport or parse failure gives ok false.
 */
#include "commands/tools/web/web_search.h"

#include <gtest/gtest.h>

#include "commands/tools/web/web_commands.h"
#include "fakes/scripted_http_server.h"
#include "core/command_registry.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace vt::commands::tools {
namespace {

// The UTF-8 bytes of an em dash, the separator between the status and the service's text in error
// output.
constexpr const char* kEmDash = "\xE2\x80\x94";

// The search API stands on loopback; its address is the only thing changed.
class WebSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        WebAccess access;
        // The endpoint path is /, so every request targets / and answer_with scripts that one
        // path.
        access.search_endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
        access.timeout = std::chrono::seconds(30);  // a bound against a hang, which no answer here comes near
        register_web_commands(registry, access);
        app.start_runtime(2);
    }

    test::Answer search(Json args) { return test::call(app, registry, "tool_web_search", std::move(args)); }

    // Each call replaces the reply for /, so a test can script the next answer between searches.
    void answer_with(test::ScriptedReply reply) { server.on("/", std::move(reply)); }

    test::TempHome home;
    test::ScopedEnv no_proxy_[6] = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                    {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"HTTP_PROXY", std::nullopt}};
    test::ScriptedHttpServer server;
    App app;
    CommandRegistry registry;
};

TEST_F(WebSearchTest, SendsTheQueryAndNumbersTheResults) {
    // The second item has an empty title and content but no description; the third has a
    // non-string url and a null description; the fourth is not an object.
    answer_with({200,
                 {{"Content-Type", "application/json"}},
                 R"({"data":[{"title":"One","url":"https://one.example/","description":"first"},
                            {"title":"","url":"https://two.example/","content":"from content"},
                            {"url":7,"description":null},
                            "not an object"]})"});
    // The key is trimmed of the leading space, the no-break space and the newline, as the
    // authorization header shows.
    auto answer = search({{"query", "say \"hi\""}, {"jinaApiKey", " \u00A0secret-key\n"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    Json want;
    want["success"] = true;
    // An empty title stays empty between the stars, Untitled appears only when no title is given,
    // content stands in for a missing description, and items are separated by a blank line with
    // none after the last.
    want["output"] =
        "1. **One**\n   https://one.example/\n   first\n\n"
        "2. ****\n   https://two.example/\n   from content\n\n"
        "3. **Untitled**\n   \n   \n\n"
        "4. **Untitled**\n   \n   ";
    EXPECT_EQ(answer.value, want);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer secret-key");
    EXPECT_EQ(requests[0].headers["accept"], "application/json");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    EXPECT_EQ(requests[0].headers["user-agent"], kWebUserAgent);
    // num defaults to 5, keys are written in sorted order, and the quotes in the query are
    // escaped.
    EXPECT_EQ(requests[0].body, R"({"num":5,"q":"say \"hi\""})");
}

TEST_F(WebSearchTest, NumberOfResultsIsClamped) {
    answer_with({200, {}, R"({"data":[]})"});
    // numResults is clamped to 1..10: absent gives 5, 0 gives 1, 11 gives 10, and 7 is kept.
    const std::pair<Json, const char*> cases[] = {
        {nullptr, R"({"num":5,"q":"q"})"},
        {0, R"({"num":1,"q":"q"})"},
        {11, R"({"num":10,"q":"q"})"},
        {7, R"({"num":7,"q":"q"})"},
    };
    for (const auto& [num, body] : cases) {
        Json args = {{"query", "q"}, {"jinaApiKey", "k"}};
        if (!num.is_null()) args["numResults"] = num;
        auto answer = search(args);
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(server.requests().back().body, body);
    }
}

TEST_F(WebSearchTest, AnswersWithoutItems) {
    // A data key, even null, hides results; a root that is not an object, or has neither key,
    // yields no items; results are used only when data is absent.
    const std::pair<const char*, bool> cases[] = {
        {R"({"data":[]})", true},
        {R"({"data":null,"results":[{"title":"ignored"}]})", true},
        {R"({"other":1})", true},
        {R"([1,2])", true},
        {R"({"results":[{"title":"Only results","url":"u","description":"d"}]})", false},
    };
    for (const auto& [body, empty] : cases) {
        answer_with({200, {}, body});
        auto answer = search({{"query", "rare words"}, {"jinaApiKey", "k"}});
        ASSERT_TRUE(answer.ok) << body;
        EXPECT_EQ(answer.value["success"], true);
        EXPECT_EQ(answer.value["output"], empty ? "No results found for: rare words" : "1. **Only results**\n   u\n   d") << body;
    }
}

TEST_F(WebSearchTest, FailuresOfTheService) {
    // An HTTP error from the service is still an ok answer, with success false and the body after
    // the status.
    answer_with({401, {{"Content-Type", "text/plain"}}, "invalid key"});
    auto unauthorized = search({{"query", "q"}, {"jinaApiKey", "k"}});
    ASSERT_TRUE(unauthorized.ok);
    EXPECT_EQ(unauthorized.value["success"], false);
    EXPECT_EQ(unauthorized.value["output"], std::string("Search error: HTTP 401 ") + kEmDash + " invalid key");

    // The error text is read in the character set the service names.
    answer_with({500, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "d\xE9j\xE0 vu"});
    auto latin = search({{"query", "q"}, {"jinaApiKey", "k"}});
    EXPECT_EQ(latin.value["output"], std::string("Search error: HTTP 500 ") + kEmDash + " d\xC3\xA9j\xC3\xA0 vu");

    // A 200 whose body is not JSON makes the whole call fail with ok false.
    answer_with({200, {{"Content-Type", "application/json"}}, "<html>not json</html>"});
    auto garbled = search({{"query", "q"}, {"jinaApiKey", "k"}});
    EXPECT_FALSE(garbled.ok);
    EXPECT_EQ(garbled.value.get<std::string>().rfind("Search response parse failed: ", 0), 0u) << garbled.value;
}

TEST_F(WebSearchTest, KeyOfOnlySpacesSendsNothing) {
    // A key of only whitespace counts as none: the setup message is returned and the server
    // receives no request.
    auto answer = search({{"query", "q"}, {"jinaApiKey", "  \t "}});
    ASSERT_TRUE(answer.ok);
    Json want;
    want["success"] = false;
    want["output"] = "Web search is not set up yet. Add a Jina key in Settings.";
    EXPECT_EQ(answer.value, want);
    EXPECT_TRUE(server.requests().empty());
}

TEST(WebSearchTransportTest, UnreachableServiceRejects) {
    test::TempHome home;
    std::uint16_t closed_port;
    {
        // The server is destroyed at the end of this block, so the search connects to a port it no
        // longer listens on.
        test::ScriptedHttpServer gone;
        closed_port = gone.port();
    }
    App app;
    CommandRegistry registry;
    WebAccess access;
    access.search_endpoint = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    register_web_commands(registry, access);
    app.start_runtime(1);
    auto answer = test::call(app, registry, "tool_web_search", {{"query", "q"}, {"jinaApiKey", "k"}});
    EXPECT_FALSE(answer.ok);
    // A connection failure gives ok false with the transport's reason after the prefix.
    EXPECT_EQ(answer.value.get<std::string>().rfind("Search request failed: ", 0), 0u) << answer.value;
}

TEST(WebOutputTest, LongOutputIsCutOnAWholeCharacter) {
    const std::string marker = "\n\n[output truncated]";
    // Exactly 50000 bytes pass unchanged; one byte more is cut to 50000 and the marker is
    // appended.
    EXPECT_EQ(truncate_web_output(std::string(50000, 'a')), std::string(50000, 'a'));
    EXPECT_EQ(truncate_web_output(std::string(50001, 'a')), std::string(50000, 'a') + marker);
    // Byte 50000 falls inside a two-byte character: the cut moves before it.
    std::string text = std::string(49999, 'a') + "\xC3\xA9" + "tail";
    // The a's fill bytes 0 to 49998 and é takes 49999 and 50000, so the cut moves back to 49999
    // bytes rather than split it.
    EXPECT_EQ(truncate_web_output(text), std::string(49999, 'a') + marker);

    Json items = Json::array();
    // 600 items of more than 100 bytes each exceed 50000 bytes, so the formatted search output is
    // cut with the same marker and stays valid UTF-8.
    for (int i = 0; i < 600; ++i) items.push_back({{"title", "T"}, {"url", "u"}, {"description", std::string(100, 'x')}});
    auto formatted = format_web_search_results("q", Json{{"data", items}});
    EXPECT_TRUE(formatted.success);
    EXPECT_EQ(formatted.output.size(), 50000 + marker.size());
    EXPECT_EQ(formatted.output.substr(50000), marker);
    EXPECT_TRUE(utf8::is_valid(formatted.output));
}

}  // namespace
}  // namespace vt::commands::tools
