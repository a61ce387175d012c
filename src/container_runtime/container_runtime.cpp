#include "container_runtime/container_runtime.h"

#include <algorithm>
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
#include "util/path_landing.h"
#include "util/text_trim.h"
#include "util/unicode.h"
#include "util/utf8.h"
#include "util/log_safe.h"

namespace vt::container_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using policies::mount::MountAllowlist;

namespace {

// The sentence for an engine command that ran past its limit.
std::string engine_timed_out(std::chrono::milliseconds limit) {
    const auto seconds = std::max<std::int64_t>(1, (limit.count() + 999) / 1000);
    return "The container engine did not answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The walks for the places a container must not see: one at a time, so
// container starts never take the blocking pool from its other users.
BlockingShare& mask_share() {
    static auto* share = new BlockingShare(kContainerMaskThreads);
    return *share;
}

// A path of the container's view below `base` ("" when equal), or nullopt.
std::optional<std::string> below(std::string_view path, std::string_view base) {
    if (base.empty() || path.substr(0, base.size()) != base) return std::nullopt;
    if (path.size() == base.size()) return std::string();
    if (base.back() != '/' && path[base.size()] != '/') return std::nullopt;
    return std::string(path.substr(base.size()));
}

// Splits a judged tool's output at the NUL that ends the landing.
std::optional<std::pair<std::string, std::string>> split_landing(const std::string& out) {
    auto nul = out.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    return std::pair(out.substr(0, nul), out.substr(nul + 1));
}

ToolResult refused_place(const std::string& path) {
    return ToolResult::failure("Access denied: path '" + path + "' is blocked for security reasons");
}

std::string managed_root_of(const App* app) {
    if (app && app->has_state<policies::mount::MountPolicyState>()) return app->state<policies::mount::MountPolicyState>().managed_root();
    return {};
}

const char* const kStartAbandoned = "The bot was stopped while its container was starting";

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
    // The landing of the file opened, not of the name: a link swapped in later changes nothing read.
    std::string script = "{ readlink -z /proc/self/fd/3 || exit 1; cat -n <&3";
    if (start_line && !end_line) script += " | tail -n +" + std::to_string(*start_line);
    if (start_line && end_line) script += " | sed -n '" + std::to_string(*start_line) + "," + std::to_string(*end_line) + "p'";
    return script + "; } 3<\"$1\"";
}

std::optional<std::string> host_path_of(const ContainerInfo& info, std::string_view container_path) {
    if (auto rest = below(container_path, info.workspace_container)) return info.workspace_host + *rest;
    for (const auto& m : info.mounts) {
        if (auto rest = below(container_path, m.container_path)) return m.host_path + *rest;
    }
    return std::nullopt;
}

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

asio::awaitable<Result<Output>> ContainerRuntime::engine(std::string runtime_bin, std::vector<std::string> args,
                                                         std::chrono::milliseconds limit, std::shared_ptr<CancelToken> cancel) const {
    RunOptions options;
    options.executable = std::move(runtime_bin);
    options.arguments = std::move(args);
    options.stdin_data = std::string();
    options.timeout = limit;
    options.cancel = std::move(cancel);
    // Ended whole, with whatever helper it started that holds its output open.
    options.own_process_group = true;
    auto out = co_await run(std::move(options));
    if (out && out->timed_out) co_return fail(engine_timed_out(limit));
    if (out && out->cancelled) co_return fail(kStartAbandoned);
    co_return out;
}

// Removes every container carrying the label ("key=value"), `what` in its errors; none is fine.
asio::awaitable<Result<void>> ContainerRuntime::remove_labelled(std::string runtime_bin, std::string label, std::string what) const {
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::vector<std::string> list_args{"ps", "-aq", "--filter", "label=" + label};
    auto listed = co_await engine(runtime_bin, std::move(list_args), limits_.command);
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
    auto removed = co_await engine(runtime_bin, std::move(args), limits_.command);
    if (!removed) co_return fail("Failed to clean up " + what + ": " + removed.error());
    if (!removed->status.success()) co_return fail("Failed to clean up " + what + ": " + trimmed(removed->stderr_data));
    co_return Result<void>{};
}

// A bot container goes after the helpers that share its network. Should those not
// go, the container's own removal says what the engine answered.
asio::awaitable<Result<Output>> ContainerRuntime::remove_bot_container(std::string runtime_bin, std::string name) const {
    (void)co_await remove_labelled(runtime_bin, std::string(kHelperForLabel) + "=" + name, "web helpers");
    std::vector<std::string> args{"rm", "-f", name};
    co_return co_await engine(runtime_bin, std::move(args), limits_.command);
}

MountAllowlist ContainerRuntime::current_allowlist() const {
    if (app_ && app_->has_state<policies::mount::MountPolicyState>()) {
        return app_->state<policies::mount::MountPolicyState>().current_allowlist();
    }
    MountAllowlist list;
    list.blocked_patterns = policies::mount::default_blocked_patterns();
    return list;
}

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
                                                                       std::string stage, std::string message,
                                                                       std::shared_ptr<CancelToken> cancel) {
    auto failed = [&](std::string sentence) {
        emit_startup_event(bot_id, "error", std::nullopt, sentence, "failed");
        return fail(sentence);
    };
    std::vector<std::string> args2{"image", "inspect", image};
    auto inspected = co_await engine(runtime_bin, std::move(args2), limits_.command, cancel);
    if (!inspected) co_return failed("Failed to inspect image '" + image + "': " + inspected.error());
    if (inspected->status.success()) co_return Result<void>{};
    emit_startup_event(bot_id, stage, std::nullopt, message, "running");
    std::vector<std::string> args3{"pull", image};
    auto pulled = co_await engine(runtime_bin, std::move(args3), limits_.pull, cancel);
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
    auto cancel = std::make_shared<CancelToken>();
    {
        std::lock_guard lock(containers_mutex_);
        if (auto it = starting_.find(bot_id); it != starting_.end()) it->second->cancel();
        starting_[bot_id] = cancel;
    }
    // Whatever way the start ends, it is no longer under way.
    struct Finished {
        ContainerRuntime* self;
        const std::string& bot;
        const std::shared_ptr<CancelToken>& token;
        ~Finished() {
            std::lock_guard lock(self->containers_mutex_);
            if (auto it = self->starting_.find(bot); it != self->starting_.end() && it->second == token) self->starting_.erase(it);
        }
    } finished{this, bot_id, cancel};
    AppFolders folders = app_ ? app_folders(*app_, managed_root_of(app_)) : AppFolders{};
    VT_CO_TRY(auto plan, co_await plan_container_masks(*workspace, std::move(mounts), std::move(allowlist)));
    co_await wait_for_start_gate();
    emit_startup_event(bot_id, "prepare", 0.1, "Checking container image.", "running");
    auto failed = [&](std::string sentence) {
        if (cancel->cancelled()) sentence = kStartAbandoned;
        emit_startup_event(bot_id, "error", std::nullopt, sentence, "failed");
        return fail(sentence);
    };
    if (cancel->cancelled()) co_return failed(kStartAbandoned);
    auto bin = co_await resolve_runtime_bin();
    if (!bin) co_return failed(bot_commands::kNoContainerRuntimeError);
    std::string name = container_name_for(bot_id);
    std::string chosen = image.value_or(kDefaultImage);
    auto image_ready = co_await ensure_image_available(*bin, chosen, bot_id, "pull-image", "Pulling container image.", cancel);
    if (image_ready && network_enabled && web_access_enabled) {
        image_ready =
            co_await ensure_image_available(*bin, kWebHelperImage, bot_id, "pull-web-helper", "Pulling web access image.", cancel);
    }
    if (!image_ready) co_return cancel->cancelled() ? fail(kStartAbandoned) : std::move(image_ready).take_error();
    if (cancel->cancelled()) co_return failed(kStartAbandoned);
    auto removed = co_await remove_bot_container(*bin, name);
    if (!removed) co_return failed("Failed to clean up container name '" + name + "': " + removed.error());
    if (!removed->status.success()) {
        std::string err = utf8::lossy(removed->stderr_data);
        if (err.find("No such container") == std::string::npos && err.find("no such container") == std::string::npos) {
            co_return failed("Failed to clean up container name '" + name + "': " + trimmed(removed->stderr_data));
        }
    }
    if (cancel->cancelled()) co_return failed(kStartAbandoned);
    emit_startup_event(bot_id, "start", 0.85, "Starting container.", "running");
    auto started = co_await engine(
        *bin, build_start_args(*bin, bot_id, name, *workspace, plan.mounts, plan.covers, chosen, network_enabled), limits_.start, cancel);
    if (!started || !started->status.success()) {
        // A run ended early may still have made the container.
        (void)co_await remove_bot_container(*bin, name);
        if (!started) co_return failed("Failed to start container: " + started.error());
        co_return failed("Container start failed: " + trimmed(started->stderr_data));
    }
    co_await note_limits_without_effect(*bin);
    ContainerInfo info;
    info.container_name = name;
    info.runtime_bin = *bin;
    info.workspace_host = *workspace;
    info.workspace_container = kContainerWorkspace;
    info.mounts = std::move(plan.mounts);
    info.image = chosen;
    info.hidden = std::move(folders.hidden);
    info.covers_fingerprint = std::move(plan.fingerprint);
    for (const auto& c : plan.covers) info.covered.push_back(c.container_path);
    info.network_enabled = network_enabled;
    info.web_access_enabled = web_access_enabled;
    bool abandoned = false;
    {
        std::lock_guard lock(containers_mutex_);
        abandoned = cancel->cancelled();
        if (!abandoned) containers_[bot_id] = info;
    }
    if (abandoned) {
        (void)co_await remove_bot_container(*bin, name);
        co_return failed(kStartAbandoned);
    }
    emit_startup_event(bot_id, "ready", 1.0, "Container is ready.", "completed");
    co_return info;
}

