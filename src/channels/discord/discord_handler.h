#pragma once
// The gateway events of one Discord channel: remembers the bot's own user id
// from the ready event, and filters each message before it goes on the
// bridge's inbound queue.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/discord/discord_events.h"
#include "channels/types/async_cell.h"
#include "channels/types/inbound_queue.h"

namespace vt::channels::discord {

// Server messages, direct messages and message content.
inline constexpr std::uint32_t kGatewayIntents = (1u << 9) | (1u << 12) | (1u << 15);

class DiscordHandler {
public:
    DiscordHandler(std::string channel_id, std::string trigger_word, InboundSender inbound);

    boost::asio::awaitable<void> ready(std::uint64_t user_id, std::string user_name);
    // Forwards the message when it passes the filters; waits while the queue is full.
    boost::asio::awaitable<void> message(DiscordMessage message);

private:
    std::string channel_id_;
    std::string trigger_word_;
    InboundSender inbound_;
    AsyncCell<std::optional<std::uint64_t>> bot_user_id_;
    AsyncCell<std::deque<std::uint64_t>> seen_message_ids_;
};

}  // namespace vt::channels::discord
