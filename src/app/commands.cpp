/*
 * Gathers the command registrations of every subsystem into one call. Each line hands the same
 * registry to one subsystem's own register function, so the front end reaches all of those
 * commands through that single registry.
 */
#include "app/commands.h"

#include "bot_commands/bot_commands.h"
#include "channels/bridge/channel_bridge.h"
#include "commands/tools/web/container_web.h"
#include "commands/tools/host_tools.h"
#include "container_runtime/container_runtime.h"
#include "commands/tools/web/web_commands.h"
#include "commands/workspace/workspace.h"
#include "policies/mount/mount_policy.h"
#include "commands/tools/installs/install_commands.h"
#include "core/command_registry.h"
#include "app/mcp_commands.h"
#include "local_ai/local_ai.h"

namespace vt {

// run() calls this once, right after the plugins have registered theirs on the same registry and
// before the runtime starts, so each command exists before the first call can arrive.
void register_all_commands(CommandRegistry& registry) {
    commands::workspace::register_commands(registry);
    bot_commands::register_commands(registry);
    container_runtime::register_commands(registry);
    policies::mount::register_commands(registry);
    commands::tools::register_host_tools(registry);
    commands::tools::register_web_commands(registry);
    commands::tools::register_container_web_commands(registry);
    register_mcp_commands(registry);
    commands::tools::register_installer_commands(registry);
    channels::bridge::register_commands(registry);
    local_ai::register_commands(registry);
}

}  // namespace vt
