#pragma once
// The process-wide registry of connected chat channels: connects and stops
// their adapters, routes every inbound message to the bots bound to its chat,
// and carries replies and typing indicators back out.
//
// Lock order: the channel map first, then the cells of one adapter; no adapter
// operation takes the channel map lock. Replies and typing take the map lock
// only to look their channel up: a slow chat service holds up nothing else.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/discord/discord_adapter.h"
#include "channels/telegram/telegram_adapter.h"
#include "channels/types/inbound_queue.h"
#include "channels/types/channel_types.h"
#include "channels/types/whatsapp_channel.h"
#include "core/app.h"
#include "core/app_events.h"
#include "util/cancel_token.h"
#include "util/result.h"

namespace vt {
class CommandRegistry;
namespace bot_manager {
class BotManager;
}
namespace policies::sender {
class SenderPolicyState;
}
}  // namespace vt

namespace vt::channels::bridge {

inline constexpr const char* kChannelStatusEvent = events::kChannelStatus;
inline constexpr const char* kChannelMessageEvent = events::kChannelMessage;
inline constexpr const char* kBotPromptEvent = events::kBotPrompt;

using ChannelAdapter =
    std::variant<std::shared_ptr<telegram::TelegramAdapter>, std::shared_ptr<discord::DiscordAdapter>, std::shared_ptr<WhatsAppChannel>>;

struct ChannelEntry {
    ChannelAdapter adapter;
    std::string name;
    std::string platform;
    // Replies of one channel go out one at a time, in order; other channels and
    // the channel map do not wait for them.
    std::shared_ptr<AsyncMutex> sends = std::make_shared<AsyncMutex>();
};

// The prompt a bot gets under its trigger word: none when the message is not
// meant for it. Without a trigger word every non-blank prompt passes unchanged;
// with one, its first occurrence (any letter case) is removed and the white
// space of the rest collapsed.
std::optional<std::string> prepare_prompt_for_run(std::string_view prompt, const std::optional<std::string>& trigger_word);

class ChannelBridge : public std::enable_shared_from_this<ChannelBridge> {
public:
    // Creates the bridge and starts its inbound routing task.
    static std::shared_ptr<ChannelBridge> create(App& app, std::shared_ptr<bot_manager::BotManager> bots,
                                                 std::shared_ptr<policies::sender::SenderPolicyState> senders,
                                                 ChannelSettings settings = {});

    // Stops the channel of `id`, if any, and connects anew. Cancelling `cancel` ends the
    // adapter's check at once (its outbound request too) and the connect fails; one
    // cancelled before the call changes nothing.
    boost::asio::awaitable<Result<ChannelStatus>> connect_channel(std::string id, std::string name, std::string platform,
                                                                  std::optional<std::string> token, std::optional<std::string> trigger_word,
                                                                  std::shared_ptr<CancelToken> cancel = nullptr);
    boost::asio::awaitable<Result<void>> disconnect_channel(std::string id);
    boost::asio::awaitable<std::vector<ChannelStatus>> list_channels();
    boost::asio::awaitable<Result<ChannelStatus>> get_channel_status(std::string id);
    boost::asio::awaitable<Result<void>> send_message_to_channel(std::string channel_id, std::string chat_id, std::string text);
    boost::asio::awaitable<Result<void>> send_typing_to_channel(std::string channel_id, std::string chat_id);

    // A producer's end of the inbound queue (capacity 100; senders wait when full).
    InboundSender inbound_sender() const { return InboundSender(queue_); }
    // Routes one message to the bots bound to its chat.
    boost::asio::awaitable<void> process_inbound(InboundMessage message);

    struct Private {};
    ChannelBridge(Private, App& app, std::shared_ptr<bot_manager::BotManager> bots,
                  std::shared_ptr<policies::sender::SenderPolicyState> senders, ChannelSettings settings);

private:
    // A copy of the channel's entry; the map lock is held only while copying.
    boost::asio::awaitable<std::optional<ChannelEntry>> find_channel(std::string channel_id);
    static boost::asio::awaitable<ChannelStatus> adapter_status(ChannelAdapter adapter);
    static boost::asio::awaitable<void> stop_adapter(ChannelAdapter adapter);

    App& app_;
    std::shared_ptr<bot_manager::BotManager> bots_;
    std::shared_ptr<policies::sender::SenderPolicyState> senders_;
    ChannelSettings settings_;
    std::shared_ptr<InboundQueue> queue_;
    AsyncMutex map_mutex_;
    std::unordered_map<std::string, ChannelEntry> channels_;  // guarded by map_mutex_
};

// connect_channel, disconnect_channel, list_channels, send_channel_message, send_channel_typing,
// whatsapp_available.
void register_commands(CommandRegistry& registry);

}  // namespace vt::channels::bridge
