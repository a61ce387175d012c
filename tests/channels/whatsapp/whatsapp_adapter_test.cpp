/*
 * Runs the WhatsApp channel end to end against FakeWhatsAppPlatform. The fixture wires it into an
 * app with a bot manager, sender policy and channel bridge, registers the bridge's commands and
 * starts a three-thread runtime. Tests act only through commands such as connect_channel,
 * send_channel_message, list_channels and disconnect_channel. They push client events through the
 * fake client and read what the app emits from the event log. Most tests first call connect(),
 * which waits until the adapter holds the running client.
 */
#include "channels/whatsapp/adapter_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "bot_manager/bot_manager.h"
#include "channels/bridge/channel_bridge.h"
#include "channels/support/channel_test_env.h"
#include "channels/support/fake_whatsapp.h"
#include "fakes/event_log.h"
#include "core/command_registry.h"
#include "policies/sender/sender_policy.h"
#include "support/test_env.h"

namespace vt {
namespace {

namespace wa = channels::whatsapp;
namespace wb = channels::whatsapp_backend;
using channels::bridge::ChannelBridge;
using test::FakeWhatsAppClient;
using test::FakeWhatsAppPlatform;
using wb::JidAddress;

const JidAddress kAnn{"555", "s.whatsapp.net", 0, 0, 0};
const JidAddress kAnnPhone{"555", "s.whatsapp.net", 0, 4, 0};
const JidAddress kGroup{"1203", "g.us", 0, 0, 0};
const JidAddress kOwn{"491", "s.whatsapp.net", 0, 0, 0};
const JidAddress kOwnLid{"8800", "lid", 0, 0, 0};

// Wrapper slots hold shared pointers to const content, so each nested message is moved into a new
// allocation.
std::shared_ptr<const wa::MessageContent> wrap(wa::MessageContent inner) {
    return std::make_shared<const wa::MessageContent>(std::move(inner));
}

class WhatsAppChannelTest : public ::testing::Test {
protected:
    // Own addresses are set before the bridge exists; they back the self-chat redirect checked in
    // the reply test. The runtime starts last, once every piece is managed and the commands are
    // registered.
    void SetUp() override {
        platform->own = wa::OwnAddresses{kOwn, kOwnLid};
        app.manage(std::static_pointer_cast<wa::ClientPlatform>(platform));
        bots = std::make_shared<bot_manager::BotManager>(app);
        senders = std::make_shared<policies::sender::SenderPolicyState>();
        bridge = ChannelBridge::create(app, bots, senders);
        app.manage(bridge);
        channels::bridge::register_commands(registry);
        app.start_runtime(3);
    }
    // Disconnects every channel still listed, so each client is aborted while the app and its
    // runtime are still alive.
    void TearDown() override {
        for (const auto& status : test::run_on(app, bridge->list_channels())) {
            (void)test::run_on(app, bridge->disconnect_channel(status.id));
        }
    }
    test::Answer call(const std::string& name, Json args = Json::object()) { return test::call(app, registry, name, std::move(args)); }
    // Connects "wa-main" and waits until its client runs.
    std::shared_ptr<FakeWhatsAppClient> connect() {
        // The answer comes back at once with connected false and no bot name or error, before the
        // client has started.
        auto answer = call("connect_channel", {{"id", "wa-main"}, {"name", "Phone"}, {"platform", "whatsapp"}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value,
                  Json::parse(R"({"id":"wa-main","name":"Phone","platform":"whatsapp","connected":false,"bot_name":null,"error":null})"));
        std::shared_ptr<FakeWhatsAppClient> client;
        // Polls until the platform has built a client, that client has a handle, and a probe send
        // gets past the not-connected check.
        EXPECT_TRUE(test::eventually([&] {
            client = platform->latest();
            return client && client->handle && sendable();
        }));
        return client;
    }
    // True once the adapter holds the running client.
    bool sendable() {
        // "probe" has no server part, so once a client is held this send fails at parsing, like
        // "wa:555" in the reply test, and never reaches the sent list. Only the not-connected
        // message means the adapter is still empty.
        auto answer = call("send_channel_message", {{"channelId", "wa-main"}, {"chatId", "probe"}, {"text", "x"}});
        return answer.value != Json("WhatsApp client is not connected");
    }
    void deliver(const std::shared_ptr<FakeWhatsAppClient>& client, wa::ClientEvent event) {
        // Runs the delivery on the app's runtime and waits for it to finish.
        test::run_on(app, client->deliver(std::move(event)));
    }
    // The first listed channel; each test has at most one.
    Json status() { return call("list_channels").value.at(0); }
    std::vector<std::string> prompts() {
        std::vector<std::string> out;
        // Flattens each forwarded message into "chat sender name: prompt", so one string shows
        // both the addressing and the text.
        for (const auto& m : events.of("trel:channel-message")) {
            out.push_back(m["chat_id"].get<std::string>() + " " + m["sender"].get<std::string>() + " " +
                          m["sender_name"].get<std::string>() + ": " + m["prompt"].get<std::string>());
        }
        return out;
    }
    // Waits for at least expected messages, then returns the actual count, so callers comparing it
    // with expected also notice extras that already arrived.
    std::size_t settle_messages(std::size_t expected) {
        EXPECT_TRUE(events.wait_for_at_least("trel:channel-message", expected));
        return events.of("trel:channel-message").size();
    }

    // The temporary home whose config folder holds the session database that the store case
    // replaces.
    test::TempHome home;
    // Points the session bus variable at a path that does not exist, for the whole life of the
    // fixture.
    test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/vaxotrel-test-bus")};
    App app;
    // After the app: its clients hold I/O objects of the app's runtime, so they must go before it does.
    std::shared_ptr<FakeWhatsAppPlatform> platform = std::make_shared<FakeWhatsAppPlatform>();
    test::EventLog events{app};
    CommandRegistry registry;
    std::shared_ptr<bot_manager::BotManager> bots;
    std::shared_ptr<policies::sender::SenderPolicyState> senders;
    std::shared_ptr<ChannelBridge> bridge;
};

TEST_F(WhatsAppChannelTest, PairsConnectsAndLogsOut) {
    EXPECT_EQ(call("whatsapp_available").value, Json(true));
    auto client = connect();
    ASSERT_TRUE(client);
    // The client's device record was made through the session store.
    EXPECT_EQ(client->device.registration_id, 77u);

    // The QR and pairing code are each forwarded once, as their own event carrying the raw string.
    // The other event emits neither.
    deliver(client, wa::PairingQrEvent{"2@qr,code"});
    deliver(client, wa::PairingCodeEvent{"ABCD-1234"});
    deliver(client, wa::OtherEvent{"history_sync"});
    EXPECT_EQ(events.of("trel:whatsapp-qr"), std::vector<Json>{Json("2@qr,code")});
    EXPECT_EQ(events.of("trel:whatsapp-pairing-code"), std::vector<Json>{Json("ABCD-1234")});

    struct Step {
        wa::ClientEvent event;
        const char* status;
    };
    // Each event must produce exactly one status event equal to the listed one, and list_channels
    // must match it. The bot name shows only while connected; logging out sets the re-pair error
    // and the next connect clears it.
    std::vector<Step> steps = {
        {wa::ConnectedEvent{},
         R"({"id":"wa-main","name":"Phone","platform":"whatsapp","connected":true,"bot_name":"WhatsApp","error":null})"},
        {wa::DisconnectedEvent{},
         R"({"id":"wa-main","name":"Phone","platform":"whatsapp","connected":false,"bot_name":null,"error":null})"},
        {wa::LoggedOutEvent{},
         R"({"id":"wa-main","name":"Phone","platform":"whatsapp","connected":false,"bot_name":null,"error":"Logged out - re-pair required"})"},
        {wa::ConnectedEvent{},
         R"({"id":"wa-main","name":"Phone","platform":"whatsapp","connected":true,"bot_name":"WhatsApp","error":null})"},
    };
    for (auto& step : steps) {
        events.clear();
        deliver(client, step.event);
        EXPECT_EQ(events.of("trel:channel-status"), std::vector<Json>{Json::parse(step.status)});
        EXPECT_EQ(status(), Json::parse(step.status));
    }
    // Connecting flushed the device record into the store.
    EXPECT_GE(client->flushes.load(), 2);
    EXPECT_FALSE(client->device_dirty);

    ASSERT_TRUE(call("disconnect_channel", {{"id", "wa-main"}}).ok);
    // Disconnecting aborts the running client's handle and flushes the device record once more.
    EXPECT_TRUE(client->handle->aborted.load());
    EXPECT_GE(client->flushes.load(), 3);
}

TEST_F(WhatsAppChannelTest, InboundTextThroughEachWrapper) {
    auto client = connect();
    ASSERT_TRUE(client);
    struct Case {
        std::string name;
        wa::MessageContent content;
        std::optional<std::string> prompt;
    };
    auto text = [](std::string t) {
        wa::MessageContent c;
        c.conversation = std::move(t);
        return c;
    };
    // Puts inner into the given wrapper slot (a pointer to member), so one helper builds every
    // wrapper kind.
    auto wrapped = [&](std::shared_ptr<const wa::MessageContent> wa::MessageContent::*slot, wa::MessageContent inner) {
        wa::MessageContent c;
        c.*slot = wrap(std::move(inner));
        return c;
    };
    wa::MessageContent extended;
    extended.extended_text = "with a link https://example.test";
    wa::MessageContent both;
    both.conversation = "";
    both.extended_text = "extended wins over empty";
    wa::MessageContent image;
    image.kind = "image";
    image.caption = "a captioned image";
    wa::MessageContent reaction;
    reaction.kind = "reaction";
    wa::MessageContent sticker;
    sticker.kind = "sticker";
    // Text is forwarded verbatim, spaces included, and extended text is used when the plain text
    // is empty. Each wrapper is opened, including device_sent around ephemeral, but the same
    // wrapper twice yields nothing. Empty text, a captioned image, a reaction and a sticker are
    // also dropped.
    std::vector<Case> cases = {
        {"plain", text("  hello bot  "), "  hello bot  "},
        {"extended", extended, "with a link https://example.test"},
        {"empty plain, extended", both, "extended wins over empty"},
        {"device sent", wrapped(&wa::MessageContent::device_sent, text("from my laptop")), "from my laptop"},
        {"disappearing", wrapped(&wa::MessageContent::ephemeral, text("vanishing")), "vanishing"},
        {"view once", wrapped(&wa::MessageContent::view_once, text("once")), "once"},
        {"view once v2", wrapped(&wa::MessageContent::view_once_v2, text("once again")), "once again"},
        {"document with caption", wrapped(&wa::MessageContent::document_with_caption, text("doc text")), "doc text"},
        {"edited", wrapped(&wa::MessageContent::edited, text("fixed typo")), "fixed typo"},
        {"nested in order", wrapped(&wa::MessageContent::device_sent, wrapped(&wa::MessageContent::ephemeral, text("deep"))), "deep"},
        {"same wrapper twice", wrapped(&wa::MessageContent::edited, wrapped(&wa::MessageContent::edited, text("too deep"))), std::nullopt},
        {"empty text", text(""), std::nullopt},
        {"captioned image", image, std::nullopt},
        {"reaction", reaction, std::nullopt},
        {"sticker", sticker, std::nullopt},
    };
    std::size_t expected = 0;
    // expected counts only the cases with a prompt. A case that should be dropped but gets
    // forwarded makes the total one too many.
    for (const auto& c : cases) {
        wa::MessageEvent m;
        // Every case reuses the same info; only the content changes between deliveries.
        m.info = {kAnn, kAnnPhone, false, "ID", "Ann"};
        m.content = c.content;
        deliver(client, m);
        if (c.prompt) ++expected;
        ASSERT_EQ(settle_messages(expected), expected) << c.name;
        if (c.prompt) {
            auto last = events.of("trel:channel-message").back();
            EXPECT_EQ(last["prompt"], Json(*c.prompt)) << c.name;
        }
    }
    events.clear();
    // A group message: the group is the chat, the participant the sender; no push name falls back to the sender.
    deliver(client, FakeWhatsAppClient::text_message(kGroup, kAnnPhone, "in the group", ""));
    settle_messages(1);
    // The sender keeps its fourth field as ":4". With no push name, it also stands in as the
    // sender name.
    EXPECT_EQ(prompts(), std::vector<std::string>{"wa:1203@g.us 555:4@s.whatsapp.net 555:4@s.whatsapp.net: in the group"});
    auto message = events.of("trel:channel-message").at(0);
    EXPECT_EQ(message["channel_id"], Json("wa-main"));
    EXPECT_EQ(message["platform"], Json("whatsapp"));
}

TEST_F(WhatsAppChannelTest, RepliesSuppressTheirEchoAndReportErrors) {
    auto client = connect();
    ASSERT_TRUE(client);
    auto send = [&](const std::string& chat, const std::string& text) {
        return call("send_channel_message", {{"channelId", "wa-main"}, {"chatId", chat}, {"text", text}});
    };
    const std::string long_text(70000, 'x');
    // Chat ids work with or without the wa: prefix. The 70000-character text reaches the client as
    // one send of full length.
    ASSERT_TRUE(send("wa:555@s.whatsapp.net", "hello Ann").ok);
    ASSERT_TRUE(send("555@s.whatsapp.net", long_text).ok);
    // Replies to our own chat go to the phone-number address without device part.
    ASSERT_TRUE(send("wa:491:3@s.whatsapp.net", "note to self").ok);
    // The own lid is redirected to the own number as well, since the number is known.
    ASSERT_TRUE(send("wa:8800@lid", "via lid").ok);
    auto sent = client->sent_texts();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].to, kAnn);
    EXPECT_EQ(sent[1].text.size(), long_text.size());
    EXPECT_EQ(sent[2].to, kOwn);
    EXPECT_EQ(sent[3].to, kOwn);

