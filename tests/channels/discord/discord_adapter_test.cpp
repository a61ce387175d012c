/*
 * Tests the Discord channel pieces alone and together against a fake Discord service: parsing of
 * chat ids, the handler's message filters and memory of seen ids, the gateway's identify,
 * heartbeat and resume cycle, REST time-outs, rate-limit retries and cancellation, splitting of
 * replies, and stopping. DiscordHandler turns gateway messages into InboundMessage values pushed
 * into an InboundQueue, and DiscordGateway runs the connection that feeds it. DiscordRest makes
 * the HTTP calls, and DiscordAdapter ties these together behind start, send_message, send_typing,
 * status and stop. Tests read what was forwarded from the queue and what was sent from the fake's
 * records.
 */
#include "channels/discord/discord_adapter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "channels/support/channel_test_env.h"
#include "fakes/fake_discord.h"
#include "fakes/scripted_http_server.h"
#include "support/test_env.h"

namespace vt {
namespace {

using channels::ChannelSettings;
using channels::InboundMessage;
using channels::InboundQueue;
using channels::InboundSender;
using channels::discord::DiscordAdapter;
using channels::discord::DiscordGateway;
using channels::discord::DiscordHandler;
using channels::discord::DiscordMessage;
using channels::discord::DiscordRest;
using channels::discord::parse_channel_id;

// The token the fake accepts; another one gets a 401 from the REST API or a refused login at the
// gateway.
constexpr const char* kToken = "discord-SECRET-token";

class DiscordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The runtime starts first because the queue is bound to the app's executor; the queue
        // holds 100 messages.
        app.start_runtime(3);
        queue = std::make_shared<InboundQueue>(app.executor(), 100);
        settings.discord_api_base = fake.api_base();
        settings.discord_gateway_url = fake.gateway_url();
        // A short reconnect delay lets resumes happen quickly; stop waits at most 3 s for the
        // gateway's close.
        settings.discord_reconnect_delay = std::chrono::milliseconds(20);
        settings.discord_shutdown_timeout = std::chrono::seconds(3);
    }
    // Stops the adapter last started, if any, so no gateway outlives the test.
    void TearDown() override {
        if (adapter) test::run_on(app, adapter->stop());
    }
    // Each call builds a fresh adapter from the current settings, so a test can change settings
    // between calls; it is started as channel dc-main with the given trigger word.
    Result<channels::ChannelStatus> start(std::string trigger = "", std::string token = kToken) {
        adapter = std::make_shared<DiscordAdapter>(app.executor(), settings);
        return test::run_on(app, adapter->start(std::move(token), "dc-main", std::move(trigger), InboundSender(queue)));
    }
    // Drains forwarded prompts up to (not including) the sentinel direct message.
    std::vector<InboundMessage> forwarded_until_sentinel() {
        // The sentinel is dispatched after every earlier message, so once it is read all earlier
        // forwards are in the queue; an empty read from next_inbound ends the drain early.
        fake.dispatch_message(dm(999999, "sentinel"));
        std::vector<InboundMessage> out;
        for (;;) {
            auto message = test::next_inbound(*queue);
            if (!message || message->prompt == "sentinel") return out;
            out.push_back(*message);
        }
    }
    // A direct message: it has no guild_id, so the handler forwards it without a mention or
    // trigger word.
    static Json dm(std::uint64_t id, const std::string& content) {
        return {{"id", std::to_string(id)},
                {"channel_id", "555"},
                {"author", {{"id", "42"}, {"username", "alice"}}},
                {"content", content},
                {"mentions", Json::array()}};
    }

    test::TempHome home;
    test::FakeDiscord fake{kToken};
    App app;
    ChannelSettings settings;
    std::shared_ptr<InboundQueue> queue;
    std::shared_ptr<DiscordAdapter> adapter;
};

