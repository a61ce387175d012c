/*
 * Handles one Discord channel's gateway events: ready stores the bot's user id in an async cell,
 * and message drops repeats and unwanted messages, strips mentions and pushes the rest onto the
 * inbound queue. message reads the id that ready stored, so until ready has run no message counts
 * as a mention.
 */
#include "channels/discord/discord_handler.h"

#include <algorithm>

#include "channels/types/platforms.h"
#include "channels/types/text.h"
#include "util/log.h"
#include "util/text_trim.h"
#include "util/unicode.h"
#include "util/log_safe.h"

namespace vt::channels::discord {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

auto logger() { return log::get("vaxo_trel_lib::channels::discord"); }

// The duplicate check keeps roughly the last hundred ids: when a push makes 101, the oldest 50 are
// dropped, leaving 51.
constexpr std::size_t kRememberedIds = 100;
constexpr std::size_t kForgottenAtOnce = 50;
constexpr std::size_t kExcerptBytes = 50;

// Renders an optional id in the log as Some(42) or None.
std::string debug_option(const std::optional<std::uint64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

}  // namespace

DiscordHandler::DiscordHandler(std::string channel_id, std::string trigger_word, InboundSender inbound)
    : channel_id_(std::move(channel_id)), trigger_word_(std::move(trigger_word)), inbound_(std::move(inbound)) {}

awaitable<void> DiscordHandler::ready(std::uint64_t user_id, std::string user_name) {
    co_await bot_user_id_.set(user_id);
    logger()->info("[discord] connected as {}", util::log_safe(user_name));
}

awaitable<void> DiscordHandler::message(DiscordMessage message) {
    logger()->info("[discord] message event: id={} author={} guild={} content={}", message.id, util::log_safe(message.author.name),
                   debug_option(message.guild_id), text::quoted(text::preview(message.content, kExcerptBytes)));
    {
        // The lock is held only for the search and the push, and is released before the message is
        // filtered or queued.
        auto guard = co_await seen_message_ids_.mutex().lock();
        auto& seen = seen_message_ids_.unsafe_value();
        if (std::find(seen.begin(), seen.end(), message.id) != seen.end()) {
            logger()->info("[discord] duplicate message id={}, skipping", message.id);
            co_return;
        }
        seen.push_back(message.id);
        if (seen.size() > kRememberedIds) seen.erase(seen.begin(), seen.begin() + kForgottenAtOnce);
    }

    bool from_server = message.guild_id.has_value();
    auto bot_id = co_await bot_user_id_.get();
    // Before ready has stored the bot's id, no message counts as mentioning the bot.
    bool mentioned = bot_id && std::find(message.mentions.begin(), message.mentions.end(), *bot_id) != message.mentions.end();

    bool filtered = message.author.bot || vt::text::is_blank(message.content);
    // Direct messages (no guild) pass without a mention. A server message that doesn't mention the
    // bot passes only if it contains the trigger word, compared in lower case, and an empty
    // trigger word drops it.
    if (!filtered && from_server && !mentioned) {
        filtered = trigger_word_.empty() || unicode::to_lower(message.content).find(unicode::to_lower(trigger_word_)) == std::string::npos;
    }
    if (filtered) {
        logger()->info("[discord] message id={} filtered out", message.id);
        co_return;
    }

    std::string cleaned = strip_mentions(message.content);
    // A message that held only mentions ends here without a log line.
    if (cleaned.empty()) co_return;
    logger()->info("[discord] forwarding message id={} content={}", message.id, text::quoted(text::preview(cleaned, kExcerptBytes)));

    InboundMessage inbound;
    inbound.channel_id = channel_id_;
    inbound.platform = kDiscord;
    inbound.chat_id = std::string(chat_id_prefix(kDiscord)) + std::to_string(message.channel_id);
    inbound.sender = std::to_string(message.author.id);
    inbound.sender_name = message.author.name;
    inbound.prompt = std::move(cleaned);
    co_await inbound_.send(std::move(inbound));
}

}  // namespace vt::channels::discord