    // Each echo is dropped once, by id or by chat and text; what the user types on the phone passes.
    deliver(client, client->own_message(kAnn, "MSG-1", "hello Ann"));
    deliver(client, client->own_message(kAnn, "MSG-2", long_text));
    deliver(client, client->own_message(JidAddress{"491", "s.whatsapp.net", 0, 3, 0}, "MSG-3", "note to self"));
    deliver(client, client->own_message(kOwnLid, "MSG-4", "via lid"));
    // The first four echoes each consume one record. This repeat of MSG-1 finds none left, so it
    // is forwarded as the user's own message, named Me.
    deliver(client, client->own_message(kAnn, "MSG-1", "hello Ann"));
    settle_messages(1);
    EXPECT_EQ(prompts(), std::vector<std::string>{"wa:555@s.whatsapp.net 491@s.whatsapp.net Me: hello Ann"});

    // An echo that overtakes the send's confirmation is dropped as well.
    events.clear();
    // The client delivers the echo while the send is still in flight, so it meets a pending record
    // rather than a confirmed one.
    client->echo_during_send = true;
    ASSERT_TRUE(send("wa:555@s.whatsapp.net", "fast echo").ok);
    client->echo_during_send = false;
    // Ann's marker is the only message that appears, which shows the fast echo was dropped.
    deliver(client, FakeWhatsAppClient::text_message(kAnn, kAnn, "marker"));
    settle_messages(1);
    EXPECT_EQ(prompts(), std::vector<std::string>{"wa:555@s.whatsapp.net 555@s.whatsapp.net Ann: marker"});