TEST(DiscordChannelId, AcceptsOnlyPositiveDecimalNumbers) {
    struct Case {
        const char* chat;
        std::optional<std::uint64_t> id;
    };
    // The discord: prefix is optional and taken once, a leading + is allowed, 18446744073709551615
    // still fits in 64 bits while one more overflows, and zero, empty, negative, trailing letters
    // and other prefixes are refused.
    for (const auto& c : std::vector<Case>{{"discord:1234", 1234},
                                           {"1234", 1234},
                                           {"discord:+1234", 1234},
                                           {"discord:18446744073709551615", UINT64_MAX},
                                           {"discord:18446744073709551616", std::nullopt},
                                           {"discord:0", std::nullopt},
                                           {"discord:", std::nullopt},
                                           {"discord:-5", std::nullopt},
                                           {"discord:12a", std::nullopt},
                                           {"discord:discord:1234", std::nullopt},
                                           {"tg:5", std::nullopt}}) {
        EXPECT_EQ(parse_channel_id(c.chat), c.id) << c.chat;
    }
}

// The handler's filters, fed directly, before and after the ready event.
TEST_F(DiscordTest, HandlerFiltersAndCleansMessages) {
    // Content, whether it came from a server, the ids mentioned, whether the author is a bot, and
    // the expected prompt, if any.
    struct Case {
        std::string content;
        bool guild;
        std::vector<std::uint64_t> mentions;
        bool bot_author;
        std::optional<std::string> forwarded;
    };
    // A server message needs a mention of the bot's own id; every user mention is then removed, in
    // both the <@id> and <@!id> forms, while role and channel references stay, and the rest is
    // trimmed.
    std::vector<Case> cases = {
        {"hello", true, {}, false, std::nullopt},  // server, no mention, no trigger
        {"hello", false, {}, false, "hello"},      // direct message
        {"<@123> what time is it?", true, {123}, false, "what time is it?"},
        {"<@!123>   hi  ", true, {123}, false, "hi"},
        {"<@123> <@456> please help <@&789> <#5>", true, {123, 456}, false, "please help <@&789> <#5>"},
        {"<@123>", true, {123}, false, std::nullopt},      // nothing left after cleaning
        {"hi", false, {}, true, std::nullopt},             // another bot
        {" \u3000 ", false, {}, false, std::nullopt},      // blank
        {"<@\xd9\xa1\xd9\xa2> x", false, {}, false, "x"},  // Unicode digits form a mention too
    };
    // A handler for channel dc with no trigger word, fed directly rather than through a gateway.
    auto handler = std::make_shared<DiscordHandler>("dc", "", InboundSender(queue));
    // Before the ready event nobody is mentioned: a server message needs the trigger word.
    test::run_on(app, handler->message({1, "<@123> early", 7, 10, {42, "alice", false}, {123}}));
    // From here the handler's own id is 123, so mentions of 123 count.
    test::run_on(app, handler->ready(123, "HelperBot"));
    // Ids start above the early message's and increase, so the duplicate filter drops none of the
    // cases.
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        // Guild 7 marks a server message; channel 10 becomes chat id discord:10.
        DiscordMessage m{++id,      c.content, c.guild ? std::optional<std::uint64_t>(7) : std::nullopt, 10, {42, "alice", c.bot_author},
                         c.mentions};
        test::run_on(app, handler->message(m));
        // try_receive does not wait, which works because run_on returned only after the handler's
        // coroutine ended.
        auto got = queue->try_receive();
        if (!c.forwarded) {
            EXPECT_FALSE(got) << c.content;
            continue;
        }
        ASSERT_TRUE(got) << c.content;
        EXPECT_EQ(channels::to_json(*got).dump(), Json({{"channel_id", "dc"},
                                                        {"platform", "discord"},
                                                        {"chat_id", "discord:10"},
                                                        {"sender", "42"},
                                                        {"sender_name", "alice"},
                                                        {"prompt", *c.forwarded}})
                                                      .dump());
    }
    // The early message never showed up either.
    EXPECT_FALSE(queue->try_receive());
}

