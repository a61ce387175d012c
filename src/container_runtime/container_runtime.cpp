// Calls into a bot's container: commands, and the file tools judged where
// the file opened lands in the container's view.
// (The container's life, its covers and the engine's commands: lifecycle.cpp,
// covers.cpp, engine_calls.cpp.)

#include "container_runtime/container_runtime.h"

#include <filesystem>

#include "container_runtime/engine_output.h"
#include "container_runtime/runtime_shared.h"
#include "util/child_process.h"
#include "util/log.h"
#include "util/log_safe.h"
#include "util/path_landing.h"
#include "util/utf8.h"

namespace vt::container_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using policies::mount::MountAllowlist;

namespace {

// A path of the container's view below `base` ("" when equal), or nullopt.
std::optional<std::string> below(std::string_view path, std::string_view base) {
    // Matches by prefix, then requires a separator at the seam. With base "/work", "/work/a" gives
    // "/a" and "/work" gives "", but "/workshop" gives nullopt. An empty base matches nothing.
    if (base.empty() || path.substr(0, base.size()) != base) return std::nullopt;
    if (path.size() == base.size()) return std::string();
    if (base.back() != '/' && path[base.size()] != '/') return std::nullopt;
    return std::string(path.substr(base.size()));
}

// Splits a judged tool's output at the NUL that ends the landing.
std::optional<std::pair<std::string, std::string>> split_landing(const std::string& out) {
    // Splits at the first NUL, the one readlink -z or realpath -z printed after the landing, so
    // any NUL inside the file's content stays in the second part. No NUL means the script stopped
    // before printing a landing.
    auto nul = out.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    return std::pair(out.substr(0, nul), out.substr(nul + 1));
}

ToolResult refused_place(const std::string& path) {
    return ToolResult::failure("Access denied: path '" + path + "' is blocked for security reasons");
}

}  // namespace

Json ContainerInfo::to_json() const {
    Json j;
    j["container_name"] = container_name;
    j["runtime_bin"] = runtime_bin;
    j["workspace_host"] = workspace_host;
    j["workspace_container"] = workspace_container;
    j["mounts"] = Json::array();
    for (const auto& m : mounts) j["mounts"].push_back(m.to_json());
    j["image"] = image;
    return j;
}

Json BotStartupEvent::to_json() const {
    Json j;
    j["bot_id"] = bot_id;
    j["stage"] = stage;
    j["progress"] = optional_json(progress);
    j["message"] = message;
    j["status"] = status;
    return j;
}

// With out "a" and err "b" the text is "a\n[stderr]\nb"; with both empty it is "(no output)". Past
// kOutputCap (100000 bytes) the text is cut back to the last character boundary at or below the
// cap, so no multibyte character is split, and a note is added.
std::string assemble_exec_output(std::string_view out, std::string_view err) {
    std::string text = utf8::lossy(out);
    if (!err.empty()) {
        if (!text.empty()) text += "\n";
        text += "[stderr]\n";
        text += utf8::lossy(err);
    }
    if (text.size() > kOutputCap) {
        text.resize(utf8::floor_char_boundary(text, kOutputCap));
        text += "\n\n[output truncated at 100KB]";
    } else if (text.empty()) {
        text = "(no output)";
    }
    return text;
}

// The file is opened once, as descriptor 3 around the whole group, and the script exits 1 if its
// landing cannot be read. cat -n numbers the lines before any cut, so the numbers shown are the
// file's own. For example, start 5 alone adds "| tail -n +5", while start 5 with end 9 adds "| sed
// -n '5,9p'". An end without a start adds nothing, so the whole file is read.
std::string read_file_script(std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line) {
    // The landing of the file opened, not of the name: a link swapped in later changes nothing read.
    std::string script = "{ readlink -z /proc/self/fd/3 || exit 1; cat -n <&3";
    if (start_line && !end_line) script += " | tail -n +" + std::to_string(*start_line);
    if (start_line && end_line) script += " | sed -n '" + std::to_string(*start_line) + "," + std::to_string(*end_line) + "p'";
    return script + "; } 3<\"$1\"";
}

// The bot's workspace is tried before the extra mounts, and the first mount whose container path
// holds the path wins; a path under neither gives nullopt.
std::optional<std::string> host_path_of(const ContainerInfo& info, std::string_view container_path) {
    if (auto rest = below(container_path, info.workspace_container)) return info.workspace_host + *rest;
    for (const auto& m : info.mounts) {
        if (auto rest = below(container_path, m.container_path)) return m.host_path + *rest;
    }
    return std::nullopt;
}

// Refuses in this order: the policy applied to the container path itself, then anything under a
// covered path, then, for paths that map onto the host, the policy on the host path and the hidden
// places. A hidden place is let through when the host path also lies within the bot's own
// workspace.
bool container_place_refused(const ContainerInfo& info, std::string_view landing, const MountAllowlist& allowlist) {
    if (policies::mount::is_path_blocked_by_policy(landing, std::optional<std::string>(), allowlist)) return true;
    for (const auto& c : info.covered) {
        if (below(landing, c)) return true;
    }
    auto host = host_path_of(info, landing);
    // The container's own layer holds nothing of the host's.
    if (!host) return false;
    if (policies::mount::is_path_blocked_by_policy(*host, allowlist)) return true;
    const bool own = util::landing_within(*host, info.workspace_host);
    for (const auto& place : info.hidden) {
        if (util::landing_within(*host, place) && !own) return true;
    }
    return false;
}

