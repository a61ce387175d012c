#include "container_runtime/container_runtime.h"

#include <filesystem>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "container_runtime/engine_output.h"
#include "container_runtime/masks.h"
#include "util/blocking.h"
#include "util/child_process.h"
#include "util/json_strict.h"
#include "util/log.h"
#include "util/text_trim.h"
#include "util/utf8.h"
#include "util/log_safe.h"

namespace vt::container_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using policies::mount::MountAllowlist;

namespace {

// Engine commands of the lifecycle: standard input closed, output collected, no time-out.
asio::awaitable<Result<Output>> run_engine(std::string runtime_bin, std::vector<std::string> args) {
    RunOptions options;
    options.executable = std::move(runtime_bin);
    options.arguments = std::move(args);
    options.stdin_data = std::string();
    co_return co_await run(std::move(options));
}

// Removes every container carrying the label ("key=value"), `what` in its errors; none is fine.
asio::awaitable<Result<void>> remove_labelled(std::string runtime_bin, std::string label, std::string what) {
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::vector<std::string> list_args{"ps", "-aq", "--filter", "label=" + label};
    auto listed = co_await run_engine(runtime_bin, std::move(list_args));
    if (!listed) co_return fail("Failed to list " + what + ": " + listed.error());
    if (!listed->status.success()) co_return fail("Failed to list " + what + ": " + trimmed(listed->stderr_data));
    std::vector<std::string> args{"rm", "-f"};
    std::string text = utf8::lossy(listed->stdout_data);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string id(text::trim(std::string_view(text).substr(pos, end - pos)));
        if (!id.empty()) args.push_back(id);
        pos = end + 1;
    }
    if (args.size() == 2) co_return Result<void>{};
    auto removed = co_await run_engine(runtime_bin, std::move(args));
    if (!removed) co_return fail("Failed to clean up " + what + ": " + removed.error());
    if (!removed->status.success()) co_return fail("Failed to clean up " + what + ": " + trimmed(removed->stderr_data));
    co_return Result<void>{};
}

// A bot container goes after the helpers that share its network. Should those not
// go, the container's own removal says what the engine answered.
asio::awaitable<Result<Output>> remove_bot_container(std::string runtime_bin, std::string name) {
    (void)co_await remove_labelled(runtime_bin, std::string(kHelperForLabel) + "=" + name, "web helpers");
    std::vector<std::string> args{"rm", "-f", name};
    co_return co_await run_engine(runtime_bin, std::move(args));
}

std::vector<std::string> exec_arguments(const std::string& workdir, const std::string& name, std::string script) {
    return {"exec", "--workdir", workdir, name, "sh", "-lc", std::move(script)};
}

// The walks for the places a container must not see: one at a time, so
// container starts never take the blocking pool from its other users.
BlockingShare& mask_share() {
    static auto* share = new BlockingShare(kContainerMaskThreads);
    return *share;
}

std::vector<std::string> tee_arguments(const std::string& name, const std::string& path) { return {"exec", "-i", name, "tee", "--", path}; }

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

std::string read_file_script(std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line) {
    if (!start_line) return "cat -n -- \"$1\"";
    if (!end_line) return "cat -n -- \"$1\" | tail -n +" + std::to_string(*start_line);
    return "cat -n -- \"$1\" | sed -n '" + std::to_string(*start_line) + "," + std::to_string(*end_line) + "p'";
}

ContainerRuntime::ContainerRuntime(App* app, std::vector<std::string> candidates) : app_(app), candidates_(std::move(candidates)) {}

asio::awaitable<Result<void>> ContainerRuntime::cleanup_stale_containers() {
    auto bin = co_await resolve_runtime_bin();
    if (!bin) co_return Result<void>{};
    for (const char* label : {kHelperLabel, kManagedLabel}) VT_CO_TRY_VOID(co_await remove_labelled(*bin, label, "stale containers"));
    co_return Result<void>{};
}

void ContainerRuntime::close_start_gate() {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = false;
}

void ContainerRuntime::open_start_gate() {
    std::vector<GateWaiter> waiters;
    {
        std::lock_guard lock(gate_mutex_);
        gate_open_ = true;
        waiters.swap(gate_waiters_);
    }
    for (auto& w : waiters) asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
}

