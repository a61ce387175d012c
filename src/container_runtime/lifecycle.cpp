// A bot's container's life: the gate that holds starts during the start-up
// clean-up, the start with its events, the stop, a start again from the same
// settings, and the bots' start and stop.

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "container_runtime/container_runtime.h"
#include "container_runtime/engine_output.h"
#include "container_runtime/masks.h"
#include "container_runtime/runtime_shared.h"
#include "util/detached_task.h"
#include "util/log.h"
#include "util/log_safe.h"
#include "util/utf8.h"

namespace vt::container_runtime {

namespace asio = boost::asio;
using policies::mount::MountAllowlist;

// Without an app holding a mount policy, the list is a default one whose only filled-in part is
// the default blocked patterns, so starts still hide those places.
MountAllowlist ContainerRuntime::current_allowlist() const {
    if (app_ && app_->has_state<policies::mount::MountPolicyState>()) {
        return app_->state<policies::mount::MountPolicyState>().current_allowlist();
    }
    MountAllowlist list;
    list.blocked_patterns = policies::mount::default_blocked_patterns();
    return list;
}

// Starts that reach wait_for_start_gate after this queue their handlers in gate_waiters_ until
// open_start_gate runs.
void ContainerRuntime::close_start_gate() {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = false;
}

// The waiters are taken out under the lock and resumed outside it, each posted to the executor it
// was waiting on, so no handler runs while gate_mutex_ is held.
void ContainerRuntime::open_start_gate() {
    std::vector<GateWaiter> waiters;
    {
        std::lock_guard lock(gate_mutex_);
        gate_open_ = true;
        // Opening and swapping under one lock means a start checking the gate either sees it open
        // or is already in the list taken here, so none is left waiting.
        waiters.swap(gate_waiters_);
    }
    for (auto& w : waiters) asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
}

std::size_t ContainerRuntime::starts_at_gate() const {
    std::lock_guard lock(gate_mutex_);
    return gate_waiters_.size();
}

// Suspends the calling coroutine until the gate is open; when it already is, the handler is still
// posted rather than called, so the coroutine always resumes through its executor.
asio::awaitable<void> ContainerRuntime::wait_for_start_gate() {
    auto executor = co_await asio::this_coro::executor;
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    auto initiate = [this, executor](auto handler) {
        std::unique_lock lock(gate_mutex_);
        // This check and the push below hold the same lock as open_start_gate, which keeps a
        // waiter from being added after the waiters were taken.
        if (gate_open_) {
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
        }
        gate_waiters_.push_back(GateWaiter{executor, std::move(handler)});
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
}

// Does nothing without an app, so a runtime with no app starts containers silently.
void ContainerRuntime::emit_startup_event(const std::string& bot_id, const std::string& stage, std::optional<double> progress,
                                          const std::string& message, const std::string& status) const {
    if (!app_) return;
    app_->emit(kStartupEvent, BotStartupEvent{bot_id, stage, progress, message, status}.to_json());
}

// Validates the workspace, registers this start's cancel token, plans the covers, then waits at
// the gate before touching the engine: images, removal of any old container by that name, the
// limits check, and the run. The container is recorded for the bot only if no cancel arrived by
// then.
asio::awaitable<Result<ContainerInfo>> ContainerRuntime::start_container(std::string bot_id, std::string workspace_path,
                                                                         MountAllowlist allowlist, std::optional<std::string> image,
                                                                         bool network_enabled, bool web_access_enabled,
                                                                         std::vector<ContainerMount> mounts) {
    auto workspace = policies::mount::validate_workspace(workspace_path, allowlist);
    if (!workspace) co_return fail(workspace.error());
    auto cancel = std::make_shared<CancelToken>();
    {
        std::lock_guard lock(containers_mutex_);
        // A second start for the same bot cancels the first one, which then ends with
        // kStartAbandoned and removes what it made.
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
    // Copied here because the allowlist is moved into plan_container_masks next, and the patterns
    // are kept in the container's info.
    std::vector<std::string> patterns = allowlist.blocked_patterns;
    // A new watch of its folders (none kept): named and moved in, GCC 12 (docs/ARCHITECTURE.md).
    std::optional<std::shared_ptr<WorkspaceWatch>> new_watch;
    VT_CO_TRY(auto watched,
              co_await plan_container_masks(bot_id, *workspace, std::move(mounts), std::move(allowlist), std::move(new_watch)));
    MaskPlan& plan = watched.plan;
    // A cover at the workspace path itself means bound_covers had to hide the whole workspace to
    // stay within the mount limit.
    if (std::any_of(plan.covers.begin(), plan.covers.end(),
                    [](const ContainerMount& c) { return c.container_path == kContainerWorkspace; })) {
        log::get("vaxo_trel_lib::container_runtime")
            ->warn("[container] the workspace of bot {} holds more places to hide than its container can cover apart: it is hidden whole",
                   util::log_safe(bot_id));
    }
    // Mask planning runs before the gate, so only the engine calls wait for the start-up clean-up.
    co_await wait_for_start_gate();
    emit_startup_event(bot_id, "prepare", 0.1, "Checking container image.", "running");
    // Once the start is cancelled, any failure reports kStartAbandoned instead of its own
    // sentence, and every failure sends one error event.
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
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::string pull_stage = "pull-image", pull_message = "Pulling container image.";
    auto image_ready = co_await ensure_image_available(*bin, chosen, bot_id, std::move(pull_stage), std::move(pull_message), cancel);
    // The web helper's image is needed only when the network and web access are both on.
    if (image_ready && network_enabled && web_access_enabled) {
        std::string helper_image = kWebHelperImage, helper_stage = "pull-web-helper", helper_message = "Pulling web access image.";
        image_ready = co_await ensure_image_available(*bin, std::move(helper_image), bot_id, std::move(helper_stage),
                                                      std::move(helper_message), cancel);
    }
    // ensure_image_available already sent its own error event, so its error is returned as it is
    // rather than through failed, which would send a second one.
    if (!image_ready) co_return cancel->cancelled() ? fail(kStartAbandoned) : std::move(image_ready).take_error();
    if (cancel->cancelled()) co_return failed(kStartAbandoned);
    // Removes an earlier container by this name, and its helpers, so the run below can take the
    // name; the engine's report that none exists is not an error.
    auto removed = co_await remove_bot_container(*bin, name);
    if (!removed) co_return failed("Failed to clean up container name '" + name + "': " + removed.error());
    if (!removed->status.success()) {
        std::string err = utf8::lossy(removed->stderr_data);
        // Matched in both cases as the engine wrote it, without lowering the text first.
        if (err.find("No such container") == std::string::npos && err.find("no such container") == std::string::npos) {
            co_return failed("Failed to clean up container name '" + name + "': " + trimmed(removed->stderr_data));
        }
    }
    if (cancel->cancelled()) co_return failed(kStartAbandoned);
    emit_startup_event(bot_id, "start", 0.85, "Starting container.", "running");
    // Runs before the start arguments are built, since processes_by_account_limit reads what this
    // sets.
    co_await note_limits_without_effect(*bin);
    auto start_args =
        build_start_args(*bin, bot_id, name, *workspace, plan.mounts, plan.covers, chosen, network_enabled, processes_by_account_limit());
    auto started = co_await engine(*bin, std::move(start_args), limits_.start, cancel);
    if (!started || !started->status.success()) {
        // A run ended early may still have made the container.
        (void)co_await remove_bot_container(*bin, name);
        if (!started) co_return failed("Failed to start container: " + started.error());
        co_return failed("Container start failed: " + trimmed(started->stderr_data));
    }
    ContainerInfo info;
    info.container_name = name;
    info.runtime_bin = *bin;
    info.workspace_host = *workspace;
    info.workspace_container = kContainerWorkspace;
    info.mounts = std::move(plan.mounts);
    info.image = chosen;
    info.hidden = std::move(folders.hidden);
    info.covers_fingerprint = std::move(plan.fingerprint);
    info.watch = watched.watch;
    info.covers_seen = watched.seen;
    info.covers_patterns = std::move(patterns);
    for (const auto& c : plan.covers) info.covered.push_back(c.container_path);
    info.network_enabled = network_enabled;
    info.web_access_enabled = web_access_enabled;
    // Each start gets a distinct number; restart_container compares it to tell whether another
    // call started the container again meanwhile.
    info.generation = next_generation_.fetch_add(1);
    bool abandoned = false;
    {
        std::lock_guard lock(containers_mutex_);
        // Checked under the same lock stop_container takes to cancel and look up the entry, so
        // either the stop finds the container recorded or this start sees the cancel and removes
        // the container itself.
        abandoned = cancel->cancelled();
        if (!abandoned) containers_[bot_id] = info;
    }
    if (abandoned) {
        (void)co_await remove_bot_container(*bin, name);
        co_return failed(kStartAbandoned);
    }
    emit_startup_event(bot_id, "ready", 1.0, "Container is ready.", "completed");
    // A change the watch saw during the start found no container to renew yet.
    if (app_ && info.watch && !info.watch->unchanged_since(info.covers_seen)) {
        asio::co_spawn(app_->executor(), renew_watched_covers(weak_from_this(), bot_id),
                       detached_logged("the covers of a bot's container"));
    }
    co_return info;
}

// Only cancels; the start notices the token at its next check and removes whatever it had made.
void ContainerRuntime::abandon_start(const std::string& bot_id) {
    std::lock_guard lock(containers_mutex_);
    if (auto it = starting_.find(bot_id); it != starting_.end()) it->second->cancel();
}

asio::awaitable<Result<void>> ContainerRuntime::stop_container(std::string bot_id) {
    std::optional<ContainerInfo> info;
    {
        std::lock_guard lock(containers_mutex_);
        // A start under way ends and removes what it made: the stop need not wait for it.
        if (auto start = starting_.find(bot_id); start != starting_.end()) start->second->cancel();
        auto it = containers_.find(bot_id);
        if (it != containers_.end()) {
            // The entry leaves the map before the engine is asked, so container_of reports no
            // container while the removal is under way.
            info = std::move(it->second);
            containers_.erase(it);
        }
    }
    if (!info) co_return Result<void>{};
    auto removed = co_await remove_bot_container(info->runtime_bin, info->container_name);
    if (removed && removed->status.success()) co_return Result<void>{};
    if (removed) {
        // The engine refused: it says whether the container is still there.
        std::vector<std::string> args{"container", "inspect", "--format", "{{.State.Running}}", info->container_name};
        auto inspected = co_await engine(info->runtime_bin, std::move(args), limits_.command);
        // An inspect that fails because the engine knows no such container means the removal's
        // refusal came from a container already gone, so the stop succeeds.
        if (inspected && !inspected->status.success() && refuses_as_missing(*inspected)) co_return Result<void>{};
    }
    // The container may still run: it stays the bot's, so a later stop or start removes it.
    {
        std::lock_guard lock(containers_mutex_);
        // try_emplace keeps an entry a newer start may have recorded meanwhile instead of
        // overwriting it with the old one.
        containers_.try_emplace(bot_id, *info);
    }
    if (!removed) co_return fail("Failed to stop container: " + removed.error());
    co_return fail("Failed to stop container: " + trimmed(removed->stderr_data));
}

// Returns a copy made under the lock, so the caller holds no reference into the map.
std::optional<ContainerInfo> ContainerRuntime::container_of(const std::string& bot_id) const {
    std::lock_guard lock(containers_mutex_);
    auto it = containers_.find(bot_id);
    if (it == containers_.end()) return std::nullopt;
    return it->second;
}

asio::awaitable<Result<ContainerInfo>> ContainerRuntime::restart_container(std::string bot_id, ContainerInfo info) {
    // Held across the whole start again, so restarts run one at a time; a waiting call then sees
    // the newer generation and returns that container.
    auto guard = co_await restart_mutex_.lock();
    {
        std::lock_guard lock(containers_mutex_);
        auto it = containers_.find(bot_id);
        // Stopped meanwhile: nothing to start again.
        if (it == containers_.end() || it->second.container_name != info.container_name)
            co_return fail("No container for bot '" + bot_id + "'");
        // Another call started it again while this one waited.
        if (it->second.generation != info.generation) {
            ContainerInfo current = it->second;
            co_return current;
        }
    }
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    MountAllowlist allowlist = current_allowlist();
    std::optional<std::string> image = info.image;
    // start_container removes the old container by its name before the run, so no separate stop
    // comes first.
    auto again = co_await start_container(bot_id, std::move(info.workspace_host), std::move(allowlist), std::move(image),
                                          info.network_enabled, info.web_access_enabled, std::move(info.mounts));
    co_return again;
}

// Refuses outright without a mount policy rather than fall back to the default list
// current_allowlist would give.
asio::awaitable<Result<void>> ContainerRuntime::start(std::string bot_id, std::string workspace_path, bool network_enabled,
                                                      bool web_access_enabled) {
    if (!app_ || !app_->has_state<policies::mount::MountPolicyState>()) {
        co_return fail("Mount policy is not available");
    }
    // Only the bot's own workspace is mounted: the host can rewrite the user's
    // other allowed folders at any time, and a cover made at the start would
    // not follow a blocked name there.
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    MountAllowlist allowlist = current_allowlist();
    std::optional<std::string> image;
    std::vector<ContainerMount> mounts;
    VT_CO_TRY(auto info, co_await start_container(std::move(bot_id), std::move(workspace_path), std::move(allowlist), std::move(image),
                                                  network_enabled, web_access_enabled, std::move(mounts)));
    (void)info;
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ContainerRuntime::stop(std::string bot_id) { co_return co_await stop_container(std::move(bot_id)); }

// Only the call for which claim_startup_cleanup returns true goes on; the others return without
// touching the gate.
asio::awaitable<void> run_startup_cleanup(std::shared_ptr<ContainerRuntime> runtime) {
    if (!runtime->claim_startup_cleanup()) co_return;
    auto result = co_await runtime->cleanup_stale_containers();
    // The setup step's own task: its warning carries the start-up's target.
    if (!result) log::get("vaxo_trel_lib")->warn("[container] failed to clean up stale containers: {}", util::log_safe(result.error()));
    // The gate opens even when the clean-up failed, so queued starts are never held for good; they
    // may then meet stale containers the engine still keeps.
    runtime->open_start_gate();
}

}  // namespace vt::container_runtime
