/*
 * Tests the Telegram channel adapter against FakeTelegram, a local Bot API that expects kToken,
 * and against a scripted HTTP server for answers the fake cannot give. The fixture starts a
 * two-thread runtime, makes an inbound queue of capacity 100, and points the adapter settings at
 * the fake with a 200 ms error pause. Each test drives a fresh adapter through start(), then
 * checks three things: what reaches the queue, which Bot API calls the fake recorded, and the
 * exact error texts. It also checks that no error, log line or recorded call exposes the token's
 * "SECRET" part.
 */
#include "channels/telegram/telegram_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "channels/support/channel_test_env.h"
#include "channels/telegram/telegram_updates.h"
#include "channels/types/text.h"
#include "core/app_version.h"
#include "fakes/fake_telegram.h"
#include "fakes/scripted_http_server.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "util/log.h"

namespace vt {
namespace {

using channels::ChannelSettings;
using channels::InboundMessage;
using channels::InboundQueue;
using channels::InboundSender;
using channels::telegram::TelegramAdapter;

// The "SECRET" part is what the tests search error texts and log lines for, to show that the token
// never leaks.
constexpr const char* kToken = "123456:SECRET-token";

class TelegramAdapterTest : public ::testing::Test {
protected:
    // The runtime has to run before the queue is built on its executor. Tests change settings
    // before calling make() or start(), which build a new adapter from them.
    void SetUp() override {
        app.start_runtime(2);
        queue = std::make_shared<InboundQueue>(app.executor(), 100);
        settings.telegram_api_base = fake.base();
        settings.telegram_error_pause = std::chrono::milliseconds(200);
    }
    // Stops only the last adapter made. In tests that stopped it already, this is a second stop.
    void TearDown() override {
        if (adapter) test::run_on(app, adapter->stop());
    }
    // Each call replaces `adapter`, so TearDown and the later status checks act on the newest one.
    std::shared_ptr<TelegramAdapter> make(std::string token = kToken) {
        adapter = std::make_shared<TelegramAdapter>(app.executor(), std::move(token), settings);
        return adapter;
    }
    // Builds a fresh adapter each time, with channel id "tg-main", feeding the fixture's queue.
    Result<channels::ChannelStatus> start() { return test::run_on(app, make()->start("tg-main", InboundSender(queue))); }

    test::TempHome home;
    test::FakeTelegram fake{kToken};
    App app;
    ChannelSettings settings;
    std::shared_ptr<InboundQueue> queue;
    std::shared_ptr<TelegramAdapter> adapter;
};

// Builds a Bot API user object. The username is left out when it is not given, so the adapter
// falls back to first_name.
Json user(std::int64_t id, const char* first_name, std::optional<std::string> username = std::nullopt, bool bot = false) {
    Json u = {{"id", id}, {"is_bot", bot}, {"first_name", first_name}};
    if (username) u["username"] = *username;
    return u;
}

// Builds a private-chat message with message_id 1. A null `from` leaves the key out, as for an
// anonymous sender.
Json text_message(std::int64_t chat, Json from, const std::string& text) {
    Json m = {{"message_id", 1}, {"chat", {{"id", chat}, {"type", "private"}}}, {"text", text}};
    if (!from.is_null()) m["from"] = std::move(from);
    return m;
}

// A successful start reads the bot's username from getMe and reports itself connected. The id and
// name fields stay empty in the serialised status.
TEST_F(TelegramAdapterTest, StartChecksTheTokenAndNamesTheBot) {
    auto status = start();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(channels::to_json(*status).dump(),
              R"({"id":"","name":"","platform":"telegram","connected":true,"bot_name":"helper_bot","error":null})");
    auto listed = test::run_on(app, adapter->status());
    EXPECT_TRUE(listed.connected);
    EXPECT_EQ(listed.bot_name, "helper_bot");
    test::run_on(app, adapter->stop());
    // A stopped adapter still knows its bot; the bridge drops it right away.
    EXPECT_TRUE(test::run_on(app, adapter->status()).connected);
}

// Each case scripts getMe and starts a new adapter. The check that getUpdates was never called
// shows that polling begins only after getMe succeeds.
TEST_F(TelegramAdapterTest, StartFailuresNameTheReasonButNeverTheToken) {
    struct Case {
        Json get_me;
        std::string error;
    };
    std::vector<Case> cases = {
        {{{"ok", false}, {"description", "Unauthorized"}}, "Unauthorized"},
        {{{"ok", false}}, "Unknown error"},
        {{{"ok", true}}, "No bot info returned"},
        {{{"ok", true}, {"result", {{"username", "x"}}}}, "Invalid Telegram response: missing field `first_name`"},
        {{{"ok", "yes"}}, "Invalid Telegram response: invalid type of `ok`"},
    };
    for (const auto& c : cases) {
        fake.set_get_me(c.get_me);
        auto status = start();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.error);
        EXPECT_FALSE(test::run_on(app, adapter->status()).connected);
    }
    EXPECT_TRUE(fake.calls("getUpdates").empty());

