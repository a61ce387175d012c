#pragma once
// One Discord bot token as a channel: runs the gateway client in a task of its
// own, forwards the messages its handler accepts, and sends replies (in pieces
// of at most 2000 bytes) and typing indicators through REST.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "channels/discord/discord_gateway.h"
#include "channels/discord/discord_rest.h"
#include "channels/types/async_cell.h"
#include "channels/types/inbound_queue.h"
#include "channels/types/channel_types.h"
#include "util/cancel_token.h"
#include "util/result.h"

namespace vt::channels::discord {

inline constexpr std::size_t kMaxMessageBytes = 2000;

// The Discord channel number of a chat id ("discord:" prefix optional); none
// for anything but a positive 64-bit decimal number.
std::optional<std::uint64_t> parse_channel_id(std::string_view chat_id);

class DiscordAdapter {
public:
    DiscordAdapter(boost::asio::any_io_executor executor, ChannelSettings settings);

    // Checks the token, then runs the gateway. A cancelled `cancel` ends the check at once, and the start fails.
    boost::asio::awaitable<Result<ChannelStatus>> start(std::string token, std::string channel_id, std::string trigger_word,
                                                        InboundSender inbound, std::shared_ptr<CancelToken> cancel = nullptr);
    boost::asio::awaitable<ChannelStatus> status();
    boost::asio::awaitable<Result<void>> send_message(std::string chat_id, std::string text);
    boost::asio::awaitable<Result<void>> send_typing(std::string chat_id);
    boost::asio::awaitable<void> stop();

private:
    boost::asio::any_io_executor executor_;
    ChannelSettings settings_;
    AsyncCell<std::shared_ptr<DiscordGateway>> shard_manager_;
    AsyncCell<std::shared_ptr<DiscordRest>> http_;
    AsyncCell<std::optional<std::string>> bot_name_;
};

}  // namespace vt::channels::discord
