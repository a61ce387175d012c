#pragma once
// The agent's tools on the host: read, write and edit files, run a shell
// command line, find paths by glob and lines by regular expression. Every
// outcome, refusals and failures included, is a ToolResult.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/cancel_token.h"
#include "util/tool_result.h"
#include "policies/mount/mount_policy.h"

namespace vt {

class BlockingShare;
class CommandRegistry;

namespace commands::tools {

using policies::mount::MountAllowlist;

// "Access denied: path '{}' is blocked for security reasons"
std::string access_denied_text(const std::string& path);

// The answer of a file tool whose path lands outside the turn's workspace.
inline constexpr std::string_view kOutsideWorkspaceText = "Access denied: path is outside the workspace";

// The one judge of every tool given a workspace: true when `landing` (a
// util::path_landing) lies outside where `workspace` lands, or when the
// workspace lands nowhere.
bool lands_outside_workspace(std::string_view landing, const std::string& workspace);

// Runs between a file tool's blocked-path check and its first opening of the
// path (tests swap a link in there).
using AfterCheck = std::function<void()>;

// The answer of a tool call stopped because the page that made it went away.
inline constexpr std::string_view kStoppedText = "Stopped: the page that asked for this has gone away";

// With a `workspace`, a path is used only where it lands inside it: every
// link followed, one that leads out of the workspace is refused with
// kOutsideWorkspaceText. Without one, a path may land anywhere the policy allows.
ToolResult read_file(const std::string& path, std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line,
                     const std::optional<std::string>& workspace, const MountAllowlist& allowlist, const AfterCheck& after_check = {});
ToolResult write_file(const std::string& path, const std::string& content, const std::optional<std::string>& workspace,
                      const MountAllowlist& allowlist, const AfterCheck& after_check = {});
ToolResult edit_file(const std::string& path, const std::string& old_text, const std::string& new_text,
                     const std::optional<std::string>& workspace, const MountAllowlist& allowlist, const AfterCheck& after_check = {});

// The program and its arguments that run `command` in the host's shell.
std::pair<std::string, std::vector<std::string>> build_host_shell_command(const std::string& command);

// Runs `command` in `cwd`; a time-out of nullopt waits without limit. Once
// `cancel` is cancelled the command's process group is ended, as on a time-out.
boost::asio::awaitable<ToolResult> run_shell(std::string command, std::string cwd, std::optional<std::chrono::milliseconds> timeout,
                                             std::shared_ptr<CancelToken> cancel = nullptr);

// With a `workspace`, the search starts only where `cwd` (glob) or `path`
// (grep) lands inside it, refused with kOutsideWorkspaceText otherwise, and no
// link met on the walk is followed out of it. Without one, a start that is
// itself a link is followed wherever the policy allows.
ToolResult glob(const std::string& pattern, const std::string& cwd, const MountAllowlist& allowlist,
                const std::optional<std::string>& workspace = std::nullopt);
ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist, const std::optional<std::string>& workspace = std::nullopt);

// The share of the blocking pool the file tools', glob's and grep's disk work
// runs in (`kHostToolThreads`).
BlockingShare& host_tool_share();

// The commands. `after_check` runs inside the disk work of every file tool,
// glob and grep, on the thread that does it, once the path's place is judged
// and before it is opened (tests hold the work there).
void register_host_tools(CommandRegistry& registry, AfterCheck after_check = {});

}  // namespace commands::tools
}  // namespace vt