ContainerRuntime::ContainerRuntime(App* app, std::vector<std::string> candidates) : app_(app), candidates_(std::move(candidates)) {}

// Builds "<engine> exec [-i] [--env MARK=N] --workdir W NAME sh -c SCRIPT sh ARGS...". -i is added
// only when there is input, and the engine runs in its own process group.
asio::awaitable<Result<Output>> ContainerRuntime::run_in_container(ExecCall call) {
    RunOptions options;
    options.executable = call.info.runtime_bin;
    options.arguments = {"exec"};
    if (call.input) options.arguments.push_back("-i");
    if (call.mark) options.arguments.insert(options.arguments.end(), {"--env", std::string(kCallMark) + "=" + *call.mark});
    options.arguments.insert(options.arguments.end(), {"--workdir", call.workdir, call.info.container_name, "sh", "-c", call.script});
    // "$0" of the script, then the values it reads as "$1"...
    options.arguments.push_back("sh");
    for (auto& p : call.positional) options.arguments.push_back(std::move(p));
    options.stdin_data = call.input.value_or(std::string());
    options.timeout = std::chrono::milliseconds(call.timeout_ms);
    // (And a command's kCommandBegun.)
    options.keep_output = kOutputKept + 1;
    options.cancel = call.cancel;
    options.own_process_group = true;
    co_return co_await run(std::move(options));
}

