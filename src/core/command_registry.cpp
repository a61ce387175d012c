/*
 * Reads typed arguments out of a call's JSON object and routes each call by name to a synchronous,
 * asynchronous or text-answering command. dispatch builds a CommandContext holding the page id and
 * the token app.page_calls gives for it. It then runs a synchronous command at once on the calling
 * thread, or spawns the other two kinds onto the app's executor, where run_task or run_text_task
 * own the context until the answer. Every path turns a thrown std::exception into an "Internal
 * error" failure and answers through reply once; handle adds the not-found answer.
 */
#include "core/command_registry.h"

#include <limits>

#include <boost/asio/co_spawn.hpp>

#include "util/detached_task.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/log_safe.h"

namespace vt {

Args::Args(std::string command, Json object, std::vector<DuplicateKey> duplicates)
    : command_(std::move(command)), object_(std::move(object)), duplicates_(std::move(duplicates)) {}

// Returns null both when the key is absent and when the arguments are not an object, so a
// non-object argument reads as every key missing.
const Json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
}

Error Args::invalid(std::string_view key, std::string_view detail) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail));
}

Result<const Json*> Args::present(std::string_view key) const {
    const Json* value = find(key);
    // A missing key gives e.g. "invalid args `name` for command `x`: command x missing required
    // key name".
    if (!value) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
    return value;
}

