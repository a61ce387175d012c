#pragma once
// The chat platforms the app can connect, one entry each: the bridge, the bot
// tool server's dispatcher, its channel tools and its catalogue all read this
// table. The page keeps the same names, labels and chat-id prefixes; both
// sides' tests check theirs against ui/src/test/names/platforms.json.

#include <array>
#include <string_view>

#include "channels/types/channel_types.h"

namespace vt::channels {

// Which adapter the bridge makes for a platform: a switch over it without a
// default makes the compiler ask for the adapter of a platform added here.
enum class PlatformKind { Discord, Telegram, WhatsApp };

struct PlatformDescriptor {
    PlatformKind kind;
    const char* name;            // on the wire and in stored bindings
    const char* label;           // what people read
    const char* chat_id_prefix;  // before a bound chat's id
    bool needs_token;            // connects with a bot token
    bool pairs_by_code;          // connects later, once a code is scanned on the phone
    bool takes_trigger_word;     // the adapter itself listens for a trigger word

    // The bot tool server's words for it.
    const char* connect_description;
    const char* token_description;  // the connect tool's "token"
    const char* setup_description;
    const char* setup_token_description;  // the set-up tool's "bot_token"
    const char* setup_chat_argument;      // the set-up tool's name for the chat
    const char* setup_chat_description;
    const char* chat_noun;  // "channel" or "chat", in the set-up's closing line
    // How the set-up report writes the binding: with "<name>:" before it, and
    // with the prefixed chat id rather than the one given.
    bool report_names_platform;
    bool report_prefixed_chat;
};

inline constexpr std::array<PlatformDescriptor, 3> kPlatforms{{
    {.kind = PlatformKind::Discord,
     .name = kDiscord,
     .label = "Discord",
     .chat_id_prefix = "discord:",
     .needs_token = true,
     .pairs_by_code = false,
     .takes_trigger_word = true,
     .connect_description = "Connect a Discord bot. The bot will listen for messages in channels it has access to. Use trigger_word "
                            "or @mentions to activate.",
     .token_description = "Discord bot token from discord.com/developers/applications",
     .setup_description = "End-to-end setup: connect Discord, create a bot bound to a specific channel, and optionally create a sender "
                          "group for the people allowed to message it.",
     .setup_token_description = "Discord bot token",
     .setup_chat_argument = "channel_id",
     .setup_chat_description = "Discord channel ID (right-click channel \xE2\x86\x92 Copy Channel ID)",
     .chat_noun = "channel",
     .report_names_platform = true,
     .report_prefixed_chat = false},
    {.kind = PlatformKind::Telegram,
     .name = kTelegram,
     .label = "Telegram",
     .chat_id_prefix = "tg:",
     .needs_token = true,
     .pairs_by_code = false,
     .takes_trigger_word = false,
     .connect_description = "Connect a Telegram bot using a token from @BotFather",
     .token_description = "Bot token from @BotFather",
     .setup_description = "End-to-end setup: connect Telegram, create a bot bound to a specific chat, and optionally create a sender "
                          "group for the people allowed to message it.",
     .setup_token_description = "Telegram bot token from @BotFather",
     .setup_chat_argument = "chat_id",
     .setup_chat_description = "Telegram chat ID (send /chatid to the bot or use @userinfobot)",
     .chat_noun = "chat",
     .report_names_platform = false,
     .report_prefixed_chat = true},
    {.kind = PlatformKind::WhatsApp,
     .name = kWhatsApp,
     .label = "WhatsApp",
     .chat_id_prefix = "wa:",
     .needs_token = false,
     .pairs_by_code = true,
     .takes_trigger_word = false,
     .connect_description = "Start WhatsApp pairing. Returns a QR code that must be scanned with WhatsApp on your phone.",
     .token_description = nullptr,
     .setup_description = "End-to-end setup: start WhatsApp pairing, create a bot bound to a specific chat JID, and optionally create a "
                          "sender group for the people allowed to message it. After calling this, the user must scan the QR code in "
                          "the VaxoTrel app.",
     .setup_token_description = nullptr,
     .setup_chat_argument = "chat_jid",
     .setup_chat_description = "WhatsApp chat JID (e.g. 1234567890@s.whatsapp.net)",
     .chat_noun = "chat",
     .report_names_platform = true,
     .report_prefixed_chat = true},
}};

// The entry of a wire name (exact letter case), or none.
constexpr const PlatformDescriptor* find_platform(std::string_view name) {
    for (const auto& platform : kPlatforms) {
        if (name == platform.name) return &platform;
    }
    return nullptr;
}

// The prefix before a bound chat's id on a platform of the table (by wire name); empty for others.
constexpr std::string_view chat_id_prefix(std::string_view name) {
    const auto* platform = find_platform(name);
    return platform ? std::string_view(platform->chat_id_prefix) : std::string_view();
}

}  // namespace vt::channels