void ContainerRuntime::abandon_start(const std::string& bot_id) {
    std::lock_guard lock(containers_mutex_);
    if (auto it = starting_.find(bot_id); it != starting_.end()) it->second->cancel();
}

asio::awaitable<Result<MaskPlan>> ContainerRuntime::plan_container_masks(std::string workspace, std::vector<ContainerMount> mounts,
                                                                         MountAllowlist allowlist) {
    AppFolders folders = app_ ? app_folders(*app_, managed_root_of(app_)) : AppFolders{};
    // The empty folder lives with the app's data (its configuration folder when there is none).
    Result<fs::path> data = app_ ? app_->app_data_dir() : Result<fs::path>(fail("no app"));
    if (!data) data = config_dir_from_env();
    if (!data) co_return fail("Cannot find a folder for the app's data: " + data.error());
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    auto plan = [workspace = std::move(workspace), mounts = std::move(mounts), folders = std::move(folders),
                 allowlist = std::move(allowlist), parent = std::move(*data)]() mutable -> Result<MaskPlan> {
        auto empty = prepare_empty_folder(parent);
        if (!empty) return std::move(empty).take_error();
        auto planned = plan_masks(workspace, std::move(mounts), folders, allowlist, *empty);
        if (planned) planned->fingerprint = cover_fingerprint(workspace, planned->mounts, planned->covers);
        return planned;
    };
    co_return co_await run_blocking(mask_share(), std::move(plan));
}

