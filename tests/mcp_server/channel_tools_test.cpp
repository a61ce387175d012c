/*
 * Drives the MCP server's channel tools against fake Telegram and Discord servers: connecting,
 * listing and disconnecting channels, creating bots bound to chats, the multistep setup tools, and
 * cancelled calls. SetUp points the channel bridge at the fakes' addresses and hands it to app,
 * and TearDown disconnects every channel still listed so none outlives a test. Most tests call
 * tools through call_tool and compare the reply text exactly; others speak raw JSON-RPC lines over
 * the fixture's port. Effects are checked through the bots registry, the senders policy store, the
 * fakes' call records and the events log of what the server emitted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/asio/use_future.hpp>

#include "channels/bridge/channel_bridge.h"
#include "channels/support/channel_test_env.h"
#include "fakes/fake_discord.h"
#include "fakes/fake_telegram.h"
#include "mcp_fixture.h"

namespace vt::mcp_server {
namespace {

namespace fs = std::filesystem;

// The fake Telegram is built with this token, and every successful connect below passes it.
const std::string kToken = "4242:test-token";

class ChannelToolsTest : public ::testing::Test, public test::McpServerFixture {
protected:
    // Each test gets a fresh bridge aimed at that test's fakes; Telegram's pause after an error is
    // shortened to 100 ms.
    void SetUp() override {
        channels::ChannelSettings settings;
        settings.telegram_api_base = telegram.base();
        settings.telegram_error_pause = std::chrono::milliseconds(100);
        settings.discord_api_base = discord.api_base();
        settings.discord_gateway_url = discord.gateway_url();
        bridge = channels::bridge::ChannelBridge::create(app, bots, senders, settings);
        app.manage(bridge);
    }
    // Runs each coroutine on app's executor and blocks on its future, so every channel is
    // disconnected before the fakes are destroyed; a disconnect's own result is ignored.
    void TearDown() override {
        auto statuses = boost::asio::co_spawn(app.executor(), bridge->list_channels(), boost::asio::use_future).get();
        for (const auto& status : statuses) {
            (void)boost::asio::co_spawn(app.executor(), bridge->disconnect_channel(status.id), boost::asio::use_future).get();
        }
    }
    // Calls a tool in-process and returns only the text of its reply.
    std::string text(const std::string& tool, Json arguments) { return text_of(call_tool(tool, std::move(arguments))); }

    test::FakeTelegram telegram{kToken};
    // The fake Discord accepts the token it is built with; a connect with any other token fails,
    // as the wrong-token case below shows.
    test::FakeDiscord discord{"DC-SECRET"};
    std::shared_ptr<channels::bridge::ChannelBridge> bridge;
};

TEST_F(ChannelToolsTest, ConnectListAndDisconnect) {
    EXPECT_EQ(text("get_channel_status", Json::object()), "[]");
    // An empty string, a number and null are all refused with the same text, and the reply is
    // flagged as an error.
    for (const Json& token : {Json(""), Json(5), Json(nullptr)}) {
        Json r = call_tool("connect_telegram", {{"token", token}});
        EXPECT_EQ(text_of(r), "token is required");
        EXPECT_TRUE(is_error(r));
    }

    std::string connected = text("connect_telegram", {{"token", kToken}});
    ASSERT_EQ(connected.rfind("Telegram connected as @", 0), 0u) << connected;
    // The bot name is whatever follows the fixed prefix, so later expectations build on it instead
    // of a literal name.
    std::string bot_name = connected.substr(std::string("Telegram connected as @").size());

    Json listed = Json::parse(text("get_channel_status", Json::object()));
    ASSERT_EQ(listed.size(), 1u);
    // The listed status is dumped with its keys in alphabetical order, and a connect without an id
    // gets the id telegram-default and the name Telegram.
    EXPECT_EQ(listed[0].dump(),
              R"({"bot_name":")" + bot_name + R"(","connected":true,"id":"telegram-default","name":"Telegram","platform":"telegram"})");
    EXPECT_EQ(text("get_channel_status", {{"id", "telegram-default"}}), "Telegram (telegram): connected (" + bot_name + ")");
    EXPECT_EQ(text("get_channel_status", {{"id", "nope"}}), "Failed to get status: No channel with id: nope");

    EXPECT_EQ(text("disconnect_channel", Json::object()), "id is required");
    EXPECT_EQ(text("disconnect_channel", {{"id", "telegram-default"}}), "Channel telegram-default disconnected");
    // A second disconnect of the same id fails, since the first removed the channel.
    EXPECT_EQ(text("disconnect_channel", {{"id", "telegram-default"}}), "Failed to disconnect: No channel with id: telegram-default");
}

// A request the client cancels gets no answer, the connection serves the next
// at once, the channel it was connecting is not connected, and a connect that
// is not cancelled goes through.
TEST_F(ChannelToolsTest, ACancelledConnectAnswersNothingAndConnectsNothing) {
    // The fake holds its getMe answer, so the connect stays in flight until the test releases it.
    telegram.hold_get_me();
    test::LineClient client(port);
    EXPECT_EQ(client.request(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}})["id"], 1);
    client.send(Json{{"jsonrpc", "2.0"},
                     {"id", 5},
                     {"method", "tools/call"},
                     {"params", {{"name", "connect_telegram"}, {"arguments", {{"token", kToken}}}}}}
                    .dump() +
                "\n");
    // Waiting until getMe reached the fake makes the cancel stop a check already under way, not
    // one not yet begun.
    ASSERT_TRUE(telegram.wait_for_calls("getMe", 1));
    client.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"changed my mind"}})"
                "\n");
    // The next line read answers the ping with id 6: request 5, once cancelled, sends no reply.
    Json pinged = client.request(Json{{"jsonrpc", "2.0"}, {"id", 6}, {"method", "ping"}});
    EXPECT_EQ(pinged["id"], 6);
    EXPECT_EQ(pinged["result"], Json::object());
    // The check was stopped: the held answer, once given, connects nothing.
    telegram.release_held_get_me();
    // Releasing the held answer after the cancel leaves no channel connected.
    EXPECT_EQ(text("get_channel_status", Json::object()), "[]");
    Json again = client.request(Json{{"jsonrpc", "2.0"},
                                     {"id", 7},
                                     {"method", "tools/call"},
                                     {"params", {{"name", "connect_telegram"}, {"arguments", {{"token", kToken}}}}}});
    EXPECT_EQ(again["id"], 7);
    EXPECT_EQ(text_of(again["result"]).rfind("Telegram connected as @", 0), 0u) << again.dump();
    // Two getMe calls: the held one and the one for the connect that went through; only that
    // second connect emitted a channel-status event.
    EXPECT_EQ(telegram.calls("getMe").size(), 2u);
    auto statuses = events.of("trel:channel-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses.front()["connected"], true);
}

// The official SDK's client cancels a call under way: the connection goes on, and nothing is connected.
TEST_F(ChannelToolsTest, TheSdkClientCancelsAConnect) {
    telegram.hold_get_me();
    // run_sdk_protocol runs the "cancel" scenario against the port; the call's error must carry
    // the cancel reason, ping and "again" must be empty objects, and the errors list must be
    // empty.
    Json out = test::run_sdk_protocol(app, port, "cancel", kToken);
    EXPECT_NE(out["call"]["error"].get<std::string>().find("changed my mind"), std::string::npos) << out.dump();
    EXPECT_EQ(out["ping"], Json::object()) << out.dump();
    EXPECT_EQ(out["again"], Json::object()) << out.dump();
    EXPECT_EQ(out["errors"], Json::array()) << out.dump();
    // A check that had begun was stopped: the held answer, once given, connects nothing.
    telegram.release_held_get_me();
    EXPECT_EQ(text("get_channel_status", Json::object()), "[]");
    // The cancelled connect emitted no channel-status event at all.
    EXPECT_EQ(events.of("trel:channel-status"), std::vector<Json>());
}

TEST_F(ChannelToolsTest, CreateBotFindsTheChannel) {
    // Without arguments the tool fails outright; with a platform and chat but no connected channel
    // it asks for a connect first and registers no bot.
    EXPECT_EQ(text("create_bot", Json::object()), "Failed to create bot: Bots need a connected chat.");
    EXPECT_EQ(text("create_bot", {{"channel_platform", "telegram"}, {"channel_chat_id", "42"}}),
              "Connect the channel before creating a bot");
    EXPECT_TRUE(bots->list_bots().empty());

    ASSERT_TRUE(text("connect_telegram", {{"token", kToken}, {"id", "work"}, {"name", "Work"}}).rfind("Telegram connected", 0) == 0);
    // The platform must match in lower case: "Telegram" finds no connected channel.
    EXPECT_EQ(text("create_bot", {{"channel_platform", "Telegram"}, {"channel_chat_id", "42"}}),
              "Connect the channel before creating a bot");

    // The connect used the id work, so the bot binds to channel work, and chat 42 is stored with
    // the tg: prefix.
    std::string created = text(
        "create_bot",
        {{"channel_platform", "telegram"}, {"channel_chat_id", "42"}, {"trigger_word", ""}, {"sender_group_ids", Json::array({" ", 3})}});
    ASSERT_EQ(created.rfind("Bot created: ", 0), 0u) << created;
    auto all = bots->list_bots();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].channel_binding->channel_id, "work");
    EXPECT_EQ(all[0].channel_binding->chat_id, "tg:42");
    // An empty trigger word is kept as "", not dropped.
    EXPECT_EQ(all[0].channel_binding->trigger_word, "");
    // Group ids given but none usable: the bot admits nobody, never everybody.
    EXPECT_EQ(all[0].channel_binding->sender_group_ids, (std::vector<std::string>{" ", ""}));
    // The blank id is kept and the number 3 becomes "", so no group matches and sender 99 is
    // refused.
    EXPECT_FALSE(policies::sender::evaluate_sender(*senders, all[0].channel_binding->sender_group_ids, "telegram", "work", "99"));
    EXPECT_EQ(created, "Bot created: " + all[0].id + "\nWorkspace: " + *all[0].workspace_path + "\nStatus: Needs a model");

    // Left out or given empty, the list means the built-in group.
    for (const Json& ids : {Json(nullptr), Json::array()}) {
        Json arguments = {{"channel_platform", "telegram"}, {"channel_chat_id", "43"}};
        if (!ids.is_null()) arguments["sender_group_ids"] = ids;
        std::string made = text("create_bot", arguments);
        ASSERT_EQ(made.rfind("Bot created: ", 0), 0u) << made;
        // 13 is the length of "Bot created: ", so the substring up to the first newline is the bot
        // id.
        auto bot = bots->get_bot(made.substr(13, made.find('\n') - 13));
        ASSERT_TRUE(bot);
        EXPECT_EQ(bot->channel_binding->sender_group_ids, (std::vector<std::string>{"anyone"})) << ids.dump();
    }
}

TEST_F(ChannelToolsTest, TelegramSetup) {
    // The setup checks all three arguments before doing anything, so nothing is connected.
    EXPECT_EQ(text("setup_telegram_channel", {{"bot_token", kToken}, {"chat_id", "-100123"}}),
              "bot_token, chat_id, and workspace_path are required");
    EXPECT_EQ(text("get_channel_status", Json::object()), "[]");

    std::string workspace = (home.path() / "project").string();
    std::string report = text(
        "setup_telegram_channel",
        {{"bot_token", kToken}, {"chat_id", "-100123"}, {"workspace_path", workspace}, {"sender_ids", Json::array({" 77 ", "77", ""})}});
    auto all = bots->list_bots();
    ASSERT_EQ(all.size(), 1u) << report;
    const auto& binding = *all[0].channel_binding;
    EXPECT_EQ(binding.chat_id, "tg:-100123");
    ASSERT_EQ(binding.sender_group_ids.size(), 1u);
    const std::string group_id = binding.sender_group_ids[0];
    // The group id carries a suffix of eight hex digits that varies, so it is matched by pattern.
    EXPECT_TRUE(std::regex_match(group_id, std::regex("telegram-100123-[0-9a-f]{8}"))) << group_id;

    // The bot name is cut from the first report line after its fixed prefix.
    std::string bot_name = std::string(report.substr(0, report.find('\n'))).substr(std::string("1. Telegram connected as @").size());
    EXPECT_EQ(report, "1. Telegram connected as @" + bot_name + "\n2. Bot created (" + all[0].id +
                          "), bound to tg:-100123, runtime: host\n3. Created sender group \"Telegram -100123\" with 1 "
                          "sender identity(s)\n\nSetup complete! The bot will respond to messages in Telegram chat "
                          "-100123 for workspace " +
                          workspace + ".");
    // The new group is pushed once, as the last group of the event's list, with the identity built
    // from platform, channel id and sender.
    auto pushed = events.of("mcp-server:set-sender-groups");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["groups"].back()["sender_identities"], Json::array({"telegram:telegram-default:77"}));
    EXPECT_TRUE(policies::sender::evaluate_sender(*senders, binding.sender_group_ids, "telegram", "telegram-default", "77"));
    EXPECT_FALSE(policies::sender::evaluate_sender(*senders, binding.sender_group_ids, "telegram", "telegram-default", "78"));
    // The chat is wired: a message of the admitted sender reaches the new bot.
    telegram.push_update({{"chat", {{"id", -100123}}}, {"from", {{"id", 77}, {"is_bot", false}, {"first_name", "Al"}}}, {"text", "hi"}});
    ASSERT_TRUE(events.wait_for("trel:bot-prompt", 1));
    EXPECT_EQ(events.of("trel:bot-prompt")[0]["bot_id"], all[0].id);

    // A failing bot creation reports step 2 alone and leaves the channel connected.
    std::ofstream(home.path() / "file") << "x";
    std::string failed = text("setup_telegram_channel",
                              {{"bot_token", kToken}, {"chat_id", "tg:5"}, {"workspace_path", (home.path() / "file" / "sub").string()}});
    EXPECT_EQ(failed.rfind("Failed at step 2 (create bot): Failed to create workspace directory: ", 0), 0u) << failed;
    // The channel connected in step 1 stays, and no second bot is registered.
    EXPECT_EQ(Json::parse(text("get_channel_status", Json::object())).size(), 1u);
    EXPECT_EQ(bots->list_bots().size(), 1u);
}

// A workspace path holding a NUL names no folder: nothing is made at the text
// before the NUL, and no bot is registered with it.
TEST_F(ChannelToolsTest, WorkspacePathHoldingNulIsRefused) {
    // The path holds a NUL byte followed by more text; home/nulws is the part before it.
    const std::string workspace = (home.path() / "nulws").string() + std::string(1, '\0') + "tail";
    ASSERT_TRUE(text("connect_telegram", {{"token", kToken}}).rfind("Telegram connected", 0) == 0);
    // Each tool's reply wraps the same workspace error in its own prefix.
    const std::string refused = "Failed to create workspace directory: Invalid argument (os error 22)";
    struct Case {
        const char* tool;
        Json arguments;
        std::string answer;
    } cases[] = {
        {"create_bot",
         {{"channel_platform", "telegram"}, {"channel_chat_id", "42"}, {"workspace_path", workspace}},
         "Failed to create bot: " + refused},
        {"setup_telegram_channel",
         {{"bot_token", kToken}, {"chat_id", "42"}, {"workspace_path", workspace}},
         "Failed at step 2 (create bot): " + refused},
        {"setup_discord_channel",
         {{"bot_token", "DC-SECRET"}, {"channel_id", "321"}, {"workspace_path", workspace}},
         "Failed at step 2 (create bot): " + refused},
    };
    // After each tool, no folder exists at the text before the NUL and no bot is registered.
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.tool, c.arguments), c.answer) << c.tool;
        EXPECT_FALSE(fs::exists(home.path() / "nulws")) << c.tool;
        EXPECT_TRUE(bots->list_bots().empty()) << c.tool;
    }
}

// This build pairs no WhatsApp: its tools say so and leave nothing behind.
TEST_F(ChannelToolsTest, WhatsAppToolsSayItIsNotAvailable) {
    const std::string not_available = "WhatsApp channels are not available in this version of VaxoTrel";
    // The connect tool reports the missing platform in its failure text.
    EXPECT_EQ(text("connect_whatsapp", Json::object()), "Failed to start WhatsApp: " + not_available);
    // Missing arguments are reported before the platform check, so this reply shows no
    // availability message.
    EXPECT_EQ(text("setup_whatsapp_channel", {{"chat_jid", "1@s.whatsapp.net"}}), "chat_jid and workspace_path are required");
    std::string workspace = (home.path() / "project").string();
    // With all arguments given, the setup stops at step 1 and creates no channel or bot.
    EXPECT_EQ(text("setup_whatsapp_channel", {{"chat_jid", "1@s.whatsapp.net"}, {"workspace_path", workspace}}),
              "Failed at step 1 (start WhatsApp): " + not_available);
    EXPECT_EQ(text("get_channel_status", Json::object()), "[]");
    EXPECT_TRUE(bots->list_bots().empty());
}

TEST_F(ChannelToolsTest, SetupWithoutSendersUsesAnyone) {
    std::string workspace = (home.path() / "p").string();
    // A chat id given already prefixed as tg:9 is stored unchanged.
    std::string report = text("setup_telegram_channel", {{"bot_token", kToken}, {"chat_id", "tg:9"}, {"workspace_path", workspace}});
    auto all = bots->list_bots();
    ASSERT_EQ(all.size(), 1u) << report;
    // With no sender ids the bot falls back to the built-in anyone group, step 3 reports it as the
    // access group, and no group event is emitted.
    EXPECT_EQ(all[0].channel_binding->sender_group_ids, (std::vector<std::string>{"anyone"}));
    EXPECT_EQ(all[0].channel_binding->chat_id, "tg:9");
    EXPECT_NE(
        report.find("\n3. Access group: Anyone\n\nSetup complete! The bot will respond to messages in Telegram chat tg:9 for workspace " +
                    workspace + "."),
        std::string::npos)
        << report;
    EXPECT_TRUE(events.of("mcp-server:set-sender-groups").empty());
}

TEST_F(ChannelToolsTest, DiscordInstancesAndSetup) {
    EXPECT_EQ(text("connect_discord", {{"token", "DC-SECRET"}, {"id", "work"}, {"name", "Work"}}), "Discord connected as @HelperBot");
    // Both connects succeed: one makes the instance work and the other the default instance
    // discord-default.
    EXPECT_EQ(text("connect_discord", {{"token", "DC-SECRET"}}), "Discord connected as @HelperBot");
    EXPECT_EQ(text("get_channel_status", {{"id", "work"}}), "Work (discord): connected (HelperBot)");
    EXPECT_EQ(text("get_channel_status", {{"id", "discord-default"}}), "Discord (discord): connected (HelperBot)");
    // An empty id lists all channels as JSON, here both instances.
    EXPECT_EQ(Json::parse(text("get_channel_status", {{"id", ""}})).size(), 2u);
    // A failed connect has already dropped the instance it was to replace.
    EXPECT_EQ(text("connect_discord", {{"token", "wrong"}}).rfind("Failed to connect Discord: ", 0), 0u);
    EXPECT_EQ(text("get_channel_status", {{"id", "discord-default"}}), "Failed to get status: No channel with id: discord-default");

    // A set-up missing an argument connects nothing.
    EXPECT_EQ(text("setup_discord_channel", {{"bot_token", "DC-SECRET"}, {"channel_id", "321"}}),
              "bot_token, channel_id, and workspace_path are required");
    // Only the channel work remains after the set-up that lacked an argument.
    EXPECT_EQ(Json::parse(text("get_channel_status", Json::object())).size(), 1u);

    std::string workspace = (home.path() / "guild").string();
    // The setup reconnects the default instance and binds the bot to channel 321 with the discord:
    // prefix.
    std::string report = text("setup_discord_channel", {{"bot_token", "DC-SECRET"}, {"channel_id", "321"}, {"workspace_path", workspace}});
    auto all = bots->list_bots();
    ASSERT_EQ(all.size(), 1u) << report;
    EXPECT_EQ(all[0].channel_binding->channel_id, "discord-default");
    EXPECT_EQ(all[0].channel_binding->chat_id, "discord:321");
    // No trigger word was given, so the binding holds none.
    EXPECT_FALSE(all[0].channel_binding->trigger_word);
    EXPECT_EQ(report, "1. Discord connected as @HelperBot\n2. Bot created (" + all[0].id +
                          "), bound to discord:321, runtime: host\n3. Access group: Anyone\n\nSetup complete! The bot "
                          "will respond to messages in Discord channel 321 for workspace " +
                          workspace + ".");
}

// A client on a real connection drives bots and groups; chat messages from the
// fake Telegram server then reach the bot only from the senders its group admits.
TEST_F(ChannelToolsTest, ToolFlowOverTheWire) {
    test::LineClient client(port);
    int next_id = 1;
    // Each call takes the next request id and returns only the text of the result.
    auto tool = [&](const std::string& name, Json arguments) {
        Json reply = client.request({{"jsonrpc", "2.0"},
                                     {"id", next_id++},
                                     {"method", "tools/call"},
                                     {"params", {{"name", name}, {"arguments", std::move(arguments)}}}});
        return text_of(reply["result"]);
    };
    ASSERT_EQ(client.request({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}})["result"]["serverInfo"]["name"], "VaxoTrel");

    // The custom group crew admits the Telegram sender 8 on the default channel; the tool emits
    // the groups as an event.
    EXPECT_EQ(
        tool("set_sender_groups", {{"groups", Json::parse(R"([{"id":"crew","sender_identities":["telegram:telegram-default:8"]}])")}}),
        "Sender groups updated. 1 custom group(s) available.");
    ASSERT_EQ(events.of("mcp-server:set-sender-groups").size(), 1u);
    EXPECT_EQ(events.of("mcp-server:set-sender-groups")[0]["groups"][0]["id"], "crew");

    ASSERT_EQ(tool("connect_telegram", {{"token", kToken}}).rfind("Telegram connected as @", 0), 0u);
    std::string created =
        tool("create_bot", {{"channel_platform", "telegram"}, {"channel_chat_id", "55"}, {"sender_group_ids", Json::array({"crew"})}});
    ASSERT_EQ(created.rfind("Bot created: ", 0), 0u) << created;
    std::string bot_id = created.substr(13, created.find('\n') - 13);

    Json listed = Json::parse(tool("list_bots", Json::object()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], bot_id);
    // A freshly created bot lists as ready, and its binding dumps an absent trigger word as null.
    EXPECT_EQ(listed[0]["status"], "ready");
    EXPECT_EQ(
        listed[0]["channel_binding"].dump(),
        R"({"channel_id":"telegram-default","chat_id":"tg:55","platform":"telegram","sender_group_ids":["crew"],"trigger_word":null})");

    // Only the member of the group gets through to the bot.
    auto prompts_for_bot = [&] {
        std::vector<Json> out;
        for (const auto& p : events.of("trel:bot-prompt")) {
            if (p["bot_id"] == bot_id) out.push_back(p);
        }
        return out;
    };
    // Sender 9 is not in crew and sender 8 is, both in chat 55.
    telegram.push_update({{"chat", {{"id", 55}}}, {"from", {{"id", 9}, {"is_bot", false}, {"first_name", "Eve"}}}, {"text", "no"}});
    telegram.push_update({{"chat", {{"id", 55}}}, {"from", {{"id", 8}, {"is_bot", false}, {"first_name", "Ann"}}}, {"text", "yes"}});
    // Waiting for both channel messages makes sure each update was handled before the prompts are
    // counted.
    ASSERT_TRUE(events.wait_for("trel:channel-message", 2));
    // The prompt for the admitted sender may come after the messages, so the test waits until one
    // exists.
    ASSERT_TRUE(events.wait_until([&](const test::EventLog::Events& all) {
        return std::any_of(all.begin(), all.end(),
                           [&](const auto& e) { return e.first == "trel:bot-prompt" && e.second["bot_id"] == bot_id; });
    }));
    ASSERT_EQ(prompts_for_bot().size(), 1u);
    EXPECT_EQ(prompts_for_bot()[0]["prompt"], "yes");

    EXPECT_EQ(tool("enqueue_prompt", {{"bot_id", bot_id}, {"prompt", "from the client"}}), "Prompt dispatched");
    // The prompt is already logged when the tool replies, so no wait is needed before counting
    // two.
    ASSERT_EQ(prompts_for_bot().size(), 2u);
    EXPECT_EQ(prompts_for_bot()[1].dump(),
              R"({"bot_id":")" + bot_id + R"(","chat_id":"mcp","prompt":"from the client","sender":"mcp","sender_name":"MCP Client"})");

    EXPECT_EQ(tool("stop_bot", {{"bot_id", bot_id}}), "Bot " + bot_id + " stopped");
    // A stopped bot lists with status stopped.
    EXPECT_EQ(Json::parse(tool("list_bots", Json::object()))[0]["status"], "stopped");
}

}  // namespace
}  // namespace vt::mcp_server
