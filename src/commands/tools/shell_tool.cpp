#include "commands/tools/host_tools.h"
#include "util/child_process.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

constexpr std::size_t kOutputLimit = 100000;
// What is kept of each stream. A byte decodes the same whatever follows the
// next three, so the first kOutputLimit + 1 bytes of a kept prefix decode as
// the whole stream's do, and they give at least kOutputLimit + 1 bytes of
// text: the cut answer is the one the whole output would give.
constexpr std::size_t kOutputKept = kOutputLimit + 4;
constexpr const char* kTruncatedMarker = "\n\n[output truncated at 100KB]";
// The last line of the answer of a command stopped by its page (the user's Stop, or the page going).
constexpr const char* kStoppedLine = "Command stopped before it finished";

}  // namespace

std::pair<std::string, std::vector<std::string>> build_host_shell_command(const std::string& command) { return {"sh", {"-c", command}}; }

boost::asio::awaitable<ToolResult> run_shell(std::string command, std::string cwd, std::optional<std::chrono::milliseconds> timeout,
                                             std::shared_ptr<CancelToken> cancel) {
    auto [program, arguments] = build_host_shell_command(command);
    RunOptions options;
    options.executable = std::move(program);
    options.arguments = std::move(arguments);
    options.working_directory = std::move(cwd);
    // Its own group, so a time-out also ends whatever the command started.
    options.own_process_group = true;
    // And its own cgroup where the machine allows: what leaves the group and clears its environment is in it too.
    options.own_cgroup = true;
    options.timeout = timeout;
    options.keep_output = kOutputKept;
    options.cancel = std::move(cancel);
    auto run_result = co_await run(std::move(options));
    if (!run_result) co_return ToolResult::failure("Failed to spawn command: " + run_result.error());
    Output& output = *run_result;

    std::string text = utf8::lossy(output.stdout_data);
    if (!output.stderr_data.empty()) {
        if (!text.empty()) text.push_back('\n');
        text += "[stderr]\n";
        text += utf8::lossy(output.stderr_data);
    }
    if (text.size() > kOutputLimit) {
        text.resize(utf8::floor_char_boundary(text, kOutputLimit));
        text += kTruncatedMarker;
    }
    // A command ended early (its time-out, or a stop) answers what it printed until then, and then why it ended.
    std::string ended;
    if (output.timed_out) ended = "Command timed out after " + std::to_string(timeout ? timeout->count() : 0) + "ms";
    else if (output.cancelled) ended = kStoppedLine;
    if (!ended.empty()) {
        if (!text.empty()) text += text.ends_with('\n') ? "\n" : "\n\n";
        co_return ToolResult::failure(text + ended);
    }
    if (text.empty()) text = "(no output)";
    co_return ToolResult{output.status.success(), std::move(text)};
}

}  // namespace vt::commands::tools
