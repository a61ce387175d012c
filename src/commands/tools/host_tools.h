#pragma once
// The agent's tools on the host: read, write and edit files, run a shell
// command line, and (search/) find paths by glob and lines by regular
// expression. Every outcome, refusals and failures included, is a ToolResult.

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

#include "commands/tools/search/search_tools.h"
#include "commands/tools/tool_basics.h"
#include "util/cancel_token.h"
#include "util/tool_result.h"
#include "policies/mount/mount_policy.h"

namespace vt {

class CommandRegistry;

namespace commands::tools {

// With a `workspace`, a path is used only where it lands inside it: every
// link followed, one that leads out of the workspace is refused with
// kOutsideWorkspaceText. Without one, a path may land anywhere the policy allows.
// Without a workspace, a path that lands in a hidden place of the home is read
// only when `hidden_allowed` (the user said yes), else kHiddenHomeText answers.
ToolResult read_file(const std::string& path, std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line,
                     const std::optional<std::string>& workspace, const MountAllowlist& allowlist, const AfterCheck& after_check = {},
                     bool hidden_allowed = false);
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

// The commands, glob's and grep's too (search_commands.h). `after_check`
// runs inside the disk work of every file tool, glob and grep, on the thread that does it, once the path's place is judged
// and before it is opened (tests hold the work there).
void register_host_tools(CommandRegistry& registry, AfterCheck after_check = {});

}  // namespace commands::tools
}  // namespace vt
