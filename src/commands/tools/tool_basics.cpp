#include "commands/tools/tool_basics.h"

#include "util/blocking.h"
#include "util/path_landing.h"

namespace vt::commands::tools {

bool lands_outside_workspace(std::string_view landing, const std::string& workspace) {
    const auto root = util::path_landing(workspace);
    return !root || !util::landing_within(landing, root->path);
}

std::string access_denied_text(const std::string& path) { return "Access denied: path '" + path + "' is blocked for security reasons"; }

BlockingShare& host_tool_share() {
    // Never destroyed, as the pool: jobs may still run while the process exits.
    static auto* share = new BlockingShare(kHostToolThreads);
    return *share;
}

}  // namespace vt::commands::tools