asio::awaitable<void> ContainerRuntime::note_limits_without_effect(std::string runtime_bin) {
    // Only rootless Podman runs a container whose limits its cgroups cannot hold.
    if (!wants_keep_id(runtime_bin) || limits_checked_.exchange(true)) co_return;
    std::vector<std::string> args{"info", "--format", "{{json .Host.CgroupControllers}}"};
    auto out = co_await engine(std::move(runtime_bin), std::move(args), limits_.command);
    if (!out || !out->status.success()) co_return;
    auto controllers = read_json(text::trim(utf8::lossy(out->stdout_data)));
    if (!controllers || !controllers->is_array()) co_return;
    auto has = [&](std::string_view name) {
        for (const auto& c : *controllers) {
            if (c.is_string() && c.get<std::string>() == name) return true;
        }
        return false;
    };
    std::vector<std::string> unheld;
    if (!has("pids")) {
        unheld.push_back("processes");
        log::get("vaxo_trel_lib::container_runtime")
            ->warn(
                "[container] rootless Podman has no cgroup pids controller here: the containers' limit of {} processes does not take "
                "effect",
                kPidsLimit);
    }
    if (!has("memory")) {
        unheld.push_back("memory");
        log::get("vaxo_trel_lib::container_runtime")
            ->warn(
                "[container] rootless Podman has no cgroup memory controller here: the containers' memory limit of {} does not take effect",
                kMemoryLimit);
    }
    std::lock_guard lock(containers_mutex_);
    unheld_limits_ = std::move(unheld);
}

