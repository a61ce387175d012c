/*
 * Turns raw gateway JSON into plain records: read_snowflake reads ids, read_message uses it to
 * build a DiscordMessage from a MESSAGE_CREATE payload, and strip_mentions gives the text with
 * user mentions removed. Missing or mistyped required fields make read_message give none, while
 * optional fields are left at their defaults.
 */
#include "channels/discord/discord_events.h"

#include <charconv>

#include <re2/re2.h>

#include "util/text_trim.h"

namespace vt::channels::discord {

std::optional<std::uint64_t> read_snowflake(const Json& value) {
    // Accepts an unsigned JSON number or a string of decimal digits only; "12a", "-5" and "" give
    // none, because from_chars must consume the whole text.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return out;
}

std::optional<DiscordMessage> read_message(const Json& d) {
    if (!d.is_object()) return std::nullopt;
    DiscordMessage m;
    auto id = d.contains("id") ? read_snowflake(d["id"]) : std::nullopt;
    auto channel = d.contains("channel_id") ? read_snowflake(d["channel_id"]) : std::nullopt;
    if (!id || !channel || !d.contains("author") || !d["author"].is_object()) return std::nullopt;
    const auto& author = d["author"];
    auto author_id = author.contains("id") ? read_snowflake(author["id"]) : std::nullopt;
    if (!author_id) return std::nullopt;
    m.id = *id;
    m.channel_id = *channel;
    m.author.id = *author_id;
    if (author.contains("username") && author["username"].is_string()) m.author.name = author["username"].get<std::string>();
    m.author.bot = author.contains("bot") && author["bot"].is_boolean() && author["bot"].get<bool>();
    // A null or absent guild_id leaves the field empty, as does one that fails to parse.
    if (d.contains("guild_id") && !d["guild_id"].is_null()) m.guild_id = read_snowflake(d["guild_id"]);
    if (d.contains("content") && d["content"].is_string()) m.content = d["content"].get<std::string>();
    if (d.contains("mentions") && d["mentions"].is_array()) {
        for (const auto& user : d["mentions"]) {
            if (user.is_object() && user.contains("id")) {
                // A mention with an unreadable id is skipped without rejecting the message.
                if (auto mentioned = read_snowflake(user["id"])) m.mentions.push_back(*mentioned);
            }
        }
    }
    return m;
}

std::string strip_mentions(std::string_view text) {
    static const RE2 mention("<@!?\\p{Nd}+>");
    // Trimmed before and after the replacement, so a leading mention leaves no gap: "<@42> hi "
    // becomes "hi", while "hi <@!7> there" keeps both inner spaces as "hi  there".
    std::string cleaned(vt::text::trim(text));
    RE2::GlobalReplace(&cleaned, mention, "");
    return std::string(vt::text::trim(cleaned));
}

}  // namespace vt::channels::discord
