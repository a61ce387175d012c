/*
 * Tests ChannelBridge end to end: the prompt preparation rule on its own, then inbound chat
 * messages routed to bots by channel binding, sender group and trigger word, the waiting queue
 * used when no page answers prompts, escaping of outside text in the log, back-pressure on the
 * inbound queue, and the connect, send and disconnect commands over the fake Telegram and Discord
 * services. The fixture builds a BotManager, a SenderPolicyState and the bridge inside one App,
 * and registers the bridge commands into a CommandRegistry. Results are read from the app events
 * recorded by EventLog, such as trel:channel-message and trel:bot-prompt. Messages either enter
 * through the bridge's inbound sender directly or arrive from the fakes once a channel is
 * connected through the commands.
 */
#include "channels/bridge/channel_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "bot_manager/bot_manager.h"
#include "channels/support/channel_test_env.h"
#include "fakes/event_log.h"
#include "fakes/fake_discord.h"
#include "fakes/fake_telegram.h"
#include "core/command_registry.h"
#include "policies/sender/sender_policy.h"
#include "support/test_env.h"
#include "util/log.h"
#include "util/detached_task.h"

namespace vt {
namespace {

using bot_manager::BotManager;
using bot_manager::ChannelBinding;
using channels::InboundMessage;
using channels::bridge::ChannelBridge;
using channels::bridge::prepare_prompt_for_run;
using policies::sender::SenderGroupPolicy;
using policies::sender::SenderPolicyState;

// Tokens the fake services are built with; the refusal tests show that other tokens, even an empty
// one, get an authorization error from the fakes.
constexpr const char* kTelegramToken = "777:TG-SECRET";
constexpr const char* kDiscordToken = "DC-SECRET";

// The rule as the cases pin it down: with a non-blank trigger, its first case-insensitive
// occurrence is removed wherever it is, even inside a word, and the rest has its whitespace
// collapsed to single spaces and trimmed; no occurrence, or nothing left, gives nullopt. With no
// trigger, or a blank one, the prompt is kept byte for byte unless it is blank.
TEST(PreparePrompt, TriggerWordRule) {
    struct Case {
        std::string prompt;
        std::optional<std::string> trigger;
        std::optional<std::string> result;
    };
    // Worked examples: "bot bot hi" loses only the first "bot" and the space after it, giving "bot
    // hi"; the trigger " bot " is trimmed before matching; "a.b" matches only a literal dot, so
    // "axb c" gives nullopt; case folding reaches accented letters; the last case shows whitespace
    // outside ASCII is collapsed too.
    std::vector<Case> cases = {
        {"Hey Bot, what's up", "hey bot", ", what's up"},
        {"robot arms", "bot", "ro arms"},
        {"bot bot hi", "bot", "bot hi"},
        {"BOT", "bot", std::nullopt},
        {"nothing here", "bot", std::nullopt},
        {"  keep\n  this  ", std::nullopt, "  keep\n  this  "},
        {"  keep\n  this  ", "   ", "  keep\n  this  "},
        {" \n\t", std::nullopt, std::nullopt},
        {"", "", std::nullopt},
        {"  line\none bot\n\ntwo  ", " bot ", "line one two"},
        {"A.B c", "a.b", "c"},
        {"axb c", "a.b", std::nullopt},
        {"ÉCOLE bonjour", "école", "bonjour"},
        {"\u00a0x\u3000bot\u2003y", "bot", "x y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prepare_prompt_for_run(c.prompt, c.trigger), c.result)
            << "prompt \"" << c.prompt << "\" trigger " << c.trigger.value_or("(none)");
    }
}

// Each test gets a fresh bridge over fake Telegram and Discord services, a temporary home
// directory and an event log; start_runtime is left to each test, so nothing is routed until a
// test calls it.
class BridgeTest : public ::testing::Test {
protected:
    // Page 1 claims prompt processing before any bot exists, so a routed prompt is handed over at
    // once instead of queued; the no-page test undoes this with page_gone(1).
    void SetUp() override {
        bots = std::make_shared<BotManager>(app);
        // A page answers bot prompts: a prompt is handed to it.
        bots->claim_prompt_processing(1);
        senders = std::make_shared<SenderPolicyState>();
        // The settings point every adapter at the fakes, with short error and reconnect pauses so
        // retries happen within a test's waits.
        channels::ChannelSettings settings;
        settings.telegram_api_base = telegram.base();
        settings.telegram_error_pause = std::chrono::milliseconds(100);
        settings.discord_api_base = discord.api_base();
        settings.discord_gateway_url = discord.gateway_url();
        settings.discord_reconnect_delay = std::chrono::milliseconds(20);
        // The bridge gets the same bot manager and sender state the tests hold, so bots and groups
        // set up later are seen by its routing.
        bridge = ChannelBridge::create(app, bots, senders, settings);
        app.manage(bridge);
        // Fills registry, the table through which call() dispatches command names.
        channels::bridge::register_commands(registry);
    }
    // Disconnects every channel the bridge still lists, so no adapter is left talking to the fakes
    // when the members are destroyed in reverse order of declaration, bridge first and the fakes
    // and home last.
    void TearDown() override {
        for (const auto& status : test::run_on(app, bridge->list_channels())) {
            (void)test::run_on(app, bridge->disconnect_channel(status.id));
        }
    }

    // Creates a bot carrying only the given binding and returns its id; as the tests use it, a
    // binding is channel id, platform, chat id, optional trigger word and allowed sender groups.
    std::string add_bot(ChannelBinding binding) {
        bot_manager::CreateBotParams params;
        params.channel_binding = std::move(binding);
        auto bot = bots->create_bot(params);
        EXPECT_TRUE(bot.ok()) << bot.error();
        return bot->id;
    }
    // Runs a registered command by name on the app with JSON arguments; the Answer's ok tells
    // success and value holds the result or the error text.
    test::Answer call(const std::string& name, Json args = Json::object()) { return test::call(app, registry, name, std::move(args)); }
    // The bot prompts seen, as "bot-name: prompt".
    std::vector<std::string> prompts(const std::map<std::string, std::string>& names) {
        std::vector<std::string> out;
        // names.at throws if a prompt went to a bot missing from the map, which fails the test
        // instead of hiding that prompt.
        for (const auto& event : events.of("trel:bot-prompt")) {
            out.push_back(names.at(event["bot_id"].get<std::string>()) + ": " + event["prompt"].get<std::string>());
        }
        return out;
    }
    // Waits on the app only until the inbound sender has accepted the message, not until it is
    // routed; tests wait on events for that.
    void send(InboundMessage message) { test::run_on(app, bridge->inbound_sender().send(std::move(message))); }

    // The fakes are declared before app, so they outlive it.
    test::TempHome home;
    test::FakeTelegram telegram{kTelegramToken};
    test::FakeDiscord discord{kDiscordToken};
    App app;
    test::EventLog events{app};
    CommandRegistry registry;
    std::shared_ptr<BotManager> bots;
    std::shared_ptr<SenderPolicyState> senders;
    std::shared_ptr<ChannelBridge> bridge;
};

// Five bots over three bindings and seven messages, each message exercising one routing rule; only
// four prompts come out.
TEST_F(BridgeTest, RoutesByBindingSenderGroupAndTriggerWord) {
    app.start_runtime(3);
    // Group members are written platform:channel:sender, so only sender 42 on telegram channel
    // tg-main belongs to this group.
    senders->replace_groups({SenderGroupPolicy{"team", "Team", {"telegram:tg-main:42"}, false}});
    std::map<std::string, std::string> names;
    // No trigger and no groups: any non-blank sender in chat tg:1 of tg-main reaches this bot with
    // the prompt unchanged.
    names[add_bot({"tg-main", "telegram", "tg:1", std::nullopt, {}})] = "open";
    // Needs both the trigger word and a sender in the group, and gets the prompt with the trigger
    // removed.
    names[add_bot({"tg-main", "telegram", "tg:1", "hey bot", {"Team"}})] = "team";
    // Same chat but channel "other", which no message uses, so this bot must get nothing.
    names[add_bot({"other", "telegram", "tg:1", std::nullopt, {}})] = "elsewhere";
    // The group name is matched after trimming and ignoring case, and admits every sender, so
    // Discord sender 9 passes.
    names[add_bot({"dc", "discord", "discord:5", std::nullopt, {" ANYONE "}})] = "anyone";
    // A group that does not exist admits nobody, so sender 9 is refused here.
    names[add_bot({"dc", "discord", "discord:5", std::nullopt, {"ghost"}})] = "ghost";

    // InboundMessage fields are channel id, platform, chat id, sender id, sender name and prompt;
    // the name is "Sender" in every message here.
    auto message = [](std::string channel, std::string platform, std::string chat, std::string sender, std::string prompt) {
        return InboundMessage{std::move(channel), std::move(platform), std::move(chat), std::move(sender), "Sender", std::move(prompt)};
    };
    send(message("tg-main", "telegram", "tg:1", "42", "Hey Bot, what's up"));
    // Sender 7 is not in the group, so only the open bot gets this one.
    send(message("tg-main", "telegram", "tg:1", "7", "hey bot from a stranger"));
    send(message("", "telegram", "tg:1", "42", "hey bot unresolved"));  // no telegram channel connected
    // No bot is bound to chat tg:2.
    send(message("tg-main", "telegram", "tg:2", "42", "nobody bound here"));
    // A blank sender is refused by every bot, the open one included.
    send(message("tg-main", "telegram", "tg:1", " \t", "blank sender"));
    // Only the "anyone" bot gets this; the "ghost" bot refuses sender 9.
    send(message("dc", "discord", "discord:5", "9", "hi"));
    // The platform is compared exactly, so "Telegram" matches no binding.
    send(message("tg-main", "Telegram", "tg:1", "42", "platform differs in case"));
    // Every message, routed or not, is announced as trel:channel-message; the test waits for all
    // seven before reading the prompts.
    ASSERT_TRUE(events.wait_for("trel:channel-message", 7));

    std::vector<std::string> expected = {"open: Hey Bot, what's up", "team: , what's up", "open: hey bot from a stranger", "anyone: hi"};
    auto seen = prompts(names);
    // Bots of one message come in registry order; compare per message.
    std::sort(seen.begin(), seen.begin() + 2);
    std::sort(expected.begin(), expected.begin() + 2);
    EXPECT_EQ(seen, expected);

    // A prompt handed straight to a page carries exactly these six fields, in this order, with no
    // queued field.
    auto first = events.of("trel:bot-prompt").at(0);
    EXPECT_EQ(std::vector<std::string>({"bot_id", "channel_id", "chat_id", "prompt", "sender", "sender_name"}), [&] {
        std::vector<std::string> keys;
        for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
        return keys;
    }());
    // The third message keeps its empty channel id, since no telegram channel is connected to
    // credit it to, and its event lists the fields in this order.
    auto unresolved = events.of("trel:channel-message").at(2);
    EXPECT_EQ(
        unresolved.dump(),
        R"({"channel_id":"","platform":"telegram","chat_id":"tg:1","sender":"42","sender_name":"Sender","prompt":"hey bot unresolved"})");
}

// With the only page closed, a chat message waits in its bot's queue for the next page.
TEST_F(BridgeTest, WithNoPageAPromptWaitsInItsBotsQueue) {
    app.start_runtime(2);
    // The trigger "hey" is removed before queuing, so the queued prompt reads "while nobody
    // looks".
    std::string bot = add_bot({"tg-main", "telegram", "tg:1", "hey", {}});
    std::string stopped = add_bot({"tg-main", "telegram", "tg:1", std::nullopt, {}});
    // A stopped bot refuses prompts rather than queuing them, as its queue length of zero shows
    // below.
    ASSERT_TRUE(bots->stop_bot(stopped).ok());
    // Page 1 claimed processing in SetUp; once it goes, no page is answering prompts.
    bots->page_gone(1);
    send(InboundMessage{"tg-main", "telegram", "tg:1", "42", "Ann", "hey while nobody looks"});
    // Waits for the bot-update event that reports this bot's queue at one, not for just any
    // update.
    ASSERT_TRUE(events.wait_until([&](const test::EventLog::Events& all) {
        return std::any_of(all.begin(), all.end(), [&](const auto& e) {
            return e.first == "trel:bot-update" && e.second["bot_id"] == bot && e.second["queue_length"] == 1;
        });
    }));
    EXPECT_EQ(bots->get_bot(bot)->queue_length, 1u);
    // An open page that does not answer yet hears of it, marked queued; the stopped bot's is refused.
    ASSERT_TRUE(events.wait_for("trel:bot-prompt", 1));
    EXPECT_EQ(events.of("trel:bot-prompt")[0]["bot_id"], Json(bot));
    EXPECT_EQ(events.of("trel:bot-prompt")[0]["queued"], Json(true));
    EXPECT_EQ(bots->get_bot(stopped)->queue_length, 0u);
    // Page 2 takes the waiting prompt with its sender, chat and channel kept, before it has
    // claimed processing.
    auto waiting = bots->dequeue_prompt(bot, 2);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->prompt, "while nobody looks");
    EXPECT_EQ(waiting->sender, "42");
    EXPECT_EQ(waiting->chat_id, "tg:1");
    EXPECT_EQ(waiting->channel_id, "tg-main");

    // A page answers again: the next messages are handed to it, not queued here, and
    // only for the running bot: the stopped one refuses them as they arrive.
    ASSERT_TRUE(bots->claim_prompt_processing(2));
    send(InboundMessage{"tg-main", "telegram", "tg:1", "42", "Ann", "hey again"});
    send(InboundMessage{"tg-main", "telegram", "tg:1", "42", "Ann", "hey once more"});
    ASSERT_TRUE(events.wait_for("trel:bot-prompt", 3));
    auto handed = events.of("trel:bot-prompt");
    ASSERT_EQ(handed.size(), 3u);
    // Index 0 is the queued prompt from before; the two new ones lack the queued field and went to
    // the running bot only.
    for (std::size_t i = 1; i < handed.size(); ++i) {
        EXPECT_EQ(handed[i]["bot_id"], Json(bot));
        EXPECT_FALSE(handed[i].contains("queued"));
    }
    EXPECT_EQ(handed[1]["prompt"], Json("again"));
    EXPECT_EQ(handed[2]["prompt"], Json("once more"));
    // Nothing was added to either queue after page 2 claimed processing.
    EXPECT_EQ(bots->get_bot(bot)->queue_length, 0u);
    EXPECT_EQ(bots->get_bot(stopped)->queue_length, 0u);
}

// A sender's name, id or chat as sent can hold a terminal's escape sequences
// and line breaks: the log writes them escaped, one line per message.
TEST_F(BridgeTest, OutsideNamesReachTheLogEscaped) {
    app.start_runtime(2);
    // Sender 7 below is not in the group, so the bot refuses it and the denial is logged as a
    // second line.
    senders->replace_groups({SenderGroupPolicy{"team", "Team", {"telegram:tg-main:42"}, false}});
    // The binding's chat id ends in a line break, just like the message's chat, so this bot is
    // considered and its denial logged.
    add_bot({"tg-main", "telegram", "tg:1\n", std::nullopt, {"Team"}});
    // Captures the bridge logger's last 20 messages; the pattern %v keeps only the message text,
    // so lines can be compared whole.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20);
    sink->set_pattern("%v");
    auto logger = log::get("vaxo_trel_lib::channels::bridge");
    // Added before the send so both lines are caught, and removed again before the checks.
    logger->sinks().push_back(sink);
    // Control bytes and a line break followed by text laid out like a log entry; all of it must
    // end up on one escaped line.
    const std::string forged = "\x1b]0;pwned\x07\x1b[2J\r\n2026-12-15T00:00:00Z  INFO forged line\xe2\x80\xae";
    // The string goes in as the sender name; the sender id, chat id and prompt each carry a
    // control byte or line break as well.
    send(InboundMessage{"tg-main", "telegram", "tg:1\n", "7\x1b[8m", forged, "hi\x1b[2J"});
    ASSERT_TRUE(events.wait_for("trel:channel-message", 1));
    // Logging can finish after the channel-message event, so the test waits until both lines are
    // there.
    ASSERT_TRUE(test::eventually([&] { return sink->last_formatted().size() >= 2; }));
    logger->sinks().pop_back();
    auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 2u);
    for (auto& line : lines) {
        // Strips only the line ending the formatter adds, so any CR or LF still found came from
        // the message.
        line.erase(line.find_last_not_of("\r\n") + 1);
        EXPECT_EQ(line.find_first_of("\x1b\r\n\x07"), std::string::npos) << line;
    }
    EXPECT_EQ(lines[0],
              "[bridge] inbound: platform=telegram sender=\\u{1b}]0;pwned\\u{7}\\u{1b}[2J\\r\\n2026-12-15T00:00:00Z  INFO forged "
              "line\\u{202e} prompt=\"hi\\u{1b}[2J\"");
    // The denial names the escaped sender id, then the bot id, which varies, then the escaped chat
    // id.
    EXPECT_EQ(lines[1].rfind("[bridge] sender 7\\u{1b}[8m denied for bot ", 0), 0u) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" in chat tg:1\\n")) << lines[1];
}