    // Errors, and a failed send leaves no record behind.
    events.clear();
    // From here on, every send reaches the client and fails with this error.
    client->send_error = "network down";
    struct Case {
        std::string chat;
        std::string error;
    };
    // "wa:555" fails at parsing for lack of a server part. The doubled prefix still parses and
    // reaches the failing send, as does the plain address.
    std::vector<Case> cases = {
        {"wa:555", "Invalid WhatsApp chat JID '555': missing server part"},
        {"wa:wa:555@s.whatsapp.net", "WhatsApp send failed: network down"},
        {"wa:555@s.whatsapp.net", "WhatsApp send failed: network down"},
    };
    for (const auto& c : cases) {
        auto answer = send(c.chat, "lost");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json(c.error)) << c.chat;
    }
    // A doubled prefix loses only one before parsing.
    EXPECT_EQ(client->parsed.at(client->parsed.size() - 2), "wa:555@s.whatsapp.net");
    // The failed send to Ann left no record behind, so the same text arriving from the phone is
    // forwarded.
    deliver(client, client->own_message(kAnn, "PHONE-1", "lost"));
    settle_messages(1);
    EXPECT_EQ(prompts(), std::vector<std::string>{"wa:555@s.whatsapp.net 491@s.whatsapp.net Me: lost"});