std::size_t ContainerRuntime::starts_at_gate() const {
    std::lock_guard lock(gate_mutex_);
    return gate_waiters_.size();
}

asio::awaitable<void> ContainerRuntime::wait_for_start_gate() {
    auto executor = co_await asio::this_coro::executor;
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    auto initiate = [this, executor](auto handler) {
        std::unique_lock lock(gate_mutex_);
        if (gate_open_) {
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
        }
        gate_waiters_.push_back(GateWaiter{executor, std::move(handler)});
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
}

void ContainerRuntime::emit_startup_event(const std::string& bot_id, const std::string& stage, std::optional<double> progress,
                                          const std::string& message, const std::string& status) const {
    if (!app_) return;
    app_->emit(kStartupEvent, BotStartupEvent{bot_id, stage, progress, message, status}.to_json());
}

asio::awaitable<Result<void>> ContainerRuntime::ensure_image_available(std::string runtime_bin, std::string image, std::string bot_id,
                                                                       std::string stage, std::string message) {
    auto failed = [&](std::string sentence) {
        emit_startup_event(bot_id, "error", std::nullopt, sentence, "failed");
        return fail(sentence);
    };
    std::vector<std::string> args2{"image", "inspect", image};
    auto inspected = co_await run_engine(runtime_bin, std::move(args2));
    if (!inspected) co_return failed("Failed to inspect image '" + image + "': " + inspected.error());
    if (inspected->status.success()) co_return Result<void>{};
    emit_startup_event(bot_id, stage, std::nullopt, message, "running");
    std::vector<std::string> args3{"pull", image};
    auto pulled = co_await run_engine(runtime_bin, std::move(args3));
    if (!pulled) co_return failed("Failed to pull " + image + ": " + pulled.error());
    if (!pulled->status.success()) {
        std::string detail = trimmed(pulled->stderr_data);
        if (detail.empty()) detail = trimmed(pulled->stdout_data);
        co_return failed("Failed to pull " + image + ": " + detail);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<ContainerInfo>> ContainerRuntime::start_container(std::string bot_id, std::string workspace_path,
                                                                         MountAllowlist allowlist, std::optional<std::string> image,
                                                                         bool network_enabled, bool web_access_enabled,
                                                                         std::vector<ContainerMount> mounts) {
    auto workspace = policies::mount::validate_workspace(workspace_path, allowlist);
    if (!workspace) co_return fail(workspace.error());
    VT_CO_TRY(auto plan, co_await plan_container_masks(*workspace, std::move(mounts), std::move(allowlist)));
    co_await wait_for_start_gate();
    emit_startup_event(bot_id, "prepare", 0.1, "Checking container image.", "running");
    auto failed = [&](std::string sentence) {
        emit_startup_event(bot_id, "error", std::nullopt, sentence, "failed");
        return fail(sentence);
    };
    auto bin = co_await resolve_runtime_bin();
    if (!bin) co_return failed(bot_commands::kNoContainerRuntimeError);
    std::string name = container_name_for(bot_id);
    std::string chosen = image.value_or(kDefaultImage);
    VT_CO_TRY_VOID(co_await ensure_image_available(*bin, chosen, bot_id, "pull-image", "Pulling container image."));
    if (network_enabled && web_access_enabled) {
        VT_CO_TRY_VOID(co_await ensure_image_available(*bin, kWebHelperImage, bot_id, "pull-web-helper", "Pulling web access image."));
    }
    auto removed = co_await remove_bot_container(*bin, name);
    if (!removed) co_return failed("Failed to clean up container name '" + name + "': " + removed.error());
    if (!removed->status.success()) {
        std::string err = utf8::lossy(removed->stderr_data);
        if (err.find("No such container") == std::string::npos && err.find("no such container") == std::string::npos) {
            co_return failed("Failed to clean up container name '" + name + "': " + trimmed(removed->stderr_data));
        }
    }
    emit_startup_event(bot_id, "start", 0.85, "Starting container.", "running");
    auto started =
        co_await run_engine(*bin, build_start_args(*bin, bot_id, name, *workspace, plan.mounts, plan.covers, chosen, network_enabled));
    if (!started) co_return failed("Failed to start container: " + started.error());
    if (!started->status.success()) co_return failed("Container start failed: " + trimmed(started->stderr_data));
    co_await note_limits_without_effect(*bin);
    ContainerInfo info{name, *bin, *workspace, kContainerWorkspace, std::move(plan.mounts), chosen};
    {
        std::lock_guard lock(containers_mutex_);
        containers_[bot_id] = info;
    }
    emit_startup_event(bot_id, "ready", 1.0, "Container is ready.", "completed");
    co_return info;
}

asio::awaitable<Result<MaskPlan>> ContainerRuntime::plan_container_masks(std::string workspace, std::vector<ContainerMount> mounts,
                                                                         MountAllowlist allowlist) {
    std::string managed_root;
    if (app_ && app_->has_state<policies::mount::MountPolicyState>()) {
        managed_root = app_->state<policies::mount::MountPolicyState>().managed_root();
    }
    AppFolders folders = app_ ? app_folders(*app_, managed_root) : AppFolders{};
    // The empty folder lives with the app's data (its configuration folder when there is none).
    Result<fs::path> data = app_ ? app_->app_data_dir() : Result<fs::path>(fail("no app"));
    if (!data) data = config_dir_from_env();
    if (!data) co_return fail("Cannot find a folder for the app's data: " + data.error());
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    auto plan = [workspace = std::move(workspace), mounts = std::move(mounts), folders = std::move(folders),
                 allowlist = std::move(allowlist), parent = std::move(*data)]() mutable -> Result<MaskPlan> {
        auto empty = prepare_empty_folder(parent);
        if (!empty) return std::move(empty).take_error();
        return plan_masks(workspace, std::move(mounts), folders, allowlist, *empty);
    };
    co_return co_await run_blocking(mask_share(), std::move(plan));
}

asio::awaitable<void> ContainerRuntime::note_limits_without_effect(std::string runtime_bin) {
    // Only rootless Podman runs a container whose limits its cgroups cannot hold.
    if (!wants_keep_id(runtime_bin) || limits_checked_.exchange(true)) co_return;
    std::vector<std::string> args{"info", "--format", "{{json .Host.CgroupControllers}}"};
    auto out = co_await run_engine(std::move(runtime_bin), std::move(args));
    if (!out || !out->status.success()) co_return;
    auto controllers = read_json(text::trim(utf8::lossy(out->stdout_data)));
    if (!controllers || !controllers->is_array()) co_return;
    auto has = [&](std::string_view name) {
        for (const auto& c : *controllers) {
            if (c.is_string() && c.get<std::string>() == name) return true;
        }
        return false;
    };
    if (!has("pids")) {
        log::get("vaxo_trel_lib::container_runtime")
            ->warn(
                "[container] rootless Podman has no cgroup pids controller here: the containers' limit of {} processes does not take "
                "effect",
                kPidsLimit);
    }
    if (!has("memory")) {
        log::get("vaxo_trel_lib::container_runtime")
            ->warn(
                "[container] rootless Podman has no cgroup memory controller here: the containers' memory limit of {} does not take effect",
                kMemoryLimit);
    }
}

asio::awaitable<Result<void>> ContainerRuntime::stop_container(std::string bot_id) {
    std::optional<ContainerInfo> info;
    {
        std::lock_guard lock(containers_mutex_);
        auto it = containers_.find(bot_id);
        if (it != containers_.end()) {
            info = std::move(it->second);
            containers_.erase(it);
        }
    }
    if (!info) co_return Result<void>{};
    auto removed = co_await remove_bot_container(info->runtime_bin, info->container_name);
    if (!removed) co_return fail("Failed to stop container: " + removed.error());
    if (!removed->status.success()) co_return fail("Failed to stop container: " + trimmed(removed->stderr_data));
    co_return Result<void>{};
}

std::optional<ContainerInfo> ContainerRuntime::container_of(const std::string& bot_id) const {
    std::lock_guard lock(containers_mutex_);
    auto it = containers_.find(bot_id);
    if (it == containers_.end()) return std::nullopt;
    return it->second;
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::exec_script(ContainerInfo info, std::string script,
                                                                  std::vector<std::string> positional, std::optional<std::string> cwd,
                                                                  std::uint64_t timeout_ms) {
    std::string workdir = cwd ? rebase_path(*cwd, info.workspace_host, info.mounts) : info.workspace_container;
    RunOptions options;
    options.executable = info.runtime_bin;
    options.arguments = exec_arguments(workdir, info.container_name, std::move(script));
    if (!positional.empty()) {
        // "$0" of the script, then the values it reads as "$1"...
        options.arguments.push_back("sh");
        for (auto& p : positional) options.arguments.push_back(std::move(p));
    }
    options.stdin_data = std::string();
    options.timeout = std::chrono::milliseconds(timeout_ms);
    options.keep_output = kOutputKept;
    auto out = co_await run(std::move(options));
    if (!out) co_return fail("Failed to exec in container: " + out.error());
    if (out->timed_out) co_return ToolResult::failure("Command timed out after " + std::to_string(timeout_ms) + "ms");
    co_return ToolResult{out->status.success(), assemble_exec_output(out->stdout_data, out->stderr_data)};
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::exec_command(std::string bot_id, std::string command, std::optional<std::string> cwd,
                                                                   std::optional<std::uint64_t> timeout_ms) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    co_return co_await exec_script(std::move(*info), std::move(command), std::vector<std::string>(), std::move(cwd),
                                   timeout_ms.value_or(kDefaultExecTimeoutMs));
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::read_file(std::string bot_id, std::string path,
                                                                std::optional<std::uint64_t> start_line,
                                                                std::optional<std::uint64_t> end_line) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    std::string inside = rebase_path(path, info->workspace_host, info->mounts);
    // The path is an argument of the script, never part of its text.
    std::vector<std::string> positional(1, inside);
    co_return co_await exec_script(std::move(*info), read_file_script(start_line, end_line), std::move(positional), std::nullopt,
                                   kReadTimeoutMs);
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::write_file(std::string bot_id, std::string path, std::string content) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    std::string inside = rebase_path(path, info->workspace_host, info->mounts);
    std::string parent = utf8::lossy(fs::path(inside).parent_path().string());
    if (!parent.empty()) {
        std::vector<std::string> args6{"exec", info->container_name, "mkdir", "-p", "--", parent};
        auto made = co_await run_engine(info->runtime_bin, std::move(args6));
        if (made && !made->status.success()) {
            co_return ToolResult::failure("Failed to create parent directory: " + trimmed(made->stderr_data));
        }
    }
    RunOptions options;
    options.executable = info->runtime_bin;
    options.arguments = tee_arguments(info->container_name, inside);
    std::size_t size = content.size();
    options.stdin_data = std::move(content);
    auto out = co_await run(std::move(options));
    if (!out) co_return fail("Failed to write file in container: " + out.error());
    if (!out->status.success()) co_return ToolResult::failure("Write failed: " + trimmed(out->stderr_data));
    co_return ToolResult::ok("Successfully wrote " + std::to_string(size) + " bytes to " + inside);
}

asio::awaitable<Result<void>> ContainerRuntime::start(std::string bot_id, std::string workspace_path, bool network_enabled,
                                                      bool web_access_enabled) {
    if (!app_ || !app_->has_state<policies::mount::MountPolicyState>()) {
        co_return fail("Mount policy is not available");
    }
    const auto& policy = app_->state<policies::mount::MountPolicyState>();
    auto allowlist = policy.current_allowlist();
    auto mounts = build_mounts_from_allowlist(allowlist, workspace_path, policy.managed_root());
    VT_CO_TRY(auto info, co_await start_container(std::move(bot_id), std::move(workspace_path), std::move(allowlist), std::nullopt,
                                                  network_enabled, web_access_enabled, std::move(mounts)));
    (void)info;
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ContainerRuntime::stop(std::string bot_id) { co_return co_await stop_container(std::move(bot_id)); }

asio::awaitable<void> run_startup_cleanup(std::shared_ptr<ContainerRuntime> runtime) {
    if (!runtime->claim_startup_cleanup()) co_return;
    auto result = co_await runtime->cleanup_stale_containers();
    // The setup step's own task: its warning carries the start-up's target.
    if (!result) log::get("vaxo_trel_lib")->warn("[container] failed to clean up stale containers: {}", util::log_safe(result.error()));
    runtime->open_start_gate();
}

}  // namespace vt::container_runtime