TEST_F(BridgeTest, AFullQueueMakesProducersWaitAndLosesNothing) {
    // The routing task cannot run until the runtime starts, so the queue fills.
    add_bot({"tg", "telegram", "tg:1", std::nullopt, {}});
    // The producer runs on its own io_context, so the test can drive it by hand while the app is
    // not yet running.
    boost::asio::io_context producers;
    std::atomic<int> handed_over{0};
    // Sends 130 numbered prompts one after another, counting each send once the queue has accepted
    // it.
    auto producer = [](channels::InboundSender sender, std::atomic<int>* count) -> boost::asio::awaitable<void> {
        for (int i = 0; i < 130; ++i) {
            InboundMessage message{"tg", "telegram", "tg:1", "1", "s", std::to_string(i)};
            co_await sender.send(std::move(message));
            ++*count;
        }
    };
    boost::asio::co_spawn(producers, producer(bridge->inbound_sender(), &handed_over), detached_logged("test producer"));
    // The producer runs here until it can go no further: the 101st send waits for room.
    producers.poll();
    // The inbound queue accepts 100 messages before a send has to wait, since nothing has been
    // taken off it yet.
    EXPECT_EQ(handed_over.load(), 100);
    // The rest of the producer runs on a thread, where it stays blocked until routing makes room.
    std::thread producer_thread([&] { producers.run(); });

    // Starting the runtime lets routing drain the queue, which wakes the producer; join returns
    // only after all 130 sends.
    app.start_runtime(2);
    producer_thread.join();
    EXPECT_EQ(handed_over.load(), 130);
    ASSERT_TRUE(events.wait_for("trel:bot-prompt", 130));
    auto prompts = events.of("trel:bot-prompt");
    // Prompts arrive in the order sent and none is dropped, even across the waits for room.
    for (int i = 0; i < 130; ++i) EXPECT_EQ(prompts[i]["prompt"], Json(std::to_string(i)));
}

