/*
 * Turns the bot records declared in the header into JSON and back, and supplies the small helpers
 * the registry relies on: status names, ids, time stamps and prompt previews. The writers build
 * each record field by field. The readers accept a record either as an object or as an array of
 * its values in key order; `array_to_object` turns the array into the object form, and then the
 * shared object readers run. Ids come from a per-thread random generator, and `is_bot_id` checks
 * only their textual shape.
 */
#include "bot_manager/bot_manager.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "util/json_fields.h"
#include "util/text_trim.h"
#include "util/utf8.h"

// The bots' records: status names, their JSON, the page's parameters read, ids and times.
namespace vt::bot_manager {

std::string_view status_name(BotStatus status) {
    switch (status) {
        case BotStatus::Starting:
            return "starting";
        case BotStatus::Ready:
            return "ready";
        case BotStatus::Processing:
            return "processing";
        case BotStatus::Stopped:
            return "stopped";
        case BotStatus::Error:
            return "error";
    }
    // Reached only for a value outside the five enumerators, since the switch names each one; such
    // a value gets the failure name rather than no name.
    return "error";
}

std::string_view status_display_name(BotStatus status) {
    switch (status) {
        case BotStatus::Starting:
            return "Starting";
        case BotStatus::Ready:
            return "Ready";
        case BotStatus::Processing:
            return "Processing";
        case BotStatus::Stopped:
            return "Stopped";
        case BotStatus::Error:
            return "Error";
    }
    // Same fallback as `status_name`, in display form.
    return "Error";
}

Error bot_not_found(const std::string& bot_id) { return fail("Bot '" + bot_id + "' not found"); }

// A status is written as its `status_name` text, never as the enumerator's number.
Json to_json(BotStatus status) { return Json(std::string(status_name(status))); }

Json to_json(const ChannelBinding& binding) {
    Json out = Json::object();
    out["channel_id"] = binding.channel_id;
    out["platform"] = binding.platform;
    out["chat_id"] = binding.chat_id;
    out["trigger_word"] = optional_json(binding.trigger_word);
    out["sender_group_ids"] = binding.sender_group_ids;
    return out;
}

// Built as SortedJson and then converted with `sorted`, so the key order differs from `to_json`'s.
// An absent trigger word becomes an explicit null under its key, not a missing key.
Json to_sorted_json(const ChannelBinding& binding) {
    SortedJson out = SortedJson::object();
    out["channel_id"] = binding.channel_id;
    out["platform"] = binding.platform;
    out["chat_id"] = binding.chat_id;
    out["trigger_word"] = binding.trigger_word ? SortedJson(*binding.trigger_word) : SortedJson(nullptr);
    out["sender_group_ids"] = binding.sender_group_ids;
    return sorted(out);
}

Json to_json(const QueuedBotPrompt& prompt) {
    Json out = Json::object();
    out["prompt"] = prompt.prompt;
    out["sender"] = optional_json(prompt.sender);
    out["sender_name"] = optional_json(prompt.sender_name);
    out["channel_id"] = optional_json(prompt.channel_id);
    out["chat_id"] = optional_json(prompt.chat_id);
    out["queued_at"] = prompt.queued_at;
    return out;
}

// The nested binding uses the field-order writer, not `to_sorted_json`. A bot without a binding
// gets a null value under `channel_binding` rather than an omitted key.
Json to_json(const BotInfo& bot) {
    Json out = Json::object();
    out["id"] = bot.id;
    out["status"] = to_json(bot.status);
    out["workspace_path"] = optional_json(bot.workspace_path);
    out["custom_instructions"] = optional_json(bot.custom_instructions);
    out["provider_id"] = optional_json(bot.provider_id);
    out["model"] = optional_json(bot.model);
    out["runtime_id"] = bot.runtime_id;
    out["shell_access_enabled"] = bot.shell_access_enabled;
    out["container_network_enabled"] = bot.container_network_enabled;
    out["web_access_enabled"] = bot.web_access_enabled;
    out["queue_length"] = bot.queue_length;
    out["queued_prompt_previews"] = bot.queued_prompt_previews;
    out["current_prompt"] = optional_json(bot.current_prompt);
    out["channel_binding"] = bot.channel_binding ? to_json(*bot.channel_binding) : Json(nullptr);
    out["created_at"] = bot.created_at;
    out["updated_at"] = bot.updated_at;
    out["last_error"] = optional_json(bot.last_error);
    return out;
}

Json to_json(const BotUpdateEvent& event) {
    Json out = Json::object();
    out["bot_id"] = event.bot_id;
    out["status"] = to_json(event.status);
    out["queue_length"] = event.queue_length;
    out["current_prompt"] = optional_json(event.current_prompt);
    return out;
}

Json to_json(const EnqueuePromptResult& result) {
    Json out = Json::object();
    out["queued"] = result.queued;
    out["dropped"] = result.dropped;
    out["queue_length"] = result.queue_length;
    out["reason"] = optional_json(result.reason);
    return out;
}

namespace {

// Key orders for the array form: position i of an incoming array fills the i-th key here.
// Reordering these entries changes how every array-form argument is read.
constexpr std::array<std::string_view, 5> kBindingKeys = {"channel_id", "platform", "chat_id", "trigger_word", "sender_group_ids"};
constexpr std::array<std::string_view, 9> kParamsKeys = {
    "workspace_path",       "custom_instructions",       "provider_id",        "model",          "runtime_id",
    "shell_access_enabled", "container_network_enabled", "web_access_enabled", "channel_binding"};

// The array form names its members by position; this turns it into the object form.
template <std::size_t N>
Result<Json> array_to_object(const Json& value, const std::array<std::string_view, N>& keys, std::size_t required,
                             std::string_view record) {
    // A binding array needs at least its three text fields and at most all five; a params array
    // may be empty. Example: a binding array of 2 values fails with "invalid length 2, expected
    // struct ChannelBinding with 5 elements", and one of 6 fails the same way.
    if (value.size() < required || value.size() > N) {
        return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(record) + " with " +
                    std::to_string(N) + " elements");
    }
    Json object = Json::object();
    // Only the positions present become keys, so members left off the end are absent from the
    // object and are read later as missing. A JSON null at a position is kept as a null value.
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(keys[i])] = value[i];
    return object;
}