    // A wrong token reaches the fake's refusal; an unreachable API is a connection failure.
    auto wrong = test::run_on(app, make("999:other")->start("tg", InboundSender(queue)));
    // The fake refuses a token it was not built with, and the adapter reports the refusal's
    // description.
    EXPECT_EQ(wrong.error(), "Unauthorized");
    // The request URL carries the token, yet the connection error has to begin with the fixed
    // prefix and leave out "SECRET".
    settings.telegram_api_base = "http://127.0.0.1:1";
    auto unreachable = start();
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().rfind("Failed to connect to Telegram: ", 0), 0u) << unreachable.error();
    EXPECT_EQ(unreachable.error().find("SECRET"), std::string::npos);
}

// Eight updates are pushed and five are forwarded. The sender marked as a bot, the null update and
// the message with neither text nor caption are dropped. The caption "hello" stands in for text,
// and whitespace-only text is kept. " /chatid" is not a command because of its leading space. The
// sender name is the username when there is one ("alice"), else first_name ("Bob"); an anonymous
// sender gives sender "" and name "Unknown". Chat ids get a "tg:" prefix.
TEST_F(TelegramAdapterTest, PollingForwardsUsableMessagesAndConfirmsOffsets) {
    ASSERT_TRUE(start().ok());
    Json photo = {{"chat", {{"id", 7}}}, {"from", user(5, "Alice", "alice")}, {"caption", "hello"}};
    Json empty = {{"chat", {{"id", 7}}}, {"from", user(5, "Alice", "alice")}};
    fake.push_update(text_message(7, user(5, "Alice", "alice"), "first"));
    fake.push_update(text_message(7, user(6, "Bob"), "from bob"));
    fake.push_update(text_message(7, user(8, "Other", "otherbot", true), "bot talk"));
    fake.push_update(Json());  // e.g. an edited message
    fake.push_update(photo);
    fake.push_update(empty);
    fake.push_update(text_message(-1001234, Json(), "   "));
    auto last = fake.push_update(text_message(7, user(5, "Alice", "alice"), " /chatid"));

    std::vector<InboundMessage> got;
    for (int i = 0; i < 5; ++i) {
        auto message = test::next_inbound(*queue);
        ASSERT_TRUE(message) << "message " << i;
        got.push_back(*message);
    }
    auto row = [](const InboundMessage& m) { return channels::to_json(m).dump(); };
    EXPECT_EQ(row(got[0]),
              R"({"channel_id":"tg-main","platform":"telegram","chat_id":"tg:7","sender":"5","sender_name":"alice","prompt":"first"})");
    EXPECT_EQ(got[1].sender_name, "Bob");
    EXPECT_EQ(got[2].prompt, "hello");
    EXPECT_EQ(
        row(got[3]),
        R"({"channel_id":"tg-main","platform":"telegram","chat_id":"tg:-1001234","sender":"","sender_name":"Unknown","prompt":"   "})");
    EXPECT_EQ(got[4].prompt, " /chatid");

    // The next poll confirms everything taken, skipped updates included.
    std::string expected = "timeout=30&offset=" + std::to_string(last + 1);
    EXPECT_TRUE(fake.wait_until([&](const std::vector<test::FakeTelegram::Call>& calls) {
        return std::any_of(calls.begin(), calls.end(),
                           [&](const auto& call) { return call.method == "getUpdates" && call.query == expected; });
    }));
    // The first poll has no offset yet.
    EXPECT_EQ(fake.calls("getUpdates").front().query, "timeout=30");
}