TEST_F(BridgeTest, TelegramChannelThroughTheCommands) {
    app.start_runtime(3);
    // Bound to tg:55, the chat id the bridge gives Telegram chat 55.
    std::string bot = add_bot({"tg-main", "telegram", "tg:55", std::nullopt, {}});

    // A null triggerWord is accepted as no trigger word.
    auto connected =
        call("connect_channel",
             {{"id", "tg-main"}, {"name", "Support"}, {"platform", "telegram"}, {"token", kTelegramToken}, {"triggerWord", nullptr}});
    ASSERT_TRUE(connected.ok) << connected.value;
    // bot_name comes from the fake service's bot info, and error is null while connected.
    std::string status = R"({"id":"tg-main","name":"Support","platform":"telegram","connected":true,"bot_name":"helper_bot","error":null})";
    EXPECT_EQ(connected.value.dump(), status);
    EXPECT_EQ(call("list_channels").value.dump(), "[" + status + "]");
    // Connecting publishes this same status once as trel:channel-status.
    ASSERT_EQ(events.of("trel:channel-status").size(), 1u);
    EXPECT_EQ(events.of("trel:channel-status")[0].dump(), status);

    // A chat message reaches the bound bot.
    telegram.push_update({{"chat", {{"id", 55}}}, {"from", {{"id", 8}, {"is_bot", false}, {"first_name", "Ann"}}}, {"text", "ping"}});
    ASSERT_TRUE(events.wait_for("trel:bot-prompt", 1));
    EXPECT_EQ(
        events.of("trel:bot-prompt")[0].dump(),
        Json(
            {{"bot_id", bot}, {"channel_id", "tg-main"}, {"chat_id", "tg:55"}, {"prompt", "ping"}, {"sender", "8"}, {"sender_name", "Ann"}})
            .dump());

    // A message that arrives without its channel id is credited to the connected channel of its platform.
    send(InboundMessage{"", "telegram", "tg:55", "8", "Ann", "no channel id"});
    ASSERT_TRUE(events.wait_for("trel:bot-prompt", 2));
    EXPECT_EQ(events.of("trel:bot-prompt")[1]["channel_id"], Json("tg-main"));
    // The credited channel id is also what the trel:channel-message event reports.
    EXPECT_EQ(events.of("trel:channel-message").back()["channel_id"], Json("tg-main"));

    // Replies and typing go back out through the adapter.
    EXPECT_TRUE(call("send_channel_message", {{"channelId", "tg-main"}, {"chatId", "tg:55"}, {"text", "pong"}}).ok);
    EXPECT_TRUE(call("send_channel_typing", {{"channelId", "tg-main"}, {"chatId", "tg:55"}}).ok);
    // Each command made exactly one call to the fake service.
    ASSERT_EQ(telegram.calls("sendMessage").size(), 1u);
    EXPECT_EQ(telegram.calls("sendMessage")[0].body["text"], Json("pong"));
    EXPECT_EQ(telegram.calls("sendChatAction").size(), 1u);

    // Reconnecting the id reports the old channel gone, then the new status.
    events.clear();
    ASSERT_TRUE(call("connect_channel", {{"id", "tg-main"}, {"name", "Renamed"}, {"platform", "telegram"}, {"token", kTelegramToken}}).ok);
    auto statuses = events.of("trel:channel-status");
    ASSERT_EQ(statuses.size(), 2u);
    // The disconnected status keeps the old name and clears bot_name.
    EXPECT_EQ(statuses[0].dump(),
              R"({"id":"tg-main","name":"Support","platform":"telegram","connected":false,"bot_name":null,"error":null})");
    EXPECT_EQ(statuses[1]["name"], Json("Renamed"));

    events.clear();
    // A disconnect publishes exactly one disconnected status.
    EXPECT_TRUE(call("disconnect_channel", {{"id", "tg-main"}}).ok);
    EXPECT_EQ(events.of("trel:channel-status").size(), 1u);
    // A second disconnect fails with this message and publishes nothing.
    auto again = call("disconnect_channel", {{"id", "tg-main"}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, Json("No channel with id: tg-main"));
    EXPECT_EQ(events.of("trel:channel-status").size(), 1u);
    EXPECT_EQ(call("list_channels").value, Json::array());
    // After the disconnect, sending and typing on the id fail with the same error.
    EXPECT_EQ(call("send_channel_message", {{"channelId", "tg-main"}, {"chatId", "tg:55"}, {"text", "x"}}).value,
              Json("No connected channel with id tg-main"));
    EXPECT_EQ(call("send_channel_typing", {{"channelId", "tg-main"}, {"chatId", "tg:55"}}).value,
              Json("No connected channel with id tg-main"));
}

// A reply that hangs at its chat service holds up only the replies of its own
// channel: other channels' replies, typing and the channel list go on.
TEST_F(BridgeTest, AHangingSendHoldsUpNoOtherChannel) {
    app.start_runtime(3);
    // Two Telegram channels against the same fake service and token.
    for (const char* id : {"slow", "quick"}) {
        ASSERT_TRUE(call("connect_channel", {{"id", id}, {"name", id}, {"platform", "telegram"}, {"token", kTelegramToken}}).ok);
    }

    // The fake now holds the next sendMessage unanswered until release_held_send().
    telegram.hold_send_message();
    std::atomic<bool> done{false};
    // The held send runs on the app in the background; done turns true only when it completes.
    boost::asio::co_spawn(app.executor(), bridge->send_message_to_channel("slow", "tg:1", "held"),
                          [&](std::exception_ptr, Result<void>) { done = true; });
    // Waits until the held request has reached the fake, so the calls below run while it hangs.
    ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 1));
    EXPECT_EQ(telegram.calls("sendMessage").size(), 1u);

    // Each of these completes while the slow channel's send is still held: the list, typing on the
    // slow channel itself, and a message on the quick channel.
    EXPECT_EQ(call("list_channels").value.size(), 2u);
    EXPECT_TRUE(call("send_channel_typing", {{"channelId", "slow"}, {"chatId", "tg:1"}}).ok);
    EXPECT_TRUE(call("send_channel_message", {{"channelId", "quick"}, {"chatId", "tg:2"}, {"text", "quick one"}}).ok);
    EXPECT_EQ(telegram.calls("sendMessage").size(), 2u);
    EXPECT_FALSE(done) << "the held send ended before the others were served";

    // Once released, the held send completes and its callback runs.
    telegram.release_held_send();
    EXPECT_TRUE(test::eventually([&] { return done.load(); }));
}

