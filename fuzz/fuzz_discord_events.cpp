// Discord gateway frames: a MESSAGE_CREATE event reads as a message exactly
// when its ids read as snowflakes, the message written back (ids as text or as
// numbers) reads the same, ids agree with a plain decimal reading, and mention
// stripping agrees with a one-pass reference and leaves no outer white space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channels/discord/discord_events.h"
#include "check.h"
#include "util/text_trim.h"

namespace dc = vt::channels::discord;
using vt::Json;
using vt::fuzz::shown;

namespace {

// Decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> reference_snowflake(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_string()) return decimal(value.get<std::string>());
    return std::nullopt;
}

Json id_json(std::uint64_t id, bool as_text) { return as_text ? Json(std::to_string(id)) : Json(id); }

Json to_json(const dc::DiscordMessage& m, bool as_text) {
    Json d = {{"id", id_json(m.id, as_text)},
              {"channel_id", id_json(m.channel_id, as_text)},
              {"content", m.content},
              {"author", {{"id", id_json(m.author.id, as_text)}, {"username", m.author.name}, {"bot", m.author.bot}}},
              {"mentions", Json::array()}};
    if (m.guild_id) d["guild_id"] = id_json(*m.guild_id, as_text);
    for (auto id : m.mentions) d["mentions"].push_back({{"id", id_json(id, as_text)}});
    return d;
}

// Removes "<@digits>" and "<@!digits>" left to right in one pass (ASCII digits).
std::string without_mentions(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, 2) == "<@") {
            std::size_t j = i + 2;
            if (j < text.size() && text[j] == '!') ++j;
            std::size_t digits = j;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
            if (j > digits && j < text.size() && text[j] == '>') {
                i = j + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

bool ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view frame(reinterpret_cast<const char*>(data), size);
    const std::string where = shown(frame.substr(0, 200));

    // Mention stripping on the raw bytes as message text.
    const std::string stripped = dc::strip_mentions(frame);
    FUZZ_CHECK(vt::text::trim(stripped).size() == stripped.size(), where + " -> " + shown(stripped));
    FUZZ_CHECK(stripped.size() <= frame.size(), where);
    if (ascii(frame)) {
        const std::string expected(vt::text::trim(without_mentions(vt::text::trim(frame))));
        FUZZ_CHECK(stripped == expected, where + " -> " + shown(stripped) + ", expected " + shown(expected));
    }

    // The gateway's payload, read as the gateway client reads it.
    Json payload = Json::parse(frame.begin(), frame.end(), nullptr, false);
    if (payload.is_discarded() || !payload.is_object() || !payload.contains("d")) return 0;
    const Json& d = payload["d"];
    auto message = dc::read_message(d);

    bool readable = d.is_object() && d.contains("id") && d.contains("channel_id") && d.contains("author") && d["author"].is_object() &&
                    d["author"].contains("id") && reference_snowflake(d["id"]) && reference_snowflake(d["channel_id"]) &&
                    reference_snowflake(d["author"]["id"]);
    FUZZ_CHECK(message.has_value() == readable, where);
    if (!message) return 0;
    FUZZ_CHECK(message->id == *reference_snowflake(d["id"]), where);
    FUZZ_CHECK(message->channel_id == *reference_snowflake(d["channel_id"]), where);
    FUZZ_CHECK(message->author.id == *reference_snowflake(d["author"]["id"]), where);
    if (d.contains("guild_id") && !d["guild_id"].is_null()) {
        FUZZ_CHECK(message->guild_id == reference_snowflake(d["guild_id"]), where);
    } else {
        FUZZ_CHECK(!message->guild_id, where);
    }

    // Written back, with ids as text and as numbers, it reads the same.
    for (bool as_text : {true, false}) {
        const Json written = to_json(*message, as_text);
        auto again = dc::read_message(Json::parse(written.dump()));
        FUZZ_CHECK(again && *again == *message, where + " -> " + shown(written.dump()));
    }
    return 0;
}