TEST_F(DiscordTest, TriggerWordAndRepeatedIds) {
    // Trigger word "Bot": a server message without a mention passes when it holds the word in any
    // case, and the prompt keeps it.
    auto handler = std::make_shared<DiscordHandler>("dc", "Bot", InboundSender(queue));
    test::run_on(app, handler->message({1, "hey BOT help", 7, 10, {42, "alice", false}, {}}));
    test::run_on(app, handler->message({1, "hey BOT help", 7, 10, {42, "alice", false}, {}}));  // repeated delivery
    // No trigger word and no mention, so it is dropped.
    test::run_on(app, handler->message({2, "no trigger here", 7, 10, {42, "alice", false}, {}}));
    auto first = test::next_inbound(*queue);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->prompt, "hey BOT help");
    // After 101 more ids the oldest ones are forgotten, so id 1 would pass again.
    for (std::uint64_t id = 3; id <= 103; ++id) test::run_on(app, handler->message({id, "x", 7, 10, {42, "a", true}, {}}));
    test::run_on(app, handler->message({1, "hey BOT again", 7, 10, {42, "alice", false}, {}}));
    // Reading "hey BOT again" next shows that the repeated id 1 and the message with id 2 were
    // never queued.
    auto again = test::next_inbound(*queue);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->prompt, "hey BOT again");
}

TEST_F(DiscordTest, ConnectsIdentifiesAndForwardsGatewayMessages) {
    // A 40 ms heartbeat interval lets three heartbeats arrive within the test's wait.
    fake.set_heartbeat_interval(40);
    auto status = start();
    ASSERT_TRUE(status.ok()) << status.error();
    // The adapter's own status leaves id and name empty.
    EXPECT_EQ(channels::to_json(*status).dump(),
              R"({"id":"","name":"","platform":"discord","connected":true,"bot_name":"HelperBot","error":null})");
    ASSERT_TRUE(test::eventually([&] { return fake.session_ready(); }));
    // The first identify carries the token and the adapter's gateway intents.
    auto identify = fake.identifies().at(0);
    EXPECT_EQ(identify["token"], Json(kToken));
    EXPECT_EQ(identify["intents"], Json(37376));
    // The gateway is reached with API version 10 and JSON encoding.
    EXPECT_EQ(fake.upgrade_paths().at(0), "/gateway?v=10&encoding=json");

    // Heartbeats flow and are acknowledged, so the connection stays up.
    ASSERT_TRUE(test::eventually([&] { return fake.heartbeats() >= 3; }));
    // Still one identify after three heartbeats, so the connection was never logged in anew.
    EXPECT_EQ(fake.identifies().size(), 1u);

    // A server message that mentions the fake's bot user, so it passes the mention rule and loses
    // the mention.
    Json mention = {{"id", "7001"},
                    {"channel_id", "321"},
                    {"guild_id", "77"},
                    {"author", {{"id", "42"}, {"username", "alice"}}},
                    {"content", "<@999> status please"},
                    {"mentions", {{{"id", "999"}, {"username", "HelperBot"}}}}};
    fake.dispatch_message(mention);
    fake.dispatch_message(mention);  // the same id again
    Json plain = mention;
    plain["id"] = "7002";
    plain["content"] = "just chatting";
    plain["mentions"] = Json::array();
    // A server message without mention or trigger word, so it is dropped.
    fake.dispatch_message(plain);
    auto got = forwarded_until_sentinel();
    // Only the first mention went through: the repeat was dropped by its id and the plain message
    // by the mention rule.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].prompt, "status please");
    EXPECT_EQ(got[0].chat_id, "discord:321");
    EXPECT_EQ(got[0].channel_id, "dc-main");
}