Result<ChannelBinding> parse_binding_object(const Json& value) {
    ChannelBinding binding;
    VT_TRY(binding.channel_id, json_fields::string(value, "channel_id"));
    VT_TRY(binding.platform, json_fields::string(value, "platform"));
    VT_TRY(binding.chat_id, json_fields::string(value, "chat_id"));
    VT_TRY(binding.trigger_word, json_fields::optional_string(value, "trigger_word"));
    // A missing `sender_group_ids` leaves the list empty instead of failing; a present one must be
    // read by `string_list`.
    if (const Json* ids = json_fields::find(value, "sender_group_ids")) {
        VT_TRY(binding.sender_group_ids, json_fields::string_list(*ids));
    }
    return binding;
}

Result<CreateBotParams> parse_params_object(const Json& value) {
    CreateBotParams params;
    VT_TRY(params.workspace_path, json_fields::optional_string(value, "workspace_path"));
    VT_TRY(params.custom_instructions, json_fields::optional_string(value, "custom_instructions"));
    VT_TRY(params.provider_id, json_fields::optional_string(value, "provider_id"));
    VT_TRY(params.model, json_fields::optional_string(value, "model"));
    VT_TRY(params.runtime_id, json_fields::optional_string(value, "runtime_id"));
    VT_TRY(params.shell_access_enabled, json_fields::optional_bool(value, "shell_access_enabled"));
    VT_TRY(params.container_network_enabled, json_fields::optional_bool(value, "container_network_enabled"));
    VT_TRY(params.web_access_enabled, json_fields::optional_bool(value, "web_access_enabled"));
    // A null binding counts as no binding, the same as an absent key. Any other value goes through
    // `parse_channel_binding`, so a nested binding may also use the array form.
    if (const Json* binding = json_fields::find(value, "channel_binding"); binding && !binding->is_null()) {
        VT_TRY(auto parsed, parse_channel_binding(*binding));
        params.channel_binding = std::move(parsed);
    }
    return params;
}

}  // namespace

