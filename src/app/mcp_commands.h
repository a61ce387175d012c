#pragma once
// The front end's commands for external MCP servers.

namespace vt {

class CommandRegistry;

void register_mcp_commands(CommandRegistry& registry);

}  // namespace vt