TEST_F(DiscordTest, ResumesAfterReconnectRequestAndAfterADroppedSocket) {
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(test::eventually([&] { return fake.session_ready(); }));
    // A message before the reconnect, so the resume must report a sequence number past READY.
    fake.dispatch_message(dm(1, "before"));
    ASSERT_EQ(test::next_inbound(*queue)->prompt, "before");

    // The fake asks the client to reconnect; it must resume the session rather than identify
    // again.
    fake.request_reconnect();
    ASSERT_TRUE(test::eventually([&] { return fake.resumes().size() == 1 && fake.session_ready(); }));
    auto resume = fake.resumes()[0];
    EXPECT_EQ(resume["token"], Json(kToken));
    EXPECT_EQ(resume["session_id"], Json("session-1"));
    EXPECT_EQ(resume["seq"], Json(2));  // READY was 1, the message 2
    // Resuming connects to the fake's resume path, not to the gateway path.
    EXPECT_EQ(fake.upgrade_paths().back(), "/resume?v=10&encoding=json");
    fake.dispatch_message(dm(2, "after reconnect"));
    ASSERT_EQ(test::next_inbound(*queue)->prompt, "after reconnect");

    // An unannounced drop is resumed as well, with no new identify, as the count below shows.
    fake.drop_connection();
    ASSERT_TRUE(test::eventually([&] { return fake.resumes().size() == 2 && fake.session_ready(); }));
    fake.dispatch_message(dm(3, "after drop"));
    ASSERT_EQ(test::next_inbound(*queue)->prompt, "after drop");
    EXPECT_EQ(fake.identifies().size(), 1u);
}

TEST_F(DiscordTest, RefusedLoginEndsTheClientWithItsReason) {
    auto handler = std::make_shared<DiscordHandler>("dc", "", InboundSender(queue));
    // A gateway built directly with a token the fake refuses; run ends instead of reconnecting.
    auto gateway = DiscordGateway::create(app.executor(), "wrong-token", channels::discord::kGatewayIntents, handler, settings);
    ASSERT_TRUE(gateway.ok());
    auto outcome = test::run_on(app, (*gateway)->run());
    ASSERT_FALSE(outcome.ok());
    // The error carries the close reason and its code.
    EXPECT_EQ(outcome.error(), "gateway closed the connection: authentication failed (4004)");
    // One identify only: a refused login is not retried.
    EXPECT_EQ(fake.identifies().size(), 1u);

    // create itself fails for this address, before any run.
    settings.discord_gateway_url = "https://example.invalid";
    auto bad = DiscordGateway::create(app.executor(), kToken, channels::discord::kGatewayIntents, handler, settings);
    EXPECT_FALSE(bad.ok());
}

TEST_F(DiscordTest, StartFailures) {
    // A wrong token fails at the bot-info REST call; no identify is recorded below.
    auto wrong = start("", "other-token");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "Failed to get bot info: HTTP status 401: 401: Unauthorized");
    // An unusable gateway address fails when the client is created.
    settings.discord_gateway_url = "not an address";
    auto bad = start();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("Failed to create Discord client: ", 0), 0u) << bad.error();
    // adapter is the second one start built, and it stays disconnected.
    EXPECT_FALSE(test::run_on(app, adapter->status()).connected);
    EXPECT_TRUE(fake.identifies().empty());
}

