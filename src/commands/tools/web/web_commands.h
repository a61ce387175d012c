#pragma once
// Registers the agent's host web tools: `tool_web_fetch` and `tool_web_search`.

#include "commands/tools/web/web_fetch.h"

namespace vt {
class CommandRegistry;
}

namespace vt::commands::tools {

// `access` is the real network unless a test routes it elsewhere.
void register_web_commands(CommandRegistry& registry, WebAccess access = {});

}  // namespace vt::commands::tools
