#pragma once
// What every family of the agent's host tools shares (the file tools, search,
// installs): the hook between a path's check and its opening, the judge of a
// workspace, and the texts of a refused or stopped call. Below every family:
// it includes none of them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/tool_result.h"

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

// Where the home folder lands (a util::path_landing, without a trailing "/");
// nullopt when there is none.
std::optional<std::string> home_landing();

// True when `landing` (a util::path_landing) is a hidden entry of the home
// folder ("~/.name") or lies below one. In a chat with no folder the reading
// tools go there only with the user's yes: configuration and secrets the
// blocked patterns do not name live there.
bool lands_in_hidden_home(std::string_view landing);

// The answer of a reading tool whose path lands in a hidden place of the home
// while it may not go there; as a command's answer it carries "needs_yes":
// true, and the page asks the user, then calls again.
inline constexpr std::string_view kHiddenHomeText = "Asks first: the path lies in a hidden file or folder of the home folder";

// A reading tool's result as its command answers it.
Json reading_answer(const ToolResult& result);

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
