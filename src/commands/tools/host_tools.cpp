#include "commands/tools/host_tools.h"

#include <limits>

#include "core/command_registry.h"

namespace vt::commands::tools {

namespace {

using policies::mount::MountPolicyState;

MountAllowlist current(CommandContext& ctx) { return ctx.app.state<MountPolicyState>().current_allowlist(); }

// A time-out in milliseconds past what the clock can hold means no time-out.
std::optional<std::chrono::milliseconds> timeout_of(std::uint64_t ms) {
    if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max())) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

}  // namespace

void register_host_tools(CommandRegistry& registry) {
    registry.add_async("tool_read_file", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto path, ctx.args.path("path"));
        VT_CO_TRY(auto start_line, ctx.args.optional_u64("startLine"));
        VT_CO_TRY(auto end_line, ctx.args.optional_u64("endLine"));
        VT_CO_TRY(auto workspace, ctx.args.optional_path("workspace"));
        co_return read_file(path, start_line, end_line, workspace, current(ctx)).to_json();
    });
    registry.add_async("tool_write_file", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto path, ctx.args.path("path"));
        VT_CO_TRY(auto content, ctx.args.text("content"));
        VT_CO_TRY(auto workspace, ctx.args.optional_path("workspace"));
        co_return write_file(path, content, workspace, current(ctx)).to_json();
    });
    registry.add_async("tool_edit_file", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto path, ctx.args.path("path"));
        VT_CO_TRY(auto old_text, ctx.args.text("oldText"));
        VT_CO_TRY(auto new_text, ctx.args.text("newText"));
        VT_CO_TRY(auto workspace, ctx.args.optional_path("workspace"));
        co_return edit_file(path, old_text, new_text, workspace, current(ctx)).to_json();
    });
    registry.add_async("tool_bash", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto command, ctx.args.text("command"));
        VT_CO_TRY(auto cwd, ctx.args.optional_path("cwd"));
        VT_CO_TRY(auto timeout_ms, ctx.args.optional_u64("timeoutMs"));
        auto result = co_await run_shell(std::move(command), cwd.value_or("."), timeout_of(timeout_ms.value_or(30000)));
        co_return result.to_json();
    });
    registry.add_async("tool_glob", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto pattern, ctx.args.text("pattern"));
        VT_CO_TRY(auto cwd, ctx.args.optional_path("cwd"));
        co_return glob(pattern, cwd.value_or("."), current(ctx)).to_json();
    });
    registry.add_async("tool_grep", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto pattern, ctx.args.text("pattern"));
        VT_CO_TRY(auto path, ctx.args.path("path"));
        VT_CO_TRY(auto include_glob, ctx.args.optional_text("includeGlob"));
        VT_CO_TRY(auto case_insensitive, ctx.args.optional_boolean("caseInsensitive"));
        co_return grep(pattern, path, include_glob, case_insensitive.value_or(false), current(ctx)).to_json();
    });
}

}  // namespace vt::commands::tools
