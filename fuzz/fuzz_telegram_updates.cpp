// Telegram getUpdates answers: an answer is either updates or a pause, the
// pause stays within its bounds, what reads agrees with a field-by-field
// reading through the JSON library, and the updates written back as an answer
// read back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channels/telegram/telegram_updates.h"
#include "check.h"
#include "json_reference.h"
#include "util/json_strict.h"

namespace tg = vt::channels::telegram;
using nlohmann::json;
using vt::fuzz::shown;

namespace {

constexpr std::chrono::milliseconds kErrorPause{5000};

json to_json(const tg::TelegramUpdate& update) {
    json out = {{"update_id", update.update_id}};
    if (update.message) {
        const auto& m = *update.message;
        json message = {{"chat", {{"id", m.chat_id}, {"type", "private"}}}, {"date", 1700000000}};
        if (m.text) message["text"] = *m.text;
        if (m.caption) message["caption"] = *m.caption;
        if (m.from) {
            message["from"] = {{"id", m.from->id}, {"is_bot", m.from->is_bot}, {"first_name", m.from->first_name}};
            if (m.from->username) message["from"]["username"] = *m.from->username;
            else message["from"]["username"] = nullptr;  // null counts as absent
        }
        out["message"] = message;
    }
    return out;
}

// The reading rules on the library's value: a field is there when present and not null.
const json* present(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

bool fits_int64(const json& value) {
    return value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
}

// Whether an update's id reads, by the rules alone: without it the update is left out.
bool id_readable(const json& item) {
    if (!item.is_object()) return false;
    const json* id = present(item, "update_id");
    return id && fits_int64(*id);
}

// Whether an update whose id reads can be used, by the rules alone: one that
// cannot is kept with its reason, so it is confirmed and skipped.
bool usable(const json& item) {
    const json* message = present(item, "message");
    if (!message) return true;
    if (!message->is_object()) return false;
    for (const char* key : {"text", "caption"}) {
        const json* t = present(*message, key);
        if (t && !t->is_string()) return false;
    }
    const json* chat = present(*message, "chat");
    if (!chat || !chat->is_object() || !present(*chat, "id") || !fits_int64(*present(*chat, "id"))) return false;
    if (const json* from = present(*message, "from")) {
        if (!from->is_object()) return false;
        const json* uid = present(*from, "id");
        const json* bot = present(*from, "is_bot");
        const json* first = present(*from, "first_name");
        const json* user = present(*from, "username");
        if (!uid || !fits_int64(*uid) || !bot || !bot->is_boolean() || !first || !first->is_string()) return false;
        if (user && !user->is_string()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string where = shown(body.substr(0, 200));
    const auto answer = tg::read_poll_answer(body, kErrorPause);

    // Updates or a pause, never both; a pause is never negative nor longer than the cap.
    FUZZ_CHECK(!(answer.pause && !answer.updates.empty()), where);
    if (answer.pause) {
        FUZZ_CHECK(answer.pause->count() >= 0, where);
        FUZZ_CHECK(*answer.pause <= std::max<std::chrono::milliseconds>(kErrorPause, tg::kMaxRetryAfter), where);
    }

    // The same decision from the library's reading and the rules.
    auto value = vt::fuzz::reference_parse(body);
    bool expect_updates = false;
    if (value && value->is_object() && vt::fuzz::nesting(*value) <= static_cast<int>(vt::kMaxJsonNesting)) {
        const json* ok = present(*value, "ok");
        const json* result = present(*value, "result");
        const json* description = present(*value, "description");
        const bool envelope_reads = ok && ok->is_boolean() && (!description || description->is_string());
        expect_updates = envelope_reads && ok->get<bool>() && result && result->is_array();
        if (expect_updates) {
            // Each update on its own: left out without an id, kept with its reason when it cannot be used.
            std::size_t kept = 0;
            std::size_t unusable = 0;
            for (const auto& item : *result) {
                if (!id_readable(item)) continue;
                ++kept;
                if (!usable(item)) ++unusable;
            }
            FUZZ_CHECK(answer.updates.size() == kept && answer.without_id == result->size() - kept, where);
            const auto marked =
                std::count_if(answer.updates.begin(), answer.updates.end(), [](const auto& u) { return u.unusable.has_value(); });
            FUZZ_CHECK(static_cast<std::size_t>(marked) == unusable, where);
        }
    }
    FUZZ_CHECK(answer.pause.has_value() != expect_updates, where);
    if (!expect_updates) return 0;

    // Written back as an answer, the usable updates read the same.
    std::vector<tg::TelegramUpdate> usable_updates;
    for (const auto& update : answer.updates) {
        if (!update.unusable) usable_updates.push_back(update);
    }
    json result = json::array();
    for (const auto& update : usable_updates) result.push_back(to_json(update));
    const std::string written = json{{"ok", true}, {"result", result}}.dump();
    const auto again = tg::read_poll_answer(written, kErrorPause);
    FUZZ_CHECK(!again.pause && again.updates == usable_updates, where + " -> " + shown(written));
    return 0;
}
