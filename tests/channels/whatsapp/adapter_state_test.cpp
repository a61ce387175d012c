/*
 * Checks the WhatsApp adapter's shared state and the plain helpers beside it. status() reads the
 * connected and last_error cells, which a helper coroutine writes under each cell's own mutex.
 * scoped_status builds a status straight from its arguments, and chat ids get a single lowercase
 * prefix.
 */
#include "channels/whatsapp/adapter_state.h"

#include <gtest/gtest.h>

#include "support/run_awaitable.h"

namespace wa = vt::channels::whatsapp;

namespace {

// Writes connected and then last_error. The inner block drops the first guard before the second
// lock is taken, so both cells are never held at once.
boost::asio::awaitable<void> set_cells(wa::WhatsAppAdapter* a, bool connected, std::optional<std::string> error) {
    {
        auto g = co_await a->connected->mutex.lock();
        a->connected->value = connected;
    }
    auto g = co_await a->last_error->mutex.lock();
    a->last_error->value = std::move(error);
}

}  // namespace

TEST(WhatsAppAdapterState, StatusFollowsCells) {
    wa::WhatsAppAdapter adapter;
    auto fresh = vt::test::run_awaitable(adapter.status());
    // A new adapter reports an empty id and name, platform "whatsapp", not connected, and neither
    // a bot name nor an error.
    EXPECT_EQ(fresh, (wa::ChannelStatus{"", "", "whatsapp", false, std::nullopt, std::nullopt}));
    EXPECT_TRUE(adapter.recent_outbound->value.empty());
    EXPECT_FALSE(adapter.client->value.has_value());

    struct Case {
        bool connected;
        std::optional<std::string> error;
        std::optional<std::string> bot_name;
    };
    // bot_name depends only on connected ("WhatsApp" when true, none when false). The error cell
    // passes through unchanged in either state.
    const Case cases[] = {
        {true, std::nullopt, "WhatsApp"},
        {true, "Connection lost", "WhatsApp"},
        {false, "Logged out - re-pair required", std::nullopt},
        {false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto set = [](wa::WhatsAppAdapter* target, bool connected, std::optional<std::string> error) -> boost::asio::awaitable<bool> {
            co_await set_cells(target, connected, std::move(error));
            co_return true;
        };
        vt::test::run_awaitable(set(&adapter, c.connected, c.error));
        auto s = vt::test::run_awaitable(adapter.status());
        EXPECT_EQ(s, (wa::ChannelStatus{"", "", "whatsapp", c.connected, c.bot_name, c.error}));
    }
}

TEST(WhatsAppAdapterState, ScopedStatusCopiesArguments) {
    auto s = wa::scoped_status("ch1", "Family", true, "WhatsApp", "boom");
    EXPECT_EQ(s, (wa::ChannelStatus{"ch1", "Family", "whatsapp", true, "WhatsApp", "boom"}));
}

TEST(WhatsAppAdapterState, NormalizeChatId) {
    const std::pair<const char*, const char*> cases[] = {
        {"4915112345678@s.whatsapp.net", "wa:4915112345678@s.whatsapp.net"},
        {"wa:4915112345678@s.whatsapp.net", "wa:4915112345678@s.whatsapp.net"},
        {"wa:", "wa:"},
        {"", "wa:"},
        {"wa", "wa:wa"},
        {"WA:123@g.us", "wa:WA:123@g.us"},
        {"wa:wa:123@g.us", "wa:wa:123@g.us"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(wa::normalize_whatsapp_chat_id(in), out) << in;
}
