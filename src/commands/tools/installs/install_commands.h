#pragma once
// The agent's installer commands: a skill or an MCP server from a GitHub
// repository, and removal of a managed MCP server install.

#include "commands/tools/installs/mcp_install.h"
#include "commands/tools/installs/skill_install.h"

namespace vt {
class CommandRegistry;
}

namespace vt::commands::tools {

void register_installer_commands(CommandRegistry& registry);

}  // namespace vt::commands::tools
