/*
 * Drives the bot tool server's JSON-RPC line handler and its tool helpers directly, without a
 * socket. The fixture's handle runs one line through the handler on the app's executor and waits
 * for its reply, so each case sees the bots and sender groups the fixture set up. The other tests
 * check the argument readers, text escaping, group id and chat id shaping, and the tool catalogue
 * against the page's platform table.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/app_version.h"
#include "mcp_server/json_rpc.h"
#include "mcp_server/tools.h"
#include "mcp_fixture.h"

namespace vt::mcp_server {
namespace {

class ProtocolTest : public ::testing::Test, public test::McpServerFixture {};

// The reply's tail after its id, shared by every initialize case; the app version is spliced in at
// compile time, and the result carries the server's own protocol version, not the one the client
// asked for.
const char* kInitResult =
    R"("result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"VaxoTrel","version":")" VT_APP_VERSION
    R"("}}})";

// Both errors carry id null because the line gave no request to take an id from; they differ only
// in code and message.
const std::string kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
const std::string kInvalidRequest = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";

TEST_F(ProtocolTest, RequestLinesAndReplies) {
    // The outer object plus 126 arrays nest 127 levels and are served; 127 arrays make 128 levels,
    // and the same line becomes a parse error, which pins the parser's depth bound.
    std::string deep_params = std::string(126, '[') + std::string(126, ']');
    std::string deeper_params = std::string(127, '[') + std::string(127, ']');
    struct Case {
        std::string line;
        std::optional<std::string> reply;  // without the line feed; nothing: no reply
    };
    // Replies lead with jsonrpc and then id, whatever order the request used, and echo the id as
    // given, even an object. A jsonrpc member of any string passes, while a number is refused. A
    // three-string array is read as jsonrpc, id and method in turn, yet an array holding a request
    // object is refused. Repeated unknown keys are tolerated, but a repeated id or method makes
    // the request invalid. A failing tool still answers with a result marked isError, not a
    // JSON-RPC error, and a missing or non-string tool name reads as empty.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})",
         std::string(R"({"jsonrpc":"2.0","id":1,)") + kInitResult},
        // Without an id a request is a notification: nothing comes back.
        {R"({"jsonrpc":"2.0","method":"initialize"})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_bots"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":null,"method":"initialize"})", std::string(R"({"jsonrpc":"2.0","id":null,)") + kInitResult},
        {R"({"id":{"b":1,"a":[2]},"method":"initialize","jsonrpc":"x"})",
         std::string(R"({"jsonrpc":"2.0","id":{"b":1,"a":[2]},)") + kInitResult},
        {R"(["2.0","s","initialize"])", std::string(R"({"jsonrpc":"2.0","id":"s",)") + kInitResult},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","other":1,"other":2})", std::string(R"({"jsonrpc":"2.0","id":1,)") + kInitResult},
        {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":4,"method":"notifications"})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: notifications"}})"},
        {R"({"jsonrpc":"2.0","id":5,"method":""})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: "}})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"Initialize"})",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found: Initialize"}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})",
         R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"Unknown tool: ","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":5}})",
         R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"Unknown tool: ","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"List_bots"}})",
         R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"Unknown tool: List_bots","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"list_bots"}})",
         R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"text":"[]","type":"text"}]}})"},
        // Lines that are no request get the errors of JSON-RPC, with id null.
        {R"({"id":1,"method":"initialize"})", kInvalidRequest},
        {R"({"jsonrpc":2,"id":1,"method":"initialize"})", kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","method":"initialize"})", kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"initialize"})", kInvalidRequest},
        {R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", kInvalidRequest},
        {R"(42)", kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"} x)", kParseError},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize")", kParseError},
        {"not json", kParseError},
        {"\xEF\xBB\xBF"
         R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
         kParseError},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deep_params + "}", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deeper_params + "}", kParseError},
        // Clients ping to keep a connection alive.
        {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
        // Half of a surrogate pair reads as U+FFFD.
        {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"enqueue_prompt","arguments":{"bot_id":"x\ud800","prompt":"hi"}}})",
         "{\"jsonrpc\":\"2.0\",\"id\":11,\"result\":{\"content\":[{\"text\":\"Bot x\xEF\xBF\xBD not "
         "found\",\"type\":\"text\"}],\"isError\":true}}"},
    };
    // Cases run in order on one fixture; every reply the handler gives ends in a line feed, which
    // the expected text leaves out.
    for (const auto& c : cases) {
        auto reply = handle(c.line);
        if (!c.reply) {
            // A notification must produce no reply at all, not an empty one; value_or only prints
            // what came back when something did.
            EXPECT_FALSE(reply) << c.line << " -> " << reply.value_or("");
        } else {
            ASSERT_TRUE(reply) << c.line;
            EXPECT_EQ(*reply, *c.reply + "\n") << c.line;
        }
    }
}

TEST(ToolHelpers, ArgumentReadersAndResults) {
    Json args = Json::parse(R"({"n":5,"s":"  x  ","list":["  a ", "", "   ", 7, "a", "b"],"one":"a"})");
    // get_str yields the string as it stands, spaces kept, and an empty string for a number, a
    // missing key or a non-object.
    EXPECT_EQ(get_str(args, "n"), "");
    EXPECT_EQ(get_str(args, "s"), "  x  ");
    EXPECT_EQ(get_str(args, "missing"), "");
    EXPECT_EQ(get_str(Json::array(), "s"), "");
    // Elements are trimmed, blank ones and non-strings dropped, and repeats kept; a value that is
    // not an array gives an empty list.
    EXPECT_EQ(get_string_array(args, "list"), (std::vector<std::string>{"a", "a", "b"}));
    EXPECT_TRUE(get_string_array(args, "one").empty());
    // Tool results put their text in a one-element content list, with isError present only on
    // errors.
    EXPECT_EQ(ok_text("hi").dump(), R"({"content":[{"text":"hi","type":"text"}]})");
    EXPECT_EQ(err_text("no").dump(), R"({"content":[{"text":"no","type":"text"}],"isError":true})");
    // Invalid UTF-8 on the way out is replaced, never thrown on.
    EXPECT_EQ(to_compact_text(Json("a\xFF"
                                   "b\n")),
              "\"a\xEF\xBF\xBD"
              "b\\n\"");
    EXPECT_EQ(to_compact_text(Json("\x01\x1f\"\\\xC3\xA9")), "\"\\u0001\\u001f\\\"\\\\\xC3\xA9\"");
}

TEST(ToolHelpers, GroupIdFragmentsAndIdentities) {
    // Fragments are lowercased, each run of other characters becomes one dash, dashes at the ends
    // are trimmed, and an empty result becomes group; in the accented case the non-ASCII bytes and
    // the space fold into a single dash.
    const std::pair<const char*, const char*> fragments[] = {
        {"Hello World!!", "hello-world"}, {"tg:-100123", "tg-100123"}, {"---", "group"}, {"", "group"}, {"-100123", "100123"},
        {"caf\xC3\xA9 bar", "caf-bar"},
    };
    for (const auto& [input, expected] : fragments) EXPECT_EQ(normalize_group_id_fragment(input), expected) << input;
    // The platform is trimmed and lowercased, channel and senders trimmed, blank senders dropped
    // and repeats merged, giving one platform:channel:sender identity.
    EXPECT_EQ(scope_sender_identities(" Telegram ", " telegram-default ", {" 42 ", "42", ""}),
              (std::vector<std::string>{"telegram:telegram-default:42"}));
    // A blank channel yields no identities at all, whatever senders are given.
    EXPECT_TRUE(scope_sender_identities("telegram", "  ", {"42"}).empty());
    // Each platform has its own prefix, and an id that already carries it is left alone.
    EXPECT_EQ(prefixed_chat_id("telegram", "123"), "tg:123");
    EXPECT_EQ(prefixed_chat_id("telegram", "tg:123"), "tg:123");
    EXPECT_EQ(prefixed_chat_id("discord", "9"), "discord:9");
    EXPECT_EQ(prefixed_chat_id("whatsapp", "1@s.whatsapp.net"), "wa:1@s.whatsapp.net");
    // Platform names match case-sensitively: Telegram gets no prefix.
    EXPECT_EQ(prefixed_chat_id("Telegram", "123"), "123");
}

// Checks the catalogue that tools/list serves: names in a fixed order, and schemas whose dumps
// list keys alphabetically.
TEST(ToolCatalogue, ShapeAndOrder) {
    Json tools = get_tools()["tools"];
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool["name"]);
    EXPECT_EQ(names,
              (std::vector<std::string>{"list_bots", "create_bot", "stop_bot", "enqueue_prompt", "connect_discord", "connect_telegram",
                                        "connect_whatsapp", "disconnect_channel", "get_channel_status", "set_sender_groups",
                                        "get_sender_groups", "setup_discord_channel", "setup_telegram_channel", "setup_whatsapp_channel"}));
    EXPECT_EQ(
        tools[0].dump(),
        R"({"description":"List all active bots with their status, workspace, and channel bindings","inputSchema":{"properties":{},"type":"object"},"name":"list_bots"})");
    EXPECT_EQ(tools[2]["inputSchema"].dump(), R"({"properties":{"bot_id":{"type":"string"}},"required":["bot_id"],"type":"object"})");
    // create_bot needs no argument but still lists an empty required array, whereas
    // get_channel_status at index 8 leaves the key out.
    EXPECT_EQ(tools[1]["inputSchema"]["required"], Json::array());
    std::vector<std::string> create_props;
    // Property names are read in iteration order, which here is alphabetical.
    for (auto it = tools[1]["inputSchema"]["properties"].begin(); it != tools[1]["inputSchema"]["properties"].end(); ++it) {
        create_props.push_back(it.key());
    }
    EXPECT_EQ(create_props, (std::vector<std::string>{"channel_chat_id", "channel_id", "channel_platform", "container_network_enabled",
                                                      "runtime_id", "sender_group_ids", "shell_access_enabled", "trigger_word",
                                                      "web_access_enabled", "workspace_path"}));
    EXPECT_EQ(tools[1]["inputSchema"]["properties"]["channel_platform"].dump(),
              R"({"description":"Channel to bind this bot to","enum":["discord","telegram","whatsapp"],"type":"string"})");
    EXPECT_FALSE(tools[8]["inputSchema"].contains("required"));
    // The serialised catalogue must keep the descriptions' multibyte punctuation as raw UTF-8
    // rather than escaping it.
    std::string wire = to_compact_text(get_tools());
    EXPECT_NE(wire.find("Optional \xE2\x80\x94 omit to get all"), std::string::npos);
    EXPECT_NE(wire.find("right-click channel \xE2\x86\x92 Copy Channel ID"), std::string::npos);
    // A sender group needs only its id; the name and the identity list are optional.
    EXPECT_EQ(
        tools[9]["inputSchema"]["properties"]["groups"]["items"].dump(),
        R"({"properties":{"id":{"description":"Stable internal group ID","type":"string"},"name":{"description":"Optional display name","type":"string"},"sender_identities":{"description":"Exact sender identities in the format platform:channel_id:sender_id","items":{"type":"string"},"type":"array"}},"required":["id"],"type":"object"})");
}

// Every platform of the table the page's tests read too has its tools, its place in a binding and its chat-id prefix.
TEST(ToolCatalogue, OnePairOfToolsPerSharedPlatform) {
    // The table is read from the page's source tree, so a platform added there without its two
    // tools, its enum entry or its prefix fails here.
    std::ifstream file(std::string(VT_SOURCE_DIR) + "/ui/src/test/names/platforms.json");
    ASSERT_TRUE(file);
    const Json table = Json::parse(file);
    const Json tools = get_tools()["tools"];
    std::set<std::string> names;
    for (const auto& tool : tools) names.insert(tool["name"].get<std::string>());
    Json platform_names = Json::array();
    for (const auto& row : table) {
        const std::string name = row["name"];
        platform_names.push_back(name);
        EXPECT_TRUE(names.contains("connect_" + name)) << name;
        EXPECT_TRUE(names.contains("setup_" + name + "_channel")) << name;
        const std::string prefix = row["chatIdPrefix"];
        // prefixed_chat_id must add the table's prefix once and leave an already prefixed id
        // unchanged.
        EXPECT_EQ(prefixed_chat_id(name, "42"), prefix + "42");
        EXPECT_EQ(prefixed_chat_id(name, prefix + "42"), prefix + "42");
    }
    // Eight tools belong to no platform, and each platform adds a connect_ and a setup_ tool, so
    // three platforms give the fourteen names listed above.
    EXPECT_EQ(names.size(), 8 + 2 * table.size());
    // The create_bot enum must list the table's platforms in the table's order.
    EXPECT_EQ(tools[1]["inputSchema"]["properties"]["channel_platform"]["enum"], platform_names);
}

}  // namespace
}  // namespace vt::mcp_server
