// The commands the page calls on a bot's container: detect the engine, start
// and stop a container, and run commands and read and write files inside it.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "bot_commands/bot_commands.h"
#include "container_runtime/container_runtime.h"
#include "core/command_registry.h"
#include "policies/mount/mount_policy.h"

namespace vt::container_runtime {

namespace asio = boost::asio;

namespace {

// Not finding an engine is not an error: the page gets null instead of a display name.
asio::awaitable<Result<Json>> detect_container_runtime_command(CommandContext ctx) {
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    auto bin = co_await runtime->resolve_runtime_bin();
    co_return bin ? Json(runtime_display_name(*bin)) : Json(nullptr);
}

asio::awaitable<Result<Json>> start_container_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto workspace, ctx.args.path("workspacePath"));
    VT_CO_TRY(auto image, ctx.args.optional_text("image"));
    // An absent networkEnabled means off (value_or(false) below); web access is always off for a
    // start made from here.
    VT_CO_TRY(auto network, ctx.args.optional_boolean("networkEnabled"));
    // A failed check returns before the runtime is touched, so a bot id paired with the wrong
    // folder never starts a container.
    VT_CO_TRY_VOID(bot_commands::check_bot_workspace(ctx.app, bot_id, workspace));
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    auto allowlist = ctx.app.state<policies::mount::MountPolicyState>().current_allowlist();
    // The bot's own workspace alone, as for a bot's start (ContainerRuntime::start).
    VT_CO_TRY(auto info, co_await runtime->start_container(bot_id, workspace, allowlist, image, network.value_or(false), false, {}));
    co_return info.to_json();
}

asio::awaitable<Result<Json>> stop_container_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    // An error from the stop goes to the page; a stop that succeeds answers null.
    VT_CO_TRY_VOID(co_await runtime->stop_container(bot_id));
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> container_exec_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto command, ctx.args.text("command"));
    VT_CO_TRY(auto cwd, ctx.args.optional_path("cwd"));
    VT_CO_TRY(auto timeout, ctx.args.optional_u64("timeoutMs"));
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    // Fails only when the call itself could not run; a command that fails, times out or is stopped
    // through ctx.cancel comes back as a failed ToolResult inside a success (exec_command).
    VT_CO_TRY(auto result, co_await runtime->exec_command(bot_id, command, cwd, timeout, ctx.cancel));
    co_return result.to_json();
}

// Same text as refused_place in the runtime, so a refusal reads alike whether the name is caught
// here or the landing is caught there.
ToolResult access_denied(const std::string& path) {
    return ToolResult::failure("Access denied: path '" + path + "' is blocked for security reasons");
}

asio::awaitable<Result<Json>> container_read_file_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto path, ctx.args.path("path"));
    VT_CO_TRY(auto start_line, ctx.args.optional_u64("startLine"));
    VT_CO_TRY(auto end_line, ctx.args.optional_u64("endLine"));
    auto allowlist = ctx.app.state<policies::mount::MountPolicyState>().current_allowlist();
    // Judged on the name as given, before the container is asked; the runtime judges again where
    // the opened file really lands. A refusal is a failed ToolResult, not a command error.
    if (policies::mount::is_path_blocked_by_policy(path, allowlist)) co_return access_denied(path).to_json();
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    VT_CO_TRY(auto result, co_await runtime->read_file(bot_id, path, start_line, end_line));
    co_return result.to_json();
}

asio::awaitable<Result<Json>> container_write_file_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto path, ctx.args.path("path"));
    VT_CO_TRY(auto content, ctx.args.text("content"));
    auto allowlist = ctx.app.state<policies::mount::MountPolicyState>().current_allowlist();
    // Same early check as for reading: nothing is asked of the container when the name itself is
    // blocked.
    if (policies::mount::is_path_blocked_by_policy(path, allowlist)) co_return access_denied(path).to_json();
    auto runtime = ctx.app.state_ptr<ContainerRuntime>();
    VT_CO_TRY(auto result, co_await runtime->write_file(bot_id, path, content));
    co_return result.to_json();
}

}  // namespace

void register_commands(CommandRegistry& registry) {
    registry.add_async("detect_container_runtime", detect_container_runtime_command);
    registry.add_async("start_container", start_container_command);
    registry.add_async("stop_container", stop_container_command);
    // Limits are noted only when an engine is found; with none, the answer is whatever
    // unheld_limits already holds.
    registry.add_async("container_unheld_limits", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        auto runtime = ctx.app.state_ptr<ContainerRuntime>();
        if (auto bin = co_await runtime->resolve_runtime_bin()) co_await runtime->note_limits_without_effect(*bin);
        co_return Json(runtime->unheld_limits());
    });
    registry.add_async("container_exec", container_exec_command);
    registry.add_async("container_read_file", container_read_file_command);
    registry.add_async("container_write_file", container_write_file_command);
}

}  // namespace vt::container_runtime