// All three texts in the loop are answered, so "/chatidx" matches too, and so is a caption reading
// "/chatid". A bot's "/chatid" is ignored. That is why the fourth answer goes to chat 9 and not to
// -1001234. "/ChatId" does not match, so it is forwarded as a prompt.
TEST_F(TelegramAdapterTest, ChatIdCommandIsAnsweredNotForwarded) {
    ASSERT_TRUE(start().ok());
    for (const char* text : {"/chatid", "/chatid@helper_bot", "/chatidx"}) fake.push_update(text_message(-1001234, user(5, "Alice"), text));
    fake.push_update({{"chat", {{"id", 9}}}, {"from", user(5, "Alice")}, {"caption", "/chatid"}});
    fake.push_update(text_message(-1001234, user(8, "B", std::nullopt, true), "/chatid"));
    fake.push_update(text_message(7, user(5, "Alice"), "/ChatId"));

    auto forwarded = test::next_inbound(*queue);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->prompt, "/ChatId");
    auto answers = fake.calls("sendMessage");
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].body.dump(),
              R"({"chat_id":-1001234,"parse_mode":"Markdown","text":"Chat ID: `-1001234`\nUse this ID to bind a bot to this chat."})");
    EXPECT_EQ(answers[3].body["chat_id"], Json(9));
}

// 3000 'a', a newline and 2000 'b' make 5001 characters. These are sent as a 3001-character piece
// that ends with the newline, plus the 2000 'b'. Both "tg:123" and a bare "123" go out as the
// string chat_id "123".
TEST_F(TelegramAdapterTest, RepliesAreSplitAndTypingIsShown) {
    ASSERT_TRUE(start().ok());
    std::string text = std::string(3000, 'a') + "\n" + std::string(2000, 'b');
    auto sent = test::run_on(app, adapter->send_message("tg:123", text));
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_TRUE(test::run_on(app, adapter->send_message("123", "short")).ok());
    test::run_on(app, adapter->send_typing("tg:-55"));

    auto sends = fake.calls("sendMessage");
    ASSERT_EQ(sends.size(), 3u);
    // The newline where the reply was cut ends the first piece: every character arrives.
    EXPECT_EQ(sends[0].body.dump(), R"({"chat_id":"123","parse_mode":"Markdown","text":")" + std::string(3000, 'a') + "\\n\"}");
    EXPECT_EQ(sends[1].body["text"], Json(std::string(2000, 'b')));
    EXPECT_EQ(sends[2].body["chat_id"], Json("123"));
    auto typing = fake.calls("sendChatAction");
    ASSERT_EQ(typing.size(), 1u);
    EXPECT_EQ(typing[0].body.dump(), R"({"action":"typing","chat_id":"-55"})");
}

// A reply of 9000 characters with no newline is sent in pieces. After the second sendMessage call
// fails, no more pieces are tried.
TEST_F(TelegramAdapterTest, AFailedPieceStopsTheReply) {
    ASSERT_TRUE(start().ok());
    fake.drop_send_message(2);
    auto sent = test::run_on(app, adapter->send_message("tg:1", std::string(9000, 'x')));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().rfind("Failed to send Telegram message: ", 0), 0u) << sent.error();
    EXPECT_EQ(sent.error().find("SECRET"), std::string::npos);
    EXPECT_EQ(fake.calls("sendMessage").size(), 2u);  // the third piece was never sent

    // Typing never fails, even when the API cannot be reached.
    settings.telegram_api_base = "http://127.0.0.1:1";
    // This adapter is never started; send_typing still returns, swallowing the connection error,
    // while send_message reports it.
    auto offline = std::make_shared<TelegramAdapter>(app.executor(), kToken, settings);
    test::run_on(app, offline->send_typing("tg:1"));
    auto refused = test::run_on(app, offline->send_message("tg:1", "hi"));
    EXPECT_FALSE(refused.ok());
}

