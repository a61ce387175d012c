/*
 * Turns parsed Bot API JSON into the Telegram structs using strict field readers. field finds a
 * key and treats null as absent; the typed readers on top of it throw Unreadable on a wrong type
 * or a missing required field. read_envelope and read_bot_info let that exception reach their
 * caller. read_updates catches it for each update separately, so one bad entry cannot spoil a
 * batch. read_poll_answer ties these together for getUpdates and turns a refusal or any parse
 * failure into a pause instead of an exception.
 */
#include "channels/telegram/telegram_updates.h"

#include <algorithm>

#include "util/json_strict.h"

namespace vt::channels::telegram {

namespace {

const Json* field(const Json& object, const char* key, bool required) {
    // Throws even for an optional key when the value holding it is not an object.
    if (!object.is_object()) throw Unreadable("expected an object");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required) throw Unreadable(std::string("missing field `") + key + "`");
        return nullptr;
    }
    return &*it;
}

std::optional<std::string> text_field(const Json& object, const char* key, bool required) {
    const Json* value = field(object, key, required);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw Unreadable(std::string("invalid type of `") + key + "`");
    return value->get<std::string>();
}

std::optional<std::int64_t> int_field(const Json& object, const char* key, bool required) {
    const Json* value = field(object, key, required);
    if (!value) return std::nullopt;
    if (!value->is_number_integer()) throw Unreadable(std::string("invalid type of `") + key + "`");
    // An unsigned value above INT64_MAX would wrap when read as int64, so it is refused. For
    // example, 9223372036854775808 throws.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw Unreadable(std::string("invalid value of `") + key + "`");
    }
    return value->get<std::int64_t>();
}

std::optional<bool> bool_field(const Json& object, const char* key, bool required) {
    const Json* value = field(object, key, required);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) throw Unreadable(std::string("invalid type of `") + key + "`");
    return value->get<bool>();
}

}  // namespace

Envelope read_envelope(const Json& body) {
    Envelope out;
    // ok is required and must be a boolean; without it, the whole envelope throws.
    out.ok = *bool_field(body, "ok", true);
    out.result = field(body, "result", false);
    out.description = text_field(body, "description", false);
    // retry_after is read leniently. A parameters value that is not an object, or a retry_after
    // that is not an integer, is ignored instead of throwing.
    if (const Json* parameters = field(body, "parameters", false); parameters && parameters->is_object()) {
        auto it = parameters->find("retry_after");
        if (it != parameters->end() && it->is_number_integer()) out.retry_after = it->get<std::int64_t>();
    }
    return out;
}

TelegramBotInfo read_bot_info(const Json& value) {
    return TelegramBotInfo{*text_field(value, "first_name", true), text_field(value, "username", false)};
}

namespace {

TelegramMessage read_message(const Json& message) {
    TelegramMessage m;
    m.text = text_field(message, "text", false);
    m.caption = text_field(message, "caption", false);
    // A message without a chat object or chat id throws, and read_updates turns that into an
    // unusable update.
    m.chat_id = *int_field(*field(message, "chat", true), "id", true);
    if (const Json* from = field(message, "from", false)) {
        // A sender must have id, is_bot and first_name; only username may be absent.
        m.from = TelegramUser{*int_field(*from, "id", true), *bool_field(*from, "is_bot", true), *text_field(*from, "first_name", true),
                              text_field(*from, "username", false)};
    }
    return m;
}

}  // namespace

std::vector<TelegramUpdate> read_updates(const Json& value, std::size_t* without_id) {
    if (!value.is_array()) throw Unreadable("expected a list of updates");
    std::vector<TelegramUpdate> updates;
    for (const auto& item : value) {
        TelegramUpdate update;
        try {
            // An update whose id cannot be read is left out. It is counted only when a counter
            // pointer is given.
            update.update_id = *int_field(item, "update_id", true);
        } catch (const Unreadable&) {
            if (without_id) ++*without_id;
            continue;
        }
        try {
            if (const Json* message = field(item, "message", false)) update.message = read_message(*message);
        } catch (const Unreadable& e) {
            // Drops anything partly read; the update keeps its id and carries the reason instead.
            update.message.reset();
            update.unusable = e.what();
        }
        updates.push_back(std::move(update));
    }
    return updates;
}

PollAnswer read_poll_answer(std::string_view body, std::chrono::milliseconds error_pause) {
    PollAnswer answer;
    try {
        auto parsed = read_json_or_throw(body);
        auto envelope = read_envelope(parsed);
        // An ok answer that has no result is treated like a refusal.
        if (!envelope.ok || !envelope.result) {
            // A refusal (revoked token, webhook conflict, flood control) is
            // not retried at once, or the poll would hammer the API.
            answer.pause = error_pause;
            // A negative retry_after keeps the error pause. Otherwise the value is capped: 5 gives
            // 5 s, and 120 gives 60 s.
            if (envelope.retry_after && *envelope.retry_after >= 0) {
                answer.pause = std::chrono::seconds(std::min<std::int64_t>(*envelope.retry_after, kMaxRetryAfter.count()));
            }
        } else {
            answer.updates = read_updates(*envelope.result, &answer.without_id);
        }
    } catch (const std::exception&) {
        answer.updates.clear();
        answer.pause = error_pause;
    }
    return answer;
}

}  // namespace vt::channels::telegram