    ASSERT_TRUE(call("disconnect_channel", {{"id", "wa-main"}}).ok);
    // Once disconnected, the bridge no longer has a connected channel under this id.
    EXPECT_EQ(send("wa:555@s.whatsapp.net", "after").value, Json("No connected channel with id wa-main"));
    // An adapter that never got a client refuses to send.
    wa::WhatsAppAdapter idle;
    EXPECT_EQ(test::run_on(app, idle.send_message("wa:555@s.whatsapp.net", "hi")).error(), "WhatsApp client is not connected");
}

TEST_F(WhatsAppChannelTest, AStopDuringStartUpEndsTheSessionOnceItRuns) {
    // Holds back the platform's client start-up, so the disconnect lands while the session task is
    // still starting.
    platform->gate_open = false;
    ASSERT_TRUE(call("connect_channel", {{"id", "wa-main"}, {"name", "Phone"}, {"platform", "whatsapp"}}).ok);
    ASSERT_TRUE(call("disconnect_channel", {{"id", "wa-main"}}).ok);
    platform->gate_open = true;
    // The task still builds and runs the client, then finds the signal fired and aborts it.
    std::shared_ptr<FakeWhatsAppClient> client;
    ASSERT_TRUE(test::eventually([&] {
        client = platform->latest();
        return client && client->handle && client->handle->aborted.load();
    }));
    // The channel is gone from the list even though its client was built and run.
    EXPECT_EQ(call("list_channels").value, Json::array());
}

