#pragma once
// What every family of the agent's host tools shares (the file tools, search,
// installs): the hook between a path's check and its opening, the judge of a
// workspace, and the texts of a refused or stopped call. Below every family:
// it includes none of them.

#include <functional>
#include <string>
#include <string_view>

namespace vt {

class BlockingShare;

namespace commands::tools {

// "Access denied: path '{}' is blocked for security reasons"
std::string access_denied_text(const std::string& path);

// The answer of a tool whose path lands outside the turn's workspace.
inline constexpr std::string_view kOutsideWorkspaceText = "Access denied: path is outside the workspace";

// The one judge of every tool given a workspace: true when `landing` (a
// util::path_landing) lies outside where `workspace` lands, or when the
// workspace lands nowhere.
bool lands_outside_workspace(std::string_view landing, const std::string& workspace);

// Runs between a tool's blocked-path check and its first opening of the
// path (tests swap a link in there).
using AfterCheck = std::function<void()>;

// The answer of a tool call stopped because the page that made it went away.
inline constexpr std::string_view kStoppedText = "Stopped: the page that asked for this has gone away";

// The share of the blocking pool the file tools', glob's and grep's disk work
// runs in (`kHostToolThreads`).
BlockingShare& host_tool_share();

}  // namespace commands::tools
}  // namespace vt