asio::awaitable<Result<Output>> ContainerRuntime::run_tool(std::string bot_id, ExecCall call) {
    // A bot with no recorded container fails before any engine call.
    auto recorded = container_of(bot_id);
    if (!recorded) co_return fail("No container for bot '" + bot_id + "'");
    VT_CO_TRY(auto info, co_await with_covers_in_force(bot_id, std::move(*recorded)));
    call.info = info;
    auto out = co_await run_in_container(call);
    // An engine error, or any output that container_gone does not read as the container being
    // gone, returns at once. Only that refusal leads to a restart.
    if (!out || !co_await container_gone(info, *out)) co_return out;
    // The engine lost the container (removed from outside): the bot gets a new one
    // and the call runs there; no engine text goes back to the bot's chat.
    log::get("vaxo_trel_lib::container_runtime")
        ->warn("[container] the container of bot {} is gone; starting it again", util::log_safe(bot_id));
    auto again = co_await restart_container(bot_id, std::move(info));
    const char* gone = "The bot's container was removed and could not be started again. Start the bot again from Bots.";
    if (!again) co_return fail(gone);
    call.info = *again;
    auto retried = co_await run_in_container(std::move(call));
    // A second loss after the restart is not retried: the call fails with the same text, so each
    // call restarts the container at most once.
    if (retried && co_await container_gone(*again, *retried)) co_return fail(gone);
    co_return retried;
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::exec_command(std::string bot_id, std::string command, std::optional<std::string> cwd,
                                                                   std::optional<std::uint64_t> timeout_ms,
                                                                   std::shared_ptr<CancelToken> cancel) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    // 30000 ms when the page gives no time-out.
    const std::uint64_t timeout = timeout_ms.value_or(kDefaultExecTimeoutMs);
    // Every process the command starts carries its mark, so a stop or a time-out
    // ends all of them, a process that left its session or parent too.
    const std::string mark = std::to_string(next_exec_.fetch_add(1));
    ExecCall call;
    // A given cwd goes through rebase_path with the workspace and mounts; without one the command
    // starts at the workspace's container path.
    call.workdir = cwd ? rebase_path(*cwd, info->workspace_host, info->mounts) : info->workspace_container;
    call.script = kCommandScript;
    call.positional = {std::move(command)};
    call.mark = mark;
    call.timeout_ms = timeout;
    // A token is always set; when the caller gave none, it is a fresh one that nothing here fires.
    call.cancel = cancel ? cancel : std::make_shared<CancelToken>();
    auto out = co_await run_tool(bot_id, call);
    if (!out) co_return fail("Failed to exec in container: " + out.error());
    // The leading kCommandBegun byte shows that sh reached the command; it is stripped so the
    // output starts with the command's own bytes.
    const bool begun = !out->stdout_data.empty() && out->stdout_data.front() == kCommandBegun;
    if (begun) out->stdout_data.erase(0, 1);
    // On a time-out or a stop, the marked processes are ended in the container recorded now, which
    // may be a restarted one.
    if (out->timed_out || out->cancelled) {
        if (auto now = container_of(bot_id)) {
            std::vector<std::string> args{
                "exec", now->container_name, "sh", "-c", kEndCallScript, "sh", std::string(kCallMark) + "=" + mark};
            auto ended = co_await engine(now->runtime_bin, std::move(args), limits_.command);
            // An engine that answers neither the command nor its end holds the call, not the command.
            if (!ended && !out->cancelled) co_return ToolResult::failure(ended.error());
        }
        // The engine never started the command: the engine, not the command, held the call.
        if (!begun && !out->cancelled) co_return ToolResult::failure(engine_timed_out(std::chrono::milliseconds(timeout)));
        // A stop always reads "Command stopped", whatever the end script or the begin byte showed;
        // only a time-out that reached the command reads as the command's own time-out.
        if (out->cancelled) co_return ToolResult::failure("Command stopped");
        co_return ToolResult::failure("Command timed out after " + std::to_string(timeout) + "ms");
    }
    // A finished command succeeds by its exit status alone; its output, standard error included,
    // is capped by assemble_exec_output.
    co_return ToolResult{out->status.success(), assemble_exec_output(out->stdout_data, out->stderr_data)};
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::read_file(std::string bot_id, std::string path,
                                                                std::optional<std::uint64_t> start_line,
                                                                std::optional<std::uint64_t> end_line) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    ExecCall call;
    call.workdir = info->workspace_container;
    call.script = read_file_script(start_line, end_line);
    // The path is an argument of the script, never part of its text.
    call.positional = {rebase_path(path, info->workspace_host, info->mounts)};
    // Reads run under kReadTimeoutMs (10000 ms), not the exec default.
    call.timeout_ms = kReadTimeoutMs;
    auto out = co_await run_tool(bot_id, std::move(call));
    if (!out) co_return fail("Failed to exec in container: " + out.error());
    if (out->timed_out) co_return ToolResult::failure("Command timed out after " + std::to_string(kReadTimeoutMs) + "ms");
    auto parts = split_landing(out->stdout_data);
    // Without a NUL the script stopped before cat, so the shell's text goes back as a failure.
    if (!parts) co_return ToolResult{false, assemble_exec_output(out->stdout_data, out->stderr_data)};
    // Judged where the file opened lies in the container's view, whatever name led there.
    auto now = container_of(bot_id);
    // The record is read again because run_tool may have restarted the container; a bot whose
    // container was stopped in the meantime is refused.
    if (!now || container_place_refused(*now, parts->first, current_allowlist())) co_return refused_place(path);
    // Only the part after the NUL is shown, so the landing itself never reaches the bot.
    co_return ToolResult{out->status.success(), assemble_exec_output(parts->second, out->stderr_data)};
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::write_file(std::string bot_id, std::string path, std::string content) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    // The first of two container calls only finds where the path lands, so the landing is judged
    // before anything is created or written.
    ExecCall where;
    where.workdir = info->workspace_container;
    where.script = kLandingScript;
    where.positional = {rebase_path(path, info->workspace_host, info->mounts)};
    where.timeout_ms = kReadTimeoutMs;
    auto found = co_await run_tool(bot_id, std::move(where));
    if (!found) co_return fail("Failed to write file in container: " + found.error());
    if (found->timed_out) co_return ToolResult::failure("Write failed: the container did not answer");
    auto parts = split_landing(found->stdout_data);
    if (!found->status.success() || !parts) co_return ToolResult::failure("Write failed: " + trimmed(found->stderr_data));
    const std::string landing = parts->first;
    // Read again after the call, as for reading: the container may have been restarted or stopped
    // meanwhile.
    info = container_of(bot_id);
    if (!info || container_place_refused(*info, landing, current_allowlist())) co_return refused_place(path);
    // The parent is created first because the write script's >> creates the file but not its
    // folders; a landing of /work/a/b.txt makes /work/a.
    std::string parent = utf8::lossy(fs::path(landing).parent_path().string());
    if (!parent.empty()) {
        std::vector<std::string> args{"exec", info->container_name, "mkdir", "-p", "--", parent};
        auto made = co_await engine(info->runtime_bin, std::move(args), limits_.command);
        // An engine call that failed outright is passed over here; only a mkdir that ran and
        // failed stops the write.
        if (made && !made->status.success()) {
            co_return ToolResult::failure("Failed to create parent directory: " + trimmed(made->stderr_data));
        }
    }
    ExecCall write;
    write.workdir = info->workspace_container;
    write.script = kWriteAtLandingScript;
    // The judged landing, not the name given, is what the write opens.
    write.positional = {landing};
    write.input = std::move(content);
    write.timeout_ms = kDefaultExecTimeoutMs;
    // The size is taken before the content is moved into the call; it is the byte count the
    // success message reports.
    std::size_t size = write.input->size();
    auto out = co_await run_tool(bot_id, std::move(write));
    if (!out) co_return fail("Failed to write file in container: " + out.error());
    if (out->timed_out) co_return ToolResult::failure("Write failed: the container did not answer");
    if (!out->status.success()) co_return ToolResult::failure("Write failed: " + trimmed(out->stderr_data));
    // The message names the landing, which differs from the path given when links were followed.
    co_return ToolResult::ok("Successfully wrote " + std::to_string(size) + " bytes to " + landing);
}

}  // namespace vt::container_runtime