// A piece the Bot API refuses is not sent: markup it cannot read goes again as
// plain text, flood control is waited out, and any other refusal fails the reply.
TEST_F(TelegramAdapterTest, RefusedPiecesAreResentOrReported) {
    ASSERT_TRUE(start().ok());
    Json parse = {{"ok", false}, {"error_code", 400}, {"description", "Bad Request: can't parse entities: Can't find end of the entity"}};
    Json flood = {
        {"ok", false}, {"error_code", 429}, {"description", "Too Many Requests: retry after 1"}, {"parameters", {{"retry_after", 1}}}};
    Json missing = {{"ok", false}, {"error_code", 400}, {"description", "Bad Request: chat not found"}};
    struct Case {
        std::vector<std::pair<int, Json>> refusals;
        std::string error;           // empty: sent
        std::vector<bool> markdown;  // per request made
    } cases[] = {
        {{{400, parse}}, "", {true, false}},
        {{{429, flood}}, "", {true, true}},
        {{{400, parse}, {429, flood}}, "", {true, false, false}},
        {{{400, missing}}, "Failed to send Telegram message: Bad Request: chat not found", {true}},
        {{{400, parse}, {400, parse}},
         "Failed to send Telegram message: Bad Request: can't parse entities: Can't find end of the entity",
         {true, false}},
        {{{502, Json("bad gateway")}}, "Failed to send Telegram message: HTTP status 502", {true}},
    };
    // Refusals are queued ahead of the send and answer its requests in order. The markdown list
    // records whether each request carried parse_mode. For example, a parse refusal followed by a
    // flood refusal gives a Markdown request, a plain one, and a plain retry after the wait.
    for (const auto& c : cases) {
        std::size_t before = fake.calls("sendMessage").size();
        for (const auto& [status, body] : c.refusals) fake.refuse_send_message(status, body);
        auto sent = test::run_on(app, adapter->send_message("tg:9", "see my_file"));
        EXPECT_EQ(sent.ok() ? std::string() : sent.error(), c.error);
        auto calls = fake.calls("sendMessage");
        std::vector<bool> markdown;
        for (std::size_t i = before; i < calls.size(); ++i) {
            markdown.push_back(calls[i].body.contains("parse_mode"));
            EXPECT_EQ(calls[i].body["text"], Json("see my_file"));
        }
        EXPECT_EQ(markdown, c.markdown) << c.error;
    }
    // The flood control wait was honoured.
    auto calls = fake.calls("sendMessage");
    // The first case made calls 0 and 1, so calls 2 and 3 are the second case's refused request
    // and its retry after retry_after 1.
    EXPECT_GE(calls[3].at - calls[2].at, std::chrono::seconds(1));

    // A refused piece of several stops the reply: the rest is not sent.
    std::size_t before = fake.calls("sendMessage").size();
    // The first piece gets an ok answer and the second is refused with 403. So exactly two
    // requests are made, and the third piece is never sent.
    fake.refuse_send_message(200, {{"ok", true}});
    fake.refuse_send_message(403, {{"ok", false}, {"description", "Forbidden: bot was blocked by the user"}});
    auto sent = test::run_on(app, adapter->send_message("tg:9", std::string(9000, 'x')));
    EXPECT_EQ(sent.error(), "Failed to send Telegram message: Forbidden: bot was blocked by the user");
    EXPECT_EQ(fake.calls("sendMessage").size(), before + 2);
}

// An update the reader cannot use is confirmed and skipped; those after it arrive.
TEST_F(TelegramAdapterTest, AnUnusableUpdateDoesNotHoldBackTheRest) {
    ASSERT_TRUE(start().ok());
    Json text_id = {{"id", "42"}, {"is_bot", false}, {"first_name", "Mallory"}};
    auto bad = fake.push_update(text_message(7, text_id, "odd"));
    fake.push_update(text_message(7, user(5, "Alice"), "after it"));
    auto message = test::next_inbound(*queue);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->prompt, "after it");
    std::string expected = "timeout=30&offset=" + std::to_string(bad + 2);
    EXPECT_TRUE(fake.wait_until([&](const std::vector<test::FakeTelegram::Call>& calls) {
        return std::any_of(calls.begin(), calls.end(),
                           [&](const auto& call) { return call.method == "getUpdates" && call.query == expected; });
    }));
    EXPECT_FALSE(queue->try_receive());
}

