#pragma once
// The single handler of every call from the page: finds the command by exact
// name, reads its arguments, runs it on the right thread and answers once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.h"
#include "util/json.h"
#include "util/json_text.h"
#include "util/json_strict.h"
#include "util/result.h"

namespace vt {

// The JSON argument object of one call. Every reader produces the registry's
// argument error text, so a command body is a straight line of VT_TRY steps.
class Args {
public:
    // `duplicates` are the keys the page's text gave twice, located from the
    // argument object.
    Args(std::string command, Json object, std::vector<DuplicateKey> duplicates = {});

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // Text that names a file or folder: one holding a NUL is refused (util/path_text.h).
    Result<std::string> path(std::string_view key) const;
    Result<std::optional<std::string>> optional_path(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    // Any JSON value; a present null is a value.
    Result<Json> any(std::string_view key) const;

    // A record taken whole. `parse` reads the value and fails with the reader's
    // description of the mismatch (e.g. "missing field `name`").
    template <class T, class Parse>
    Result<T> record(std::string_view key, Parse&& parse) const {
        VT_TRY(const Json* value, present(key));
        auto parsed = parse(*value);
        if (!parsed) return invalid(key, parsed.error());
        return std::move(parsed).value();
    }
    // A record whose objects at `records` (located from the argument's value;
    // {} is the value itself) refuse a key given twice, before `parse` runs.
    template <class T, class Parse>
    Result<T> strict_record(std::string_view key, Parse&& parse, const std::vector<JsonPattern>& records) const {
        VT_TRY(const Json* value, present(key));
        if (auto duplicate = duplicate_in_records(duplicates_below(duplicates_, {std::string(key)}), records)) {
            return invalid(key, *duplicate);
        }
        auto parsed = parse(*value);
        if (!parsed) return invalid(key, parsed.error());
        return std::move(parsed).value();
    }
    template <class T, class Parse>
    Result<std::optional<T>> optional_record(std::string_view key, Parse&& parse) const {
        const Json* value = find(key);
        if (!value || value->is_null()) return std::optional<T>{};
        auto parsed = parse(*value);
        if (!parsed) return invalid(key, parsed.error());
        return std::optional<T>(std::move(parsed).value());
    }

    const Json& raw() const { return object_; }
    const std::string& command() const { return command_; }

    // "invalid args `{key}` for command `{command}`: {detail}"
    Error invalid(std::string_view key, std::string_view detail) const;

private:
    const Json* find(std::string_view key) const;
    Result<const Json*> present(std::string_view key) const;
    Error wrong_kind(std::string_view key, const Json& value, std::string_view expected) const;

    std::string command_;
    Json object_;
    std::vector<DuplicateKey> duplicates_;
};

struct CommandContext {
    App& app;
    Args args;
    // The page connection that made the call (App::page_gone); 0 when no page did.
    std::uint64_t page = 0;
    // Cancelled when that page goes (App::page_calls); none when no page made the
    // call. Long work watches it: a search stops at its next slice, a command's
    // process group is ended.
    std::shared_ptr<CancelToken> cancel;
};

class CommandRegistry {
public:
    using SyncCommand = std::function<Result<Json>(CommandContext&)>;
    using AsyncCommand = std::function<boost::asio::awaitable<Result<Json>>(CommandContext)>;
    // A command whose answer is written as JSON text while it runs (a large one,
    // never built as a value).
    using AsyncTextCommand = std::function<boost::asio::awaitable<Result<JsonText>>(CommandContext)>;
    // Called exactly once per handled call, from the main thread (synchronous
    // commands) or a runtime thread; the transport hands it back to the page.
    using Reply = std::function<void(bool ok, Json value)>;
    // Takes a successful answer written as JSON text, in place of `Reply`: given by
    // the transports that send it on as it is. Without one, the text is read into
    // a value for `Reply`.
    using TextReply = std::function<void(JsonText value)>;
    // Returns the refusal text when a plugin operation is outside the grants.
    using Guard = std::function<std::optional<std::string>(std::string_view name)>;

    // A command that runs on the thread that delivered the call.
    void add_sync(std::string name, SyncCommand command);
    // A command that runs as a task on the runtime.
    void add_async(std::string name, AsyncCommand command);
    // A command that runs as a task on the runtime and answers with JSON text.
    void add_async_text(std::string name, AsyncTextCommand command);

    void set_plugin_guard(Guard guard) { guard_ = std::move(guard); }
    bool contains(std::string_view name) const;

    // Returns false when no command has this name (the caller rejects with
    // "Command {} not found"); otherwise the call is answered through `reply`.
    // `duplicates` are the keys the call's text gave twice inside `args`.
    bool dispatch(App& app, const std::string& name, Json args, Reply reply, std::vector<DuplicateKey> duplicates = {},
                  std::uint64_t page = 0, TextReply text_reply = {}) const;

    // Dispatch plus the not-found rejection, as every transport needs it.
    void handle(App& app, const std::string& name, Json args, Reply reply, std::vector<DuplicateKey> duplicates = {},
                std::uint64_t page = 0, TextReply text_reply = {}) const;
    // The names of every command, in no particular order.
    std::vector<std::string> names() const;

private:
    struct Entry {
        SyncCommand sync;
        AsyncCommand async;
        AsyncTextCommand text;
    };
    std::unordered_map<std::string, Entry> commands_;
    Guard guard_;
};

}  // namespace vt
