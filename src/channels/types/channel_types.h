#pragma once
// The two records every chat adapter and the bridge speak in, and the
// addresses and pauses of the chat services (settings; tests point them at
// loopback fakes).

#include <chrono>
#include <optional>
#include <string>

#include "util/json.h"

namespace vt::channels {

inline constexpr const char* kTelegram = "telegram";
inline constexpr const char* kDiscord = "discord";
inline constexpr const char* kWhatsApp = "whatsapp";

// Connection status of one channel. Adapters leave `id` and `name` empty; the
// bridge fills them from its channel map.
struct ChannelStatus {
    std::string id;
    std::string name;
    std::string platform;
    bool connected = false;
    std::optional<std::string> bot_name;
    std::optional<std::string> error;
    bool operator==(const ChannelStatus&) const = default;
};

// One message received from any chat.
struct InboundMessage {
    std::string channel_id;
    std::string platform;
    std::string chat_id;
    std::string sender;
    std::string sender_name;
    std::string prompt;
};

Json to_json(const ChannelStatus& status);
Json to_json(const InboundMessage& message);

struct ChannelSettings {
    std::string telegram_api_base = "https://api.telegram.org";
    std::string discord_api_base = "https://discord.com/api/v10";
    std::string discord_gateway_url = "wss://gateway.discord.gg";
    // Bound on every outbound request (check, send, typing): they run under the
    // bridge's channel map lock, so an unbounded one would freeze every channel.
    std::chrono::milliseconds request_timeout{15000};
    // Pause after a failed Telegram poll, and after a refusal without retry_after.
    std::chrono::milliseconds telegram_error_pause{5000};
    // First pause before a gateway reconnect; it doubles up to 60 seconds.
    std::chrono::milliseconds discord_reconnect_delay{1000};
    // How long a shard shutdown waits for the gateway to close.
    std::chrono::milliseconds discord_shutdown_timeout{5000};
};

}  // namespace vt::channels
