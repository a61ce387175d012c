#pragma once
// Reading the Bot API's answers: the envelope every answer comes in, the bot's
// own record and the updates a poll returns. A required field that is absent,
// or any field of the wrong JSON type, makes the whole answer unreadable (null
// counts as absent).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace vt::channels::telegram {

struct TelegramBotInfo {
    std::string first_name;
    std::optional<std::string> username;
    const std::string& display_name() const { return username ? *username : first_name; }
};

struct TelegramUser {
    std::int64_t id = 0;
    bool is_bot = false;
    std::string first_name;
    std::optional<std::string> username;
    bool operator==(const TelegramUser&) const = default;
};

struct TelegramMessage {
    std::optional<std::string> text;
    std::optional<std::string> caption;
    std::int64_t chat_id = 0;
    std::optional<TelegramUser> from;
    bool operator==(const TelegramMessage&) const = default;
};

struct TelegramUpdate {
    std::int64_t update_id = 0;
    std::optional<TelegramMessage> message;
    // Why the update cannot be used (a field of the wrong type...); it is then
    // confirmed and skipped, so it cannot hold back the updates after it.
    std::optional<std::string> unusable;
    bool operator==(const TelegramUpdate&) const = default;
};

// Thrown by the readers below; the text names the field.
struct Unreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Points into the parsed body, which must outlive it.
struct Envelope {
    bool ok = false;
    const Json* result = nullptr;
    std::optional<std::string> description;
    std::optional<std::int64_t> retry_after;
};

Envelope read_envelope(const Json& body);
TelegramBotInfo read_bot_info(const Json& value);
// Each update on its own: one that cannot be read is kept with its reason when
// its id can be, and left out (counted in `without_id`) when not even that can.
std::vector<TelegramUpdate> read_updates(const Json& value, std::size_t* without_id = nullptr);

// Longest wait Telegram's flood control (a refusal's retry_after) may impose,
// before the next poll as before a message is sent again; a send asked to
// wait longer fails.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// The largest update id taken. The Bot API's ids are positive and far below
// it; an update whose id is negative or larger (a confirming offset of id + 1
// could not be formed, or would confirm updates not yet seen) is skipped, and
// the offset stays where it was.
inline constexpr std::int64_t kMaxUpdateId = (std::int64_t{1} << 53) - 1;

// One answer to getUpdates: the updates, or the pause before the next poll
// when the answer is a refusal or cannot be read.
struct PollAnswer {
    std::vector<TelegramUpdate> updates;
    std::optional<std::chrono::milliseconds> pause;
    // Updates left out because not even their id could be read.
    std::size_t without_id = 0;
};
PollAnswer read_poll_answer(std::string_view body, std::chrono::milliseconds error_pause);

}  // namespace vt::channels::telegram
