/*
 * Wraps one Discord bot token as a channel: start builds the message handler, a REST client and a
 * gateway client, checks the token by asking REST for the bot's own user, and only then fills its
 * three cells and runs the gateway in a detached task. The cells tie the other methods together:
 * status reads the bot name, send_message and send_typing read the REST client under that cell's
 * lock, and stop empties all three, so later sends fail with "Discord not connected" until the
 * next start.
 */
#include "channels/discord/discord_adapter.h"

#include <boost/asio/co_spawn.hpp>

#include "channels/types/platforms.h"
#include "channels/types/text.h"
#include "util/detached_task.h"
#include "util/log.h"
#include "util/log_safe.h"

namespace vt::channels::discord {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

auto logger() { return log::get("vaxo_trel_lib::channels::discord"); }

// Runs the gateway client until it ends, on an error or by a shutdown.
awaitable<void> client_task(std::shared_ptr<DiscordGateway> gateway) {
    // run returns only when the gateway's loop ends; stopping() tells a requested shutdown apart
    // from a failure, so only a failure is logged as an error.
    auto outcome = co_await gateway->run();
    if (gateway->stopping()) {
        logger()->info("[discord] shutting down");
    } else if (!outcome) {
        logger()->error("[discord] client error: {}", util::log_safe(outcome.error()));
    }
}

}  // namespace

std::optional<std::uint64_t> parse_channel_id(std::string_view chat_id) {
    const auto prefix = chat_id_prefix(kDiscord);
    // The platform prefix and one leading '+' are each optional: "discord:+123", "+123" and "123"
    // all give 123.
    if (chat_id.rfind(prefix, 0) == 0) chat_id.remove_prefix(prefix.size());
    if (!chat_id.empty() && chat_id.front() == '+') chat_id.remove_prefix(1);
    if (chat_id.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : chat_id) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying: value * 10 + digit fits only while value <= (UINT64_MAX -
        // digit) / 10, so a 21-digit id yields none instead of wrapping.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // Zero, as from "000", is rejected, so only positive ids pass.
    if (value == 0) return std::nullopt;
    return value;
}

DiscordAdapter::DiscordAdapter(asio::any_io_executor executor, ChannelSettings settings)
    : executor_(executor), settings_(std::move(settings)) {}

awaitable<Result<ChannelStatus>> DiscordAdapter::start(std::string token, std::string channel_id, std::string trigger_word,
                                                       InboundSender inbound, std::shared_ptr<CancelToken> cancel) {
    auto handler = std::make_shared<DiscordHandler>(std::move(channel_id), std::move(trigger_word), std::move(inbound));
    auto rest = std::make_shared<DiscordRest>(settings_.discord_api_base, token, settings_.request_timeout);
    // The gateway is built before the token check but runs only after it passes; on any failure
    // below it is dropped unstarted and the cells keep what they held.
    auto gateway = DiscordGateway::create(executor_, token, kGatewayIntents, handler, settings_);
    if (!gateway) co_return fail("Failed to create Discord client: " + gateway.error());
    // The token check; a cancelled token ends this request, and start fails with the prefixed
    // error.
    auto user = co_await rest->current_user(std::move(cancel));
    if (!user) co_return fail("Failed to get bot info: " + user.error());

    // The cells are filled only after the check succeeds, so status reports connected, meaning a
    // bot name is present, only from here on.
    co_await bot_name_.set(user->name);
    co_await shard_manager_.set(*gateway);
    co_await http_.set(rest);
    // Detached: start returns while the gateway keeps running, and the gateway's end is only
    // logged by client_task.
    asio::co_spawn(executor_, client_task(*gateway), detached_logged("discord client"));

    ChannelStatus status;
    status.platform = kDiscord;
    status.connected = true;
    status.bot_name = user->name;
    co_return status;
}

awaitable<ChannelStatus> DiscordAdapter::status() {
    auto name = co_await bot_name_.get();
    ChannelStatus status;
    status.platform = kDiscord;
    // Connected means nothing more than a stored bot name, which start sets and stop clears.
    status.connected = name.has_value();
    status.bot_name = std::move(name);
    co_return status;
}

awaitable<Result<void>> DiscordAdapter::send_message(std::string chat_id, std::string text) {
    // Held for the whole send, so the pieces of one reply stay together.
    auto guard = co_await http_.mutex().lock();
    auto rest = http_.unsafe_value();
    if (!rest) co_return fail("Discord not connected");
    auto channel = parse_channel_id(chat_id);
    if (!channel) co_return fail("Invalid channel ID");
    // Text longer than kMaxMessageBytes goes out as several messages; the first failing piece ends
    // the send, with earlier pieces already delivered.
    for (const auto& piece : text::split_message(text, kMaxMessageBytes)) {
        auto sent = co_await rest->send_message(*channel, piece);
        if (!sent) co_return fail("Failed to send Discord message: " + sent.error());
    }
    co_return Result<void>{};
}

awaitable<Result<void>> DiscordAdapter::send_typing(std::string chat_id) {
    auto guard = co_await http_.mutex().lock();
    auto rest = http_.unsafe_value();
    if (!rest) co_return fail("Discord not connected");
    auto channel = parse_channel_id(chat_id);
    if (!channel) co_return fail("Invalid channel ID");
    // The typing request's result is discarded: once connected and given a valid id, the call
    // reports success even if Discord refused it.
    auto typed = co_await rest->trigger_typing(*channel);
    (void)typed;
    co_return Result<void>{};
}

awaitable<void> DiscordAdapter::stop() {
    {
        auto guard = co_await shard_manager_.mutex().lock();
        // Taking the gateway out of its cell leaves null behind, so a second stop finds nothing to
        // shut down.
        auto gateway = std::exchange(shard_manager_.unsafe_value(), nullptr);
        if (gateway) co_await gateway->shutdown();
    }
    // Cleared only after the gateway is down; status then reports disconnected and sends fail with
    // "Discord not connected".
    co_await bot_name_.set(std::nullopt);
    co_await http_.set(nullptr);
}

}  // namespace vt::channels::discord
