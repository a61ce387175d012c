#pragma once
// One Telegram bot account as a channel: checks the token, long-polls
// updates into the bridge's inbound queue, answers "/chatid" itself, and sends
// replies and typing indicators through the Bot API.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "channels/types/async_cell.h"
#include "channels/types/inbound_queue.h"
#include "channels/telegram/telegram_updates.h"
#include "channels/types/channel_types.h"
#include "util/cancel_token.h"
#include "util/result.h"

namespace vt::channels::telegram {

inline constexpr std::size_t kMaxMessageBytes = 4096;

class TelegramAdapter {
public:
    TelegramAdapter(boost::asio::any_io_executor executor, std::string token, ChannelSettings settings);

    // Checks the token, then polls. A cancelled `cancel` ends the check at once, and the start fails.
    boost::asio::awaitable<Result<ChannelStatus>> start(std::string channel_id, InboundSender inbound,
                                                        std::shared_ptr<CancelToken> cancel = nullptr);
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<ChannelStatus> status();
    boost::asio::awaitable<Result<void>> send_message(std::string chat_id, std::string text);
    boost::asio::awaitable<void> send_typing(std::string chat_id);

private:
    boost::asio::awaitable<Result<void>> send_piece(std::string url, std::string chat, std::string piece);

    boost::asio::any_io_executor executor_;
    std::string token_;
    ChannelSettings settings_;
    AsyncCell<std::optional<TelegramBotInfo>> bot_info_;
    AsyncCell<std::shared_ptr<std::atomic<bool>>> stop_tx_;
};

}  // namespace vt::channels::telegram