Result<ChannelBinding> parse_channel_binding(const Json& value) {
    if (value.is_object()) return parse_binding_object(value);
    if (value.is_array()) {
        // Example: ["c1", "telegram", "42"] becomes an object with channel_id c1, platform
        // telegram and chat_id 42, and the trigger word and sender groups are read as absent.
        VT_TRY(auto object, array_to_object(value, kBindingKeys, 3, "ChannelBinding"));
        return parse_binding_object(object);
    }
    // Any other JSON kind, such as a string, number or null, is refused with the expected record's
    // name.
    return json_fields::wrong_type(value, "struct ChannelBinding");
}

Result<CreateBotParams> parse_create_bot_params(const Json& value) {
    if (value.is_object()) return parse_params_object(value);
    if (value.is_array()) {
        VT_TRY(auto object, array_to_object(value, kParamsKeys, 0, "CreateBotParams"));
        return parse_params_object(object);
    }
    return json_fields::wrong_type(value, "struct CreateBotParams");
}

std::string now_rfc3339() {
    using namespace std::chrono;
    // Time since the epoch in whole nanoseconds. It is then split into seconds for `gmtime_r` and
    // a remainder for the fraction.
    auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(since_epoch / 1'000'000'000);
    long nanos = static_cast<long>(since_epoch % 1'000'000'000);
    // Before the epoch the remainder is negative. Borrowing one second keeps nanos in 0..999999999
    // with the seconds floored. Example: -0.25 s gives seconds -1 and nanos 750000000.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        seconds -= 1;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(date);
    // The fewest digits that lose nothing: 120000000 ns prints ".120", 123456000 ns prints
    // ".123456", 123456789 ns prints all nine digits, and an exact second prints no fraction at
    // all.
    if (nanos != 0) {
        char fraction[16];
        if (nanos % 1'000'000 == 0) std::snprintf(fraction, sizeof fraction, ".%03ld", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) std::snprintf(fraction, sizeof fraction, ".%06ld", nanos / 1'000);
        else std::snprintf(fraction, sizeof fraction, ".%09ld", nanos);
        out += fraction;
    }
    out += "+00:00";
    return out;
}

std::string prompt_preview(std::string_view prompt) {
    constexpr std::size_t kMaxBytes = 72;
    // The limit is in bytes, so a text of 72 bytes or fewer is returned unchanged, even when it is
    // not valid UTF-8.
    if (prompt.size() <= kMaxBytes) return std::string(prompt);
    // Texts from the page are valid UTF-8; repair first so the cut is always on a boundary.
    std::string text = utf8::is_valid(prompt) ? std::string(prompt) : utf8::lossy(prompt);
    // Repairing can change the byte count, so the length is checked again before cutting.
    if (text.size() <= kMaxBytes) return text;
    // The cut backs up to the start of a character at or before byte 72, so a multi-byte character
    // that straddles the limit is dropped whole. The cut mark is then appended, which makes the
    // result longer than 72 bytes.
    return text.substr(0, utf8::floor_char_boundary(text, kMaxBytes)) + "\xE2\x80\xA6";
}

std::string new_bot_id() {
    // Each thread keeps its own generator, so concurrent calls never share generator state.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

bool is_bot_id(std::string_view text) {
    // Checks only the shape: 36 characters, hyphens at positions 8, 13, 18 and 23, and lower-case
    // hex everywhere else. An id written with upper-case hex letters is refused.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Result<void> validate_channel_binding(const std::optional<ChannelBinding>& binding) {
    // Only the three addressing fields are required; the trigger word and sender groups may be
    // absent or empty. A field that `is_blank` accepts fails just like an empty one.
    if (!binding || text::is_blank(binding->channel_id) || text::is_blank(binding->platform) || text::is_blank(binding->chat_id)) {
        return fail(kNeedsChatError);
    }
    return {};
}

}  // namespace vt::bot_manager
