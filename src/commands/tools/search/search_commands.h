#pragma once
// Registers the agent's search commands on the host: `tool_glob` and `tool_grep`.

#include "commands/tools/tool_basics.h"

namespace vt {
class CommandRegistry;
}

namespace vt::commands::tools {

// `after_check` runs in each walk once its start is judged, before it is opened.
void register_search_commands(CommandRegistry& registry, AfterCheck after_check = {});

}  // namespace vt::commands::tools