// A REST API that never answers, or keeps refusing with a Retry-After header.
TEST_F(DiscordTest, RestCallsEndWithinTheirTimeOut) {
    // A scripted local server: the bot-info path never answers, and the two typing paths answer
    // 429 with a short and a long Retry-After.
    test::ScriptedHttpServer api;
    test::ScriptedReply silent;
    silent.stall = true;
    api.on("/api/v10/users/@me", silent);
    api.on("/api/v10/channels/5/typing", {429, {{"Retry-After", "0.01"}}, ""});
    api.on("/api/v10/channels/6/typing", {429, {{"Retry-After", "120"}}, ""});
    const std::string base = "http://127.0.0.1:" + std::to_string(api.port()) + "/api/v10/";
    // A silent server is given up on at the time-out.
    DiscordRest quick(base, kToken, std::chrono::milliseconds(300));
    auto user = test::run_on(app, quick.current_user());
    ASSERT_FALSE(user.ok());
    // The failure text must not contain the token.
    EXPECT_EQ(user.error().find("SECRET"), std::string::npos) << user.error();

    // Refusals are retried three times, and a wait longer than the time left is not begun.
    // The time-out here only bounds the test: the retries never come near it.
    DiscordRest rest(base, kToken, std::chrono::seconds(60));
    // Channel 5 asks for 0.01 s waits and is retried until the retries run out.
    EXPECT_EQ(test::run_on(app, rest.trigger_typing(5)).error(), "rate limited by Discord");
    // Channel 6 asks for 120 s, more than the 60 s left, so the call fails after the first
    // refusal.
    EXPECT_EQ(test::run_on(app, rest.trigger_typing(6)).error(), "rate limited by Discord");
    // By target: the silent call may still be on its way to the server when the client gives up.
    std::map<std::string, std::vector<test::HttpRequestSeen>> requests;
    for (auto& request : api.requests()) requests[request.target].push_back(request);
    ASSERT_EQ(requests["/api/v10/channels/5/typing"].size(), 4u);  // the first refusal and three retries
    EXPECT_EQ(requests["/api/v10/channels/6/typing"].size(), 1u);
    auto typing = requests["/api/v10/channels/5/typing"].front();
    // Requests carry the token in the Bot authorization scheme and a JSON content type.
    EXPECT_EQ(typing.headers["authorization"], std::string("Bot ") + kToken);
    EXPECT_EQ(typing.headers["content-type"], "application/json");
}

// The current user as an optional, which a future can hold.
boost::asio::awaitable<std::optional<Result<channels::discord::DiscordUser>>> current_user_of(DiscordRest& rest,
                                                                                              std::shared_ptr<CancelToken> cancel) {
    auto user = co_await rest.current_user(std::move(cancel));
    std::optional<Result<channels::discord::DiscordUser>> out(std::move(user));
    co_return out;
}

// A cancelled token check ends at once, long before its time-out, when the API
// holds the request unanswered.
TEST_F(DiscordTest, ACancelledCheckEndsAtOnce) {
    test::ScriptedHttpServer api;
    test::ScriptedReply silent;
    silent.stall = true;
    api.on("/api/v10/users/@me", silent);
    // A ten-minute time-out, so only the cancel can end the call within the test.
    DiscordRest rest("http://127.0.0.1:" + std::to_string(api.port()) + "/api/v10", kToken, std::chrono::minutes(10));
    auto cancel = std::make_shared<CancelToken>();
    // use_future lets the test thread wait for the coroutine running on the app.
    auto user = boost::asio::co_spawn(app.executor(), current_user_of(rest, cancel), boost::asio::use_future);
    // Cancels only once the request has reached the server and is hanging there.
    ASSERT_TRUE(api.wait_for_requests(1));
    cancel->cancel();
    // A bound for a loaded machine, far below the time-out.
    ASSERT_EQ(user.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = user.get();
    ASSERT_TRUE(result && !result->ok());
    // Cancellation reports its own error, not a time-out.
    EXPECT_EQ(result->error(), "the request was stopped");
}

TEST_F(DiscordTest, RepliesSplitRetryAfterRateLimitAndFailPlainly) {
    ASSERT_TRUE(start().ok());
    // The fake answers the next send with 429 and a 0.05 s retry; the adapter waits and sends that
    // piece again.
    fake.rate_limit_next_send(0.05);
    // 4500 characters split into pieces of at most 2000: 2000, 2000 and 500.
    auto sent = test::run_on(app, adapter->send_message("discord:321", std::string(4500, 'a')));
    ASSERT_TRUE(sent.ok()) << sent.error();
    auto pieces = fake.sent();
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].content.size(), 2000u);
    EXPECT_EQ(pieces[2].content.size(), 500u);
    EXPECT_EQ(pieces[0].channel, "321");
    // Three stored pieces and one 429 answer mean the refused piece was sent again once, neither
    // lost nor doubled.
    EXPECT_EQ(fake.rate_limited_answers(), 1);
    // A reply that repeats "@everyone", "@here" or a role mention pings nobody.
    ASSERT_TRUE(test::run_on(app, adapter->send_message("discord:321", "@everyone @here <@&42> <@7>")).ok());
    pieces = fake.sent();
    ASSERT_EQ(pieces.size(), 4u);
    for (const auto& piece : pieces) {
        // Every piece, those of the long reply included, carries an empty parse list, while the
        // text itself goes out unchanged.
        EXPECT_EQ(piece.body["allowed_mentions"], Json::parse(R"({"parse":[]})")) << piece.body;
    }
    EXPECT_EQ(pieces[3].content, "@everyone @here <@&42> <@7>");

    // The + prefix is accepted as in parse_channel_id, and typing goes to channel 321.
    EXPECT_TRUE(test::run_on(app, adapter->send_typing("+321")).ok());
    EXPECT_EQ(fake.typing(), std::vector<std::string>{"321"});

    struct Case {
        const char* chat;
        std::string text;
        const char* error;
    };
    // Chat ids that do not parse fail with "Invalid channel ID"; a text of only a line break is
    // sent, and the service's 400 comes back as the error.
    for (const auto& c : std::vector<Case>{
             {"tg:5", "hi", "Invalid channel ID"},
             {"discord:0", "hi", "Invalid channel ID"},
             {"discord:321", "\n", "Failed to send Discord message: HTTP status 400: Cannot send an empty message"},
         }) {
        auto result = test::run_on(app, adapter->send_message(c.chat, c.text));
        ASSERT_FALSE(result.ok()) << c.chat;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(test::run_on(app, adapter->send_typing("discord:x")).error(), "Invalid channel ID");
    // None of the failures added a stored message.
    EXPECT_EQ(fake.sent().size(), 4u);
}