TEST_F(BridgeTest, ConnectRefusals) {
    app.start_runtime(3);
    // c1 starts connected, so the first case below is a reconnect.
    ASSERT_TRUE(call("connect_channel", {{"id", "c1"}, {"name", "A"}, {"platform", "telegram"}, {"token", kTelegramToken}}).ok);
    struct Case {
        Json args;
        std::string error;
    };
    // The platform name is matched exactly; a null or missing token gives the platform's token
    // error, while an empty Telegram token is answered Unauthorized by the service, and the
    // Discord error wraps the REST status text.
    std::vector<Case> cases = {
        {{{"id", "c1"}, {"name", "A"}, {"platform", "Telegram"}, {"token", kTelegramToken}}, "Unknown platform: Telegram"},
        {{{"id", "c2"}, {"name", "A"}, {"platform", "telegram"}, {"token", nullptr}}, "Telegram requires a bot token"},
        {{{"id", "c3"}, {"name", "A"}, {"platform", "discord"}}, "Discord requires a bot token"},
        {{{"id", "c4"}, {"name", "A"}, {"platform", "telegram"}, {"token", ""}}, "Unauthorized"},
        {{{"id", "c5"}, {"name", "A"}, {"platform", "discord"}, {"token", "wrong"}},
         "Failed to get bot info: HTTP status 401: 401: Unauthorized"},
        {{{"id", "c6"}, {"name", "W"}, {"platform", "whatsapp"}}, "WhatsApp channels are not available in this version of VaxoTrel"},
    };
    for (const auto& c : cases) {
        auto answer = call("connect_channel", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json(c.error)) << c.args.dump();
    }
    // The front end learns beforehand that this build cannot connect WhatsApp.
    EXPECT_EQ(call("whatsapp_available").value, Json(false));
    // The refused reconnect of c1 still disconnected it; nothing else was registered.
    EXPECT_EQ(call("list_channels").value, Json::array());
    // Only c1's first connect and its disconnect by the refused reconnect were published; the
    // other refusals published nothing.
    auto statuses = events.of("trel:channel-status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1]["connected"], Json(false));
    // A connect without a name is refused too.
    auto missing = call("connect_channel", {{"id", "c1"}, {"platform", "telegram"}});
    EXPECT_FALSE(missing.ok);
}

TEST_F(BridgeTest, DiscordChannelThroughTheBridge) {
    app.start_runtime(3);
    // Bound to discord:321 with no trigger word of its own, so the prompt reaches it as the
    // channel forwards it.
    std::string bot = add_bot({"dc", "discord", "discord:321", std::nullopt, {}});
    // The channel's trigger word "helper" is matched ignoring case.
    auto connected = call("connect_channel",
                          {{"id", "dc"}, {"name", "Guild"}, {"platform", "discord"}, {"token", kDiscordToken}, {"triggerWord", "helper"}});
    ASSERT_TRUE(connected.ok) << connected.value;
    EXPECT_EQ(connected.value["bot_name"], Json("HelperBot"));
    // connect_channel can return before the gateway session is ready, so the test waits for it
    // before dispatching.
    ASSERT_TRUE(test::eventually([&] { return discord.session_ready(); }));

    // The channel's trigger word lets a server message through without a mention.
    discord.dispatch_message({{"id", "1"},
                              {"channel_id", "321"},
                              {"guild_id", "9"},
                              {"author", {{"id", "42"}, {"username", "alice"}}},
                              {"content", "Helper: deploy"},
                              {"mentions", Json::array()}});
    ASSERT_TRUE(events.wait_for("trel:bot-prompt", 1));
    // The whole text is kept, trigger word included, because the bot itself has no trigger word to
    // remove.
    EXPECT_EQ(events.of("trel:bot-prompt")[0]["prompt"], Json("Helper: deploy"));
    EXPECT_EQ(events.of("trel:bot-prompt")[0]["bot_id"], Json(bot));

    EXPECT_TRUE(call("send_channel_message", {{"channelId", "dc"}, {"chatId", "discord:321"}, {"text", "done"}}).ok);
    // A chat id of another platform is refused, so the fake holds only the one message.
    EXPECT_EQ(call("send_channel_message", {{"channelId", "dc"}, {"chatId", "tg:5"}, {"text", "x"}}).value, Json("Invalid channel ID"));
    ASSERT_EQ(discord.sent().size(), 1u);

    EXPECT_TRUE(call("disconnect_channel", {{"id", "dc"}}).ok);
    // Disconnecting closes the gateway session at the fake.
    EXPECT_TRUE(test::eventually([&] { return !discord.session_ready(); }));
    // The last status is the disconnected one, with bot_name cleared.
    EXPECT_EQ(events.of("trel:channel-status").back().dump(),
              R"({"id":"dc","name":"Guild","platform":"discord","connected":false,"bot_name":null,"error":null})");
}

}  // namespace
}  // namespace vt
