/*
 * Registers the workspace, bot and channel-bridge commands into one registry; a later add of the
 * same name replaces the earlier entry.
 */
#include "lib/commands.h"

#include "bot_commands/bot_commands.h"
#include "channels/bridge/channel_bridge.h"
#include "commands/workspace/workspace.h"
#include "lib/command_registry.h"

namespace vt {

void register_all_commands(CommandRegistry& registry) {
    commands::workspace::register_commands(registry);
    bot_commands::register_commands(registry);
    channels::bridge::register_commands(registry);
}

}  // namespace vt
