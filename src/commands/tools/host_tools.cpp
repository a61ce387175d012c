/*
 * Registers the host tool commands. Each file command reads and checks its arguments on the
 * runtime coroutine, packs them into a job struct together with the mount allowlist in force at
 * that moment, and hands the job to run_blocking on the host tools' share, awaiting the ToolResult
 * it produces. The shell command does not go through the blocking pool: it awaits run_shell
 * directly, with the command's cancel token. Glob and grep are registered last, from
 * search_commands.h, with the same after_check.
 */
#include "commands/tools/host_tools.h"

#include <limits>

#include "commands/tools/search/search_commands.h"
#include "core/command_registry.h"
#include "util/blocking.h"

namespace vt::commands::tools {

namespace {

using policies::mount::MountPolicyState;

// Read again on every call, so each command works under the allowlist current when its arguments
// were read, not when the tools were registered.
MountAllowlist current(CommandContext& ctx) { return ctx.app.state<MountPolicyState>().current_allowlist(); }

// A time-out in milliseconds past what the clock can hold means no time-out.
std::optional<std::chrono::milliseconds> timeout_of(std::uint64_t ms) {
    // The rep is a signed type, so a larger unsigned value would wrap when cast. For example,
    // UINT64_MAX gives nullopt (wait without limit), while 30000 gives 30 s.
    if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max())) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// Every member is held by value, so the job owns all it needs when it runs on a pool thread after
// the coroutine has suspended; the same holds for WriteNow and EditNow.
struct ReadNow {
    std::string path;
    std::optional<std::uint64_t> start_line, end_line;
    std::optional<std::string> workspace;
    MountAllowlist allowlist;
    AfterCheck after_check;
    bool hidden_allowed = false;
    ToolResult operator()() const { return read_file(path, start_line, end_line, workspace, allowlist, after_check, hidden_allowed); }
};

struct WriteNow {
    std::string path;
    std::string content;
    std::optional<std::string> workspace;
    MountAllowlist allowlist;
    AfterCheck after_check;
    ToolResult operator()() const { return write_file(path, content, workspace, allowlist, after_check); }
};

struct EditNow {
    std::string path;
    std::string old_text, new_text;
    std::optional<std::string> workspace;
    MountAllowlist allowlist;
    AfterCheck after_check;
    ToolResult operator()() const { return edit_file(path, old_text, new_text, workspace, allowlist, after_check); }
};

// A file tool's whole disk work as one job of the host tools' share. A plain
// function, not a coroutine: GCC 12 (docs/ARCHITECTURE.md).
template <class Job>
boost::asio::awaitable<ToolResult> on_disk(Job job) {
    return run_blocking(host_tool_share(), std::move(job));
}

// `ctx` is taken by value so it lives across the co_await. Each VT_CO_TRY returns the argument
// error before any disk work is queued.
boost::asio::awaitable<Result<Json>> tool_read_file(CommandContext ctx, AfterCheck after_check) {
    VT_CO_TRY(auto path, ctx.args.path("path"));
    VT_CO_TRY(auto start_line, ctx.args.optional_u64("startLine"));
    VT_CO_TRY(auto end_line, ctx.args.optional_u64("endLine"));
    VT_CO_TRY(auto workspace, ctx.args.optional_path("workspace"));
    VT_CO_TRY(auto hidden_allowed, ctx.args.optional_boolean("hiddenAllowed"));
    // An absent hiddenAllowed counts as false, so a hidden place of the home is refused unless the
    // caller asks otherwise.
    auto work = on_disk(ReadNow{std::move(path), start_line, end_line, std::move(workspace), current(ctx), std::move(after_check),
                                hidden_allowed.value_or(false)});
    // Reading answers go through reading_answer, while write and edit answers are turned to JSON
    // with to_json.
    co_return reading_answer(co_await std::move(work));
}

boost::asio::awaitable<Result<Json>> tool_write_file(CommandContext ctx, AfterCheck after_check) {
    VT_CO_TRY(auto path, ctx.args.path("path"));
    VT_CO_TRY(auto content, ctx.args.text("content"));
    VT_CO_TRY(auto workspace, ctx.args.optional_path("workspace"));
    auto work = on_disk(WriteNow{std::move(path), std::move(content), std::move(workspace), current(ctx), std::move(after_check)});
    co_return (co_await std::move(work)).to_json();
}

boost::asio::awaitable<Result<Json>> tool_edit_file(CommandContext ctx, AfterCheck after_check) {
    VT_CO_TRY(auto path, ctx.args.path("path"));
    VT_CO_TRY(auto old_text, ctx.args.text("oldText"));
    VT_CO_TRY(auto new_text, ctx.args.text("newText"));
    VT_CO_TRY(auto workspace, ctx.args.optional_path("workspace"));
    auto work = on_disk(
        EditNow{std::move(path), std::move(old_text), std::move(new_text), std::move(workspace), current(ctx), std::move(after_check)});
    co_return (co_await std::move(work)).to_json();
}

}  // namespace

void register_host_tools(CommandRegistry& registry, AfterCheck after_check) {
    // The commands read their arguments on the runtime; every step that touches
    // the disk runs on the blocking pool, so a slow disk or a huge tree never
    // holds a runtime thread.
    registry.add_async("tool_read_file", [after_check](CommandContext ctx) { return tool_read_file(std::move(ctx), after_check); });
    registry.add_async("tool_write_file", [after_check](CommandContext ctx) { return tool_write_file(std::move(ctx), after_check); });
    registry.add_async("tool_edit_file", [after_check](CommandContext ctx) { return tool_edit_file(std::move(ctx), after_check); });
    // A timeoutMs left out means 30000 ms; one too large for the clock means no time-out at all
    // (see timeout_of). A missing cwd runs the command in ".".
    registry.add_async("tool_bash", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto command, ctx.args.text("command"));
        VT_CO_TRY(auto cwd, ctx.args.optional_path("cwd"));
        VT_CO_TRY(auto timeout_ms, ctx.args.optional_u64("timeoutMs"));
        auto result = co_await run_shell(std::move(command), cwd.value_or("."), timeout_of(timeout_ms.value_or(30000)), ctx.cancel);
        co_return result.to_json();
    });
    // The three file-tool lambdas above captured their own copies of after_check, so the original
    // can be moved here.
    register_search_commands(registry, std::move(after_check));
}

}  // namespace vt::commands::tools