// An update whose id no offset can confirm (negative, or too large for id + 1)
// is skipped with a log line; the offset stays valid and the poll goes on.
TEST_F(TelegramAdapterTest, UpdatesWithHostileIdsAreSkipped) {
    // Only update 41 can be used, so the next poll's offset is 42. INT64_MAX has no id + 1, and
    // the others are negative, above int64 or past kMaxUpdateId. The raw answer is queued before
    // start(), so the first poll receives this whole batch.
    auto update = [](Json id, const char* text) {
        return Json{{"update_id", std::move(id)}, {"message", text_message(7, user(5, "M"), text)}};
    };
    Json result = Json::array({update(INT64_MAX, "largest"), update(-5, "negative"), update(INT64_MIN, "smallest"),
                               update(std::uint64_t{18446744073709551615u}, "past int64"),
                               update(channels::telegram::kMaxUpdateId + 1, "past"), update(41, "usable")});
    fake.push_raw_answer({{"ok", true}, {"result", result}});
    ASSERT_TRUE(start().ok());
    auto message = test::next_inbound(*queue);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->prompt, "usable");
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 2));
    auto polls = fake.calls("getUpdates");
    EXPECT_EQ(polls[1].query, "timeout=30&offset=42");
    // Later updates still arrive.
    fake.push_update(text_message(7, user(5, "Alice"), "after"));
    message = test::next_inbound(*queue);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->prompt, "after");
    EXPECT_FALSE(queue->try_receive());
}

// Flood control's wait has one cap: a poll waits at most that long, and a
// message asked to wait longer is not sent again.
TEST_F(TelegramAdapterTest, FloodControlWaitsHaveOneCap) {
    using channels::telegram::kMaxRetryAfter;
    // Calls the poll-answer reader directly: a retry_after of 86400 s is cut to kMaxRetryAfter, in
    // place of the 200 ms default pause passed in.
    auto answer = channels::telegram::read_poll_answer(R"({"ok":false,"error_code":429,"parameters":{"retry_after":86400}})",
                                                       std::chrono::milliseconds(200));
    EXPECT_EQ(answer.pause, std::chrono::milliseconds(kMaxRetryAfter));

    ASSERT_TRUE(start().ok());
    // One second past the cap, so the send gives up after its single request and reports the
    // refusal's description.
    const auto seconds = kMaxRetryAfter.count() + 1;
    fake.refuse_send_message(429, {{"ok", false},
                                   {"error_code", 429},
                                   {"description", "Too Many Requests: retry after " + std::to_string(seconds)},
                                   {"parameters", {{"retry_after", seconds}}}});
    auto sent = test::run_on(app, adapter->send_message("tg:9", "hi"));
    EXPECT_EQ(sent.error(), "Failed to send Telegram message: Too Many Requests: retry after " + std::to_string(seconds));
    EXPECT_EQ(fake.calls("sendMessage").size(), 1u);
}

TEST_F(TelegramAdapterTest, SilentOrOversizedAnswersEndTheCallWithoutTheToken) {
    test::ScriptedHttpServer api;
    std::string prefix = std::string("/bot") + kToken + "/";
    test::ScriptedReply silent;
    silent.stall = true;
    // (32u << 20) + 1 is one byte over 32 MiB, so getMe fails on size and not on time.
    api.on(prefix + "getMe", {200, {}, test::filler((32u << 20) + 1)});
    // A stalled reply never answers, so these calls end only through request_timeout.
    api.on(prefix + "sendMessage", silent);
    api.on(prefix + "sendChatAction", silent);
    settings.telegram_api_base = "http://127.0.0.1:" + std::to_string(api.port());
    // Time enough to carry 32 MB on a loaded machine: the answer is cut at its size, not its time.
    settings.request_timeout = std::chrono::seconds(120);
    EXPECT_EQ(start().error(), "Failed to connect to Telegram: response too large");

    // Long enough for each request to reach the server however busy the machine.
    settings.request_timeout = std::chrono::seconds(2);
    make();
    auto sent = test::run_on(app, adapter->send_message("tg:1", "hi"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().rfind("Failed to send Telegram message: ", 0), 0u) << sent.error();
    EXPECT_EQ(sent.error().find("SECRET"), std::string::npos) << sent.error();
    test::run_on(app, adapter->send_typing("tg:1"));  // gives up too, and quietly
    // The server notes a request on its own thread, which may lag behind the client.
    ASSERT_TRUE(api.wait_for_requests(3)) << api.requests().size();
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].headers["content-type"], "application/json");
    EXPECT_EQ(requests[1].headers["user-agent"], "VaxoTrel/" VT_APP_VERSION);
}