Error Args::wrong_kind(std::string_view key, const Json& value, std::string_view expected) const {
    return invalid(key, "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

namespace {

// Accepts unsigned or signed JSON integers and refuses anything else, negatives, and values above
// T's maximum; e.g. 4294967296 read as u32 fails the max check, and -1 fails v >= 0.
template <class T>
std::optional<T> as_unsigned(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> Args::text(std::string_view key) const {
    VT_TRY(const Json* value, present(key));
    if (!value->is_string()) return wrong_kind(key, *value, "a string");
    return value->get<std::string>();
}

// Absent and explicit null both read as none; only a present value of another kind fails.
Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return wrong_kind(key, *value, "a string");
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::string> Args::path(std::string_view key) const {
    // Read first as a required string; the error from util::check_path_text becomes the detail of
    // the argument error.
    VT_TRY(auto value, text(key));
    if (auto checked = util::check_path_text(value); !checked) return invalid(key, checked.error());
    return value;
}

Result<std::optional<std::string>> Args::optional_path(std::string_view key) const {
    VT_TRY(auto value, optional_text(key));
    // None stays none without a check; only present text is checked.
    if (value) {
        if (auto checked = util::check_path_text(*value); !checked) return invalid(key, checked.error());
    }
    return value;
}

Result<std::uint64_t> Args::u64(std::string_view key) const {
    VT_TRY(const Json* value, present(key));
    auto v = as_unsigned<std::uint64_t>(*value);
    if (!v) return wrong_kind(key, *value, "u64");
    return *v;
}

Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::uint64_t>{};
    auto v = as_unsigned<std::uint64_t>(*value);
    if (!v) return wrong_kind(key, *value, "u64");
    return std::optional<std::uint64_t>(*v);
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
    VT_TRY(const Json* value, present(key));
    auto v = as_unsigned<std::uint32_t>(*value);
    if (!v) return wrong_kind(key, *value, "u32");
    return *v;
}

Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::uint32_t>{};
    auto v = as_unsigned<std::uint32_t>(*value);
    if (!v) return wrong_kind(key, *value, "u32");
    return std::optional<std::uint32_t>(*v);
}

Result<bool> Args::boolean(std::string_view key) const {
    VT_TRY(const Json* value, present(key));
    if (!value->is_boolean()) return wrong_kind(key, *value, "a boolean");
    return value->get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::optional<bool>{};
    if (!value->is_boolean()) return wrong_kind(key, *value, "a boolean");
    return std::optional<bool>(value->get<bool>());
}

// Unlike the optional readers, a present null is returned as a value; only an absent key fails.
Result<Json> Args::any(std::string_view key) const {
    VT_TRY(const Json* value, present(key));
    return *value;
}

// Each add replaces any earlier entry of the same name and leaves one of the three callables set,
// which dispatch tests in the order sync, text, async.
void CommandRegistry::add_sync(std::string name, SyncCommand command) { commands_[std::move(name)] = Entry{std::move(command), {}, {}}; }

void CommandRegistry::add_async(std::string name, AsyncCommand command) { commands_[std::move(name)] = Entry{{}, std::move(command), {}}; }

void CommandRegistry::add_async_text(std::string name, AsyncTextCommand command) {
    commands_[std::move(name)] = Entry{{}, {}, std::move(command)};
}

bool CommandRegistry::contains(std::string_view name) const { return commands_.count(std::string(name)) != 0; }

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> all;
    all.reserve(commands_.size());
    for (const auto& [name, entry] : commands_) all.push_back(name);
    return all;
}

namespace {

// A failure is answered with ok false and the error as the JSON value.
void answer(const CommandRegistry::Reply& reply, Result<Json> result) {
    if (result) reply(true, std::move(result).value());
    else reply(false, Json(result.error()));
}

// Runs one asynchronous command; owns its arguments for the command's lifetime.
boost::asio::awaitable<void> run_task(CommandRegistry::AsyncCommand command, CommandContext context, CommandRegistry::Reply reply) {
    // The name is copied before context is moved into the command, because the catch block still
    // needs it for its log line.
    const std::string name = context.args.command();
    // Starts as a placeholder failure that both the try and the catch path overwrite.
    Result<Json> result = fail("");
    try {
        result = co_await command(std::move(context));
    } catch (const std::exception& e) {
        log::get("vaxo_trel_lib")->error("[shell] command {} failed unexpectedly: {}", util::log_safe(name), util::log_safe(e.what()));
        result = fail(std::string("Internal error: ") + e.what());
    }
    answer(reply, std::move(result));
}

// Runs one command that answers with JSON text: handed on as it is when the caller
// takes text, read into a value otherwise.
boost::asio::awaitable<void> run_text_task(CommandRegistry::AsyncTextCommand command, CommandContext context, CommandRegistry::Reply reply,
                                           CommandRegistry::TextReply text_reply) {
    const std::string name = context.args.command();
    Result<JsonText> result = fail("");
    try {
        result = co_await command(std::move(context));
    } catch (const std::exception& e) {
        log::get("vaxo_trel_lib")->error("[shell] command {} failed unexpectedly: {}", util::log_safe(name), util::log_safe(e.what()));
        result = fail(std::string("Internal error: ") + e.what());
    }
    if (!result) {
        reply(false, Json(result.error()));
    } else if (text_reply) {
        text_reply(std::move(result).value());
    } else {
        // Parsing with exceptions off yields a discarded value on bad text instead of throwing;
        // assigning the placeholder afterwards releases the text before the reply.
        Json value = Json::parse(result->joined(), nullptr, false);
        result = fail("");
        if (value.is_discarded()) reply(false, Json("Internal error: the answer of " + name + " is not JSON"));
        else reply(true, std::move(value));
    }
}

}  // namespace

bool CommandRegistry::dispatch(App& app, const std::string& name, Json args, Reply reply, std::vector<DuplicateKey> duplicates,
                               std::uint64_t page, TextReply text_reply) const {
    auto it = commands_.find(name);
    if (it == commands_.end()) return false;
    // Only names starting with "plugin:" go through the guard, and only when one is set; a refusal
    // answers the call and still returns true, so the caller does not also answer not found.
    if (guard_ && name.rfind("plugin:", 0) == 0) {
        if (auto refusal = guard_(name)) {
            reply(false, Json(*refusal));
            return true;
        }
    }
    log::get("vaxo_trel_lib")->debug("[shell] command {} called", util::log_safe(name));
    const Entry& entry = it->second;
    CommandContext context{app, Args(name, std::move(args), std::move(duplicates)), page, app.page_calls(page)};
    // A synchronous command runs and answers before dispatch returns, on the calling thread.
    if (entry.sync) {
        Result<Json> result = fail("");
        try {
            result = entry.sync(context);
        } catch (const std::exception& e) {
            log::get("vaxo_trel_lib")->error("[shell] command {} failed unexpectedly: {}", util::log_safe(name), util::log_safe(e.what()));
            result = fail(std::string("Internal error: ") + e.what());
        }
        answer(reply, std::move(result));
        return true;
    }
    if (entry.text) {
        // text_reply is handed over and may be empty, in which case run_text_task parses the text
        // and answers through reply.
        boost::asio::co_spawn(app.executor(), run_text_task(entry.text, std::move(context), std::move(reply), std::move(text_reply)),
                              detached_logged("command " + name));
        return true;
    }
    // Any other entry is async; the coroutine is detached, so dispatch returns true before the
    // answer is sent.
    boost::asio::co_spawn(app.executor(), run_task(entry.async, std::move(context), std::move(reply)), detached_logged("command " + name));
    return true;
}

void CommandRegistry::handle(App& app, const std::string& name, Json args, Reply reply, std::vector<DuplicateKey> duplicates,
                             std::uint64_t page, TextReply text_reply) const {
    // reply is copied into dispatch, not moved, because it is still needed here for the not-found
    // answer when dispatch returns false.
    if (!dispatch(app, name, std::move(args), reply, std::move(duplicates), page, std::move(text_reply))) {
        reply(false, Json("Command " + name + " not found"));
    }
}

}  // namespace vt