TEST_F(WhatsAppChannelTest, SessionFailuresShowInTheStatus) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    // The session database path under the temporary home.
    const auto db = home.path() / "config" / "VaxoTrel" / "vaxo-trel.db";
    // The cases run in order, and each arrange undoes the previous fault before setting its own:
    // build error, then run error, then a folder where the store's file was.
    std::vector<Case> cases = {
        {"build", [&] { platform->build_error = "no transport"; }, "Build error: no transport"},
        {"run",
         [&] {
             platform->build_error.reset();
             platform->run_error = "handshake refused";
         },
         "Run error: handshake refused"},
        {"store",
         [&] {
             platform->run_error.reset();
             std::filesystem::remove(db);
             std::filesystem::create_directories(db);  // a folder where the database file should be
         },
         "WhatsApp session store error: Database operation error: "},
    };
    for (const auto& c : cases) {
        c.arrange();
        events.clear();
        // connect_channel succeeds in every case; the failure only shows up later in the status.
        auto answer = call("connect_channel", {{"id", "wa-main"}, {"name", "Phone"}, {"platform", "whatsapp"}});
        ASSERT_TRUE(answer.ok) << c.name;
        ASSERT_TRUE(test::eventually([&] { return !status()["error"].is_null(); })) << c.name;
        // rfind at position 0 is a prefix check, so the store case matches however the database
        // message ends.
        EXPECT_EQ(status()["error"].get<std::string>().rfind(c.error, 0), 0u) << c.name << ": " << status()["error"];
        EXPECT_EQ(status()["connected"], Json(false));
        // The task's own status event carries the error (it may come before or after the bridge's).
        const Json error = status()["error"];
        EXPECT_TRUE(events.wait_until([&](const test::EventLog::Events& all) {
            return std::any_of(all.begin(), all.end(),
                               [&](const auto& e) { return e.first == "trel:channel-status" && e.second["error"] == error; });
        })) << c.name;
    }
}

}  // namespace
}  // namespace vt
