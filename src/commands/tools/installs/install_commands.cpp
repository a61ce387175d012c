/*
 * Registers three asynchronous commands: install a skill from GitHub, install an MCP server from
 * GitHub, and uninstall an MCP server. Each handler reads its "input" argument as a strict record
 * through that input type's from_json, runs the matching operation and returns the result's
 * to_json.
 */
#include "commands/tools/installs/install_commands.h"

#include <utility>

#include "core/command_registry.h"
#include "policies/mount/mount_policy.h"

namespace vt::commands::tools {

void register_installer_commands(CommandRegistry& registry) {
    registry.add_async("tool_install_skill_from_github", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto input, ctx.args.strict_record<InstallSkillInput>("input", InstallSkillInput::from_json, kRecordItself));
        // The allowlist is read from the mount policy state on each call, so an install uses the
        // allowlist current when the command runs rather than one captured at registration.
        auto allowlist = ctx.app.state<policies::mount::MountPolicyState>().current_allowlist();
        VT_CO_TRY(auto result, co_await install_skill_from_github(std::move(input), std::move(allowlist)));
        co_return result.to_json();
    });
    registry.add_async("tool_install_mcp_server_from_github", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto input, ctx.args.strict_record<InstallMcpServerInput>("input", InstallMcpServerInput::from_json, kRecordItself));
        auto allowlist = ctx.app.state<policies::mount::MountPolicyState>().current_allowlist();
        VT_CO_TRY(auto result, co_await install_mcp_server_from_github(std::move(input), std::move(allowlist)));
        co_return result.to_json();
    });
    registry.add_async("tool_uninstall_mcp_server", [](CommandContext ctx) -> boost::asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto input, ctx.args.strict_record<UninstallMcpServerInput>("input", UninstallMcpServerInput::from_json, kRecordItself));
        // Uninstalling is called directly, without co_await, and takes no allowlist, unlike both
        // install handlers.
        VT_CO_TRY(auto result, uninstall_mcp_server(input));
        co_return result.to_json();
    });
}

}  // namespace vt::commands::tools