TEST_F(DiscordTest, StopClosesTheGatewayAndDisconnects) {
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(test::eventually([&] { return fake.session_ready(); }));
    test::run_on(app, adapter->stop());
    // Stop closes the gateway session at the fake.
    EXPECT_TRUE(test::eventually([&] { return !fake.session_ready(); }));
    auto status = test::run_on(app, adapter->status());
    EXPECT_FALSE(status.connected);
    // Stopping clears the bot name along with the connected flag.
    EXPECT_FALSE(status.bot_name);
    // After stop, sending and typing fail with this error.
    EXPECT_EQ(test::run_on(app, adapter->send_message("discord:1", "hi")).error(), "Discord not connected");
    EXPECT_EQ(test::run_on(app, adapter->send_typing("discord:1")).error(), "Discord not connected");
    // The connections made so far, to check below that stop is not followed by a reconnect.
    auto connections = fake.upgrade_paths().size();
    // The handler's end of the queue is released once the client has ended.
    EXPECT_TRUE(test::eventually([&] { return queue.use_count() == 1; }));
    // No connection was opened after the stop, even with the 20 ms reconnect delay.
    EXPECT_EQ(fake.upgrade_paths().size(), connections);
}

// A peer that has not finished the close when the wait for it ends: the
// client drops the connection, and the close still under way must not outlive
// the objects it uses once the adapter has let them go.
TEST_F(DiscordTest, StopThatGivesUpOnTheCloseLeavesNothingRunning) {
    // A zero shutdown time-out makes stop give up waiting for the close at once.
    settings.discord_shutdown_timeout = std::chrono::milliseconds(0);
    // Five rounds, to catch a close that outlives the adapter.
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(start().ok());
        ASSERT_TRUE(test::eventually([&] { return fake.session_ready(); }));
        test::run_on(app, adapter->stop());
        // Drops the fixture's reference to the stopped adapter before the next round.
        adapter.reset();
        // The queue's use count falls back to one once nothing still running holds the handler's
        // sender.
        EXPECT_TRUE(test::eventually([&] { return queue.use_count() == 1; }));
    }
}

}  // namespace
}  // namespace vt