// The first poll is refused with retry_after 1, so the second comes at least a second later. The
// 409 carries no retry_after, so the third waits the configured 200 ms.
TEST_F(TelegramAdapterTest, RefusedPollsPauseInsteadOfHammering) {
    fake.push_raw_answer({{"ok", false}, {"error_code", 429}, {"description", "Too Many Requests"}, {"parameters", {{"retry_after", 1}}}});
    fake.push_raw_answer({{"ok", false}, {"error_code", 409}, {"description", "Conflict"}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 3));
    auto polls = fake.calls("getUpdates");
    EXPECT_GE(polls[1].at - polls[0].at, std::chrono::seconds(1));         // retry_after honoured
    EXPECT_GE(polls[2].at - polls[1].at, std::chrono::milliseconds(200));  // the configured pause
    // The poll still works afterwards.
    fake.push_update(text_message(1, user(2, "Z"), "after"));
    auto message = test::next_inbound(*queue);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->prompt, "after");
}

// A poll that cannot reach the Bot API is written to the app's log, without the token.
TEST_F(TelegramAdapterTest, PollingErrorsGoToTheLog) {
    auto api = std::make_unique<test::ScriptedHttpServer>();
    api->on(std::string("/bot") + kToken + "/getMe", {200, {}, R"({"ok":true,"result":{"first_name":"Gone"}})"});
    settings.telegram_api_base = "http://127.0.0.1:" + std::to_string(api->port());
    // A ring buffer of 20 lines, formatted as "level|message", is attached to the adapter's logger
    // so the test can read the warnings.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20);
    sink->set_pattern("%l|%v");
    auto logger = log::get("vaxo_trel_lib::channels::telegram");
    logger->sinks().push_back(sink);
    test::ScriptedReply stalled;
    stalled.stall = true;
    api->on(std::string("/bot") + kToken + "/getUpdates", stalled);
    ASSERT_TRUE(start().ok());
    // getUpdates is stalled when the server goes away, so the open poll fails with a connection
    // error that is logged as a warning.
    api.reset();  // the service goes away under the poll
    auto logged = [&] {
        for (const auto& line : sink->last_formatted()) {
            if (line.rfind("warning|[telegram] polling error: ", 0) == 0) return line;
        }
        return std::string();
    };
    // The order matters. The poll logs from its own thread, so the sink is detached only after
    // "polling stopped" is the last line. The assertions come after pop_back so that a failure
    // cannot leave the sink attached.
    bool seen = test::eventually([&] { return !logged().empty(); });
    // The poll logs on its own thread: it ends before the sink goes.
    test::run_on(app, adapter->stop());
    adapter.reset();
    bool ended = test::eventually([&] {
        auto lines = sink->last_formatted();
        return !lines.empty() && lines.back().find("polling stopped") != std::string::npos;
    });
    logger->sinks().pop_back();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(seen);
    EXPECT_EQ(logged().find("SECRET"), std::string::npos) << logged();
}

// The stop happens while a getUpdates is pending and an update is queued for it. The update still
// arrives, and then the poll task ends.
TEST_F(TelegramAdapterTest, StopEndsThePollAfterTheCurrentRequest) {
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1));
    fake.push_update(text_message(3, user(4, "Late"), "in flight"));
    test::run_on(app, adapter->stop());
    // The updates of the request in progress are still delivered...
    auto message = test::next_inbound(*queue);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->prompt, "in flight");
    // ...and then the task ends, releasing its end of the queue.
    EXPECT_TRUE(test::eventually([&] { return queue.use_count() == 1; }));
    auto polls = fake.calls("getUpdates").size();
    fake.push_update(text_message(3, user(4, "Late"), "too late"));
    // No poll follows the stop, so the update pushed afterwards is never requested.
    EXPECT_EQ(fake.calls("getUpdates").size(), polls);
}

}  // namespace
}  // namespace vt