std::vector<std::string> ContainerRuntime::unheld_limits() const {
    std::lock_guard lock(containers_mutex_);
    std::vector<std::string> out = unheld_limits_;
    // A folder of the host mounted as it is: no engine bounds what is written there.
    out.push_back("workspace disk space");
    return out;
}

asio::awaitable<Result<void>> ContainerRuntime::stop_container(std::string bot_id) {
    std::optional<ContainerInfo> info;
    {
        std::lock_guard lock(containers_mutex_);
        // A start under way ends and removes what it made: the stop need not wait for it.
        if (auto start = starting_.find(bot_id); start != starting_.end()) start->second->cancel();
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

asio::awaitable<Result<Output>> ContainerRuntime::run_in_container(ExecCall call) {
    RunOptions options;
    options.executable = call.info.runtime_bin;
    options.arguments = {"exec"};
    if (call.input) options.arguments.push_back("-i");
    options.arguments.insert(options.arguments.end(), {"--workdir", call.workdir, call.info.container_name, "sh", "-c", call.script});
    // "$0" of the script, then the values it reads as "$1"...
    options.arguments.push_back("sh");
    for (auto& p : call.positional) options.arguments.push_back(std::move(p));
    options.stdin_data = call.input.value_or(std::string());
    options.timeout = std::chrono::milliseconds(call.timeout_ms);
    options.keep_output = kOutputKept;
    options.cancel = call.cancel;
    options.own_process_group = true;
    co_return co_await run(std::move(options));
}

asio::awaitable<bool> ContainerRuntime::container_gone(ContainerInfo info, Output out) const {
    // Only an engine's own refusal is worth asking about; the engine then decides.
    if (out.status.success() || out.timed_out || out.cancelled) co_return false;
    std::string err = unicode::to_lower(utf8::lossy(out.stderr_data));
    if (err.find("no such container") == std::string::npos && err.find("no container with name or id") == std::string::npos &&
        err.find("container state improper") == std::string::npos && err.find("is not running") == std::string::npos) {
        co_return false;
    }
    std::vector<std::string> args{"container", "inspect", "--format", "{{.State.Running}}", info.container_name};
    auto inspected = co_await engine(info.runtime_bin, std::move(args), limits_.command);
    co_return inspected && (!inspected->status.success() || trimmed(inspected->stdout_data) != "true");
}

asio::awaitable<Result<ContainerInfo>> ContainerRuntime::restart_container(std::string bot_id, ContainerInfo info) {
    {
        std::lock_guard lock(containers_mutex_);
        auto it = containers_.find(bot_id);
        // Stopped meanwhile: nothing to start again.
        if (it == containers_.end() || it->second.container_name != info.container_name)
            co_return fail("No container for bot '" + bot_id + "'");
    }
    co_return co_await start_container(bot_id, info.workspace_host, current_allowlist(), info.image, info.network_enabled,
                                       info.web_access_enabled, info.mounts);
}

asio::awaitable<Result<ContainerInfo>> ContainerRuntime::with_covers_in_force(std::string bot_id, ContainerInfo info) {
    auto planned = co_await plan_container_masks(info.workspace_host, info.mounts, current_allowlist());
    if (planned && planned->fingerprint == info.covers_fingerprint) co_return info;
    // A covered place was replaced on the host (the engine drops a cover with the
    // file under it) or a new one appeared: a fresh container covers what is there now.
    log::get("vaxo_trel_lib::container_runtime")
        ->info("[container] places to hide changed in the folders of bot {}; starting its container again", util::log_safe(bot_id));
    auto again = co_await restart_container(bot_id, std::move(info));
    if (!again) co_return fail("The bot's container could not be started again to hide new files. Start the bot again from Bots.");
    co_return again;
}

asio::awaitable<Result<Output>> ContainerRuntime::run_tool(std::string bot_id, ExecCall call) {
    auto recorded = container_of(bot_id);
    if (!recorded) co_return fail("No container for bot '" + bot_id + "'");
    VT_CO_TRY(auto info, co_await with_covers_in_force(bot_id, std::move(*recorded)));
    call.info = info;
    auto out = co_await run_in_container(call);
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
    if (retried && co_await container_gone(*again, *retried)) co_return fail(gone);
    co_return retried;
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::exec_command(std::string bot_id, std::string command, std::optional<std::string> cwd,
                                                                   std::optional<std::uint64_t> timeout_ms,
                                                                   std::shared_ptr<CancelToken> cancel) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
    const std::uint64_t timeout = timeout_ms.value_or(kDefaultExecTimeoutMs);
    // The command leads a session of its own, whose id it leaves in a file, so
    // a stop or a time-out ends it and all it started inside the container.
    const std::string group_file = std::to_string(next_exec_.fetch_add(1));
    ExecCall call;
    call.workdir = cwd ? rebase_path(*cwd, info->workspace_host, info->mounts) : info->workspace_container;
    call.script = kGroupScript;
    call.positional = {group_file, std::move(command)};
    call.timeout_ms = timeout;
    call.cancel = cancel ? cancel : std::make_shared<CancelToken>();
    auto out = co_await run_tool(bot_id, call);
    if (!out) co_return fail("Failed to exec in container: " + out.error());
    if (out->timed_out || out->cancelled) {
        if (auto now = container_of(bot_id)) {
            std::vector<std::string> args{"exec", now->container_name, "sh", "-c", kEndGroupScript, "sh", group_file};
            (void)co_await engine(now->runtime_bin, std::move(args), limits_.command);
        }
        if (out->cancelled) co_return ToolResult::failure("Command stopped");
        co_return ToolResult::failure("Command timed out after " + std::to_string(timeout) + "ms");
    }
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
    call.timeout_ms = kReadTimeoutMs;
    auto out = co_await run_tool(bot_id, std::move(call));
    if (!out) co_return fail("Failed to exec in container: " + out.error());
    if (out->timed_out) co_return ToolResult::failure("Command timed out after " + std::to_string(kReadTimeoutMs) + "ms");
    auto parts = split_landing(out->stdout_data);
    if (!parts) co_return ToolResult{false, assemble_exec_output(out->stdout_data, out->stderr_data)};
    // Judged where the file opened lies in the container's view, whatever name led there.
    auto now = container_of(bot_id);
    if (!now || container_place_refused(*now, parts->first, current_allowlist())) co_return refused_place(path);
    co_return ToolResult{out->status.success(), assemble_exec_output(parts->second, out->stderr_data)};
}

asio::awaitable<Result<ToolResult>> ContainerRuntime::write_file(std::string bot_id, std::string path, std::string content) {
    auto info = container_of(bot_id);
    if (!info) co_return fail("No container for bot '" + bot_id + "'");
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
    info = container_of(bot_id);
    if (!info || container_place_refused(*info, landing, current_allowlist())) co_return refused_place(path);
    std::string parent = utf8::lossy(fs::path(landing).parent_path().string());
    if (!parent.empty()) {
        std::vector<std::string> args{"exec", info->container_name, "mkdir", "-p", "--", parent};
        auto made = co_await engine(info->runtime_bin, std::move(args), limits_.command);
        if (made && !made->status.success()) {
            co_return ToolResult::failure("Failed to create parent directory: " + trimmed(made->stderr_data));
        }
    }
    ExecCall write;
    write.workdir = info->workspace_container;
    write.script = kWriteAtLandingScript;
    write.positional = {landing};
    write.input = std::move(content);
    write.timeout_ms = kDefaultExecTimeoutMs;
    std::size_t size = write.input->size();
    auto out = co_await run_tool(bot_id, std::move(write));
    if (!out) co_return fail("Failed to write file in container: " + out.error());
    if (out->timed_out) co_return ToolResult::failure("Write failed: the container did not answer");
    if (!out->status.success()) co_return ToolResult::failure("Write failed: " + trimmed(out->stderr_data));
    co_return ToolResult::ok("Successfully wrote " + std::to_string(size) + " bytes to " + landing);
}

asio::awaitable<Result<void>> ContainerRuntime::start(std::string bot_id, std::string workspace_path, bool network_enabled,
                                                      bool web_access_enabled) {
    if (!app_ || !app_->has_state<policies::mount::MountPolicyState>()) {
        co_return fail("Mount policy is not available");
    }
    // Only the bot's own workspace is mounted: the host can rewrite the user's
    // other allowed folders at any time, and a cover made at the start would
    // not follow a blocked name there.
    VT_CO_TRY(auto info, co_await start_container(std::move(bot_id), std::move(workspace_path), current_allowlist(), std::nullopt,
                                                  network_enabled, web_access_enabled, {}));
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
