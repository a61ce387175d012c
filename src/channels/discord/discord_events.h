#pragma once
// Reading what the Discord gateway and REST API send: ids and the message
// record of a MESSAGE_CREATE event, and the message text as the bot sees it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace vt::channels::discord {

struct DiscordAuthor {
    std::uint64_t id = 0;
    std::string name;
    bool bot = false;
    bool operator==(const DiscordAuthor&) const = default;
};

struct DiscordMessage {
    std::uint64_t id = 0;
    std::string content;
    std::optional<std::uint64_t> guild_id;
    std::uint64_t channel_id = 0;
    DiscordAuthor author;
    std::vector<std::uint64_t> mentions;
    bool operator==(const DiscordMessage&) const = default;
};

// Reads a Discord id (a decimal snowflake, as text or number).
std::optional<std::uint64_t> read_snowflake(const Json& value);

// The event's message; nothing when its id, channel or author id is missing or unreadable.
std::optional<DiscordMessage> read_message(const Json& d);

// The message text without user mentions and surrounding white space.
std::string strip_mentions(std::string_view text);

}  // namespace vt::channels::discord
