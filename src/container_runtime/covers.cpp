// The covers of a bot's container: planned before its start, and checked again
// when the watch of its folders saw a change (before a call, or at once, the
// container paused meanwhile), the container started again when they no
// longer stand over what they must hide.

#include <filesystem>

#include <boost/asio/co_spawn.hpp>

#include "container_runtime/container_runtime.h"
#include "container_runtime/masks.h"
#include "container_runtime/engine_output.h"
#include "container_runtime/runtime_shared.h"
#include "container_runtime/workspace_watch.h"
#include "util/blocking.h"
#include "util/detached_task.h"
#include "util/log.h"
#include "util/log_safe.h"

namespace vt::container_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using policies::mount::MountAllowlist;

namespace {

// The walks for the places a container must not see: one at a time, so
// container starts never take the blocking pool from its other users.
BlockingShare& mask_share() {
    static auto* share = new BlockingShare(kContainerMaskThreads);
    return *share;
}

}  // namespace

asio::awaitable<Result<ContainerRuntime::WatchedPlan>> ContainerRuntime::plan_container_masks(
    std::string bot_id, std::string workspace, std::vector<ContainerMount> mounts, MountAllowlist allowlist,
    std::optional<std::shared_ptr<WorkspaceWatch>> kept) {
    AppFolders folders = app_ ? app_folders(*app_, managed_root_of(app_)) : AppFolders{};
    // The empty folder lives with the app's data (its configuration folder when there is none).
    Result<fs::path> data = app_ ? app_->app_data_dir() : Result<fs::path>(fail("no app"));
    if (!data) data = config_dir_from_env();
    if (!data) co_return fail("Cannot find a folder for the app's data: " + data.error());
    // From the watch's thread: the renewal runs on the app's runtime, while the
    // runtime lives (without an app, the calls alone renew the covers).
    WorkspaceWatch::OnChange on_change = [app = app_, weak = weak_from_this(), bot_id] {
        if (app) asio::co_spawn(app->executor(), renew_watched_covers(weak, bot_id), detached_logged("the covers of a bot's container"));
    };
    cover_walks_.fetch_add(1);
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    auto plan = [bot_id = std::move(bot_id), workspace = std::move(workspace), mounts = std::move(mounts), folders = std::move(folders),
                 allowlist = std::move(allowlist), parent = std::move(*data), kept = std::move(kept), on_change = std::move(on_change),
                 limit = watch_limit_.load()]() mutable -> Result<WatchedPlan> {
        WatchedPlan out;
        // Watched before the walk: nothing that changes between the two goes unseen.
        if (!kept) {
            kept.emplace();
            std::vector<std::string> watched{workspace};
            for (const auto& m : mounts) watched.push_back(m.host_path);
            auto to_cover = [folders, allowlist](const std::string& path) { return place_to_cover(path, folders, allowlist); };
            auto started = WorkspaceWatch::start(bot_id, watched, std::move(to_cover), std::move(on_change), limit);
            if (started) {
                kept = std::move(*started);
            } else {
                log::get("vaxo_trel_lib::container_runtime")
                    ->warn("[container] the folders of bot {} cannot be watched ({}); each call into its container checks them again",
                           util::log_safe(bot_id), started.error());
            }
        }
        out.watch = *kept;
        if (out.watch) out.seen = out.watch->changes();
        auto empty = prepare_empty_folder(parent);
        if (!empty) return std::move(empty).take_error();
        auto planned = plan_masks(workspace, std::move(mounts), folders, allowlist, *empty);
        if (!planned) return std::move(planned).take_error();
        planned->fingerprint = cover_fingerprint(workspace, planned->mounts, planned->covers);
        out.plan = std::move(*planned);
        return out;
    };
    co_return co_await run_blocking(mask_share(), std::move(plan));
}

bool ContainerRuntime::covers_unchanged(const ContainerInfo& info) const {
    return info.watch && info.watch->whole() && info.watch->unchanged_since(info.covers_seen) &&
           current_allowlist().blocked_patterns == info.covers_patterns;
}

asio::awaitable<Result<ContainerInfo>> ContainerRuntime::with_covers_in_force(std::string bot_id, ContainerInfo info) {
    // Nothing moved in its folders since the covers were checked: no walk.
    if (covers_unchanged(info)) co_return info;
    auto guard = co_await covers_mutex_.lock();
    // A renewal may have started the container again while this call waited.
    auto now = container_of(bot_id);
    if (!now) co_return fail("No container for bot '" + bot_id + "'");
    co_return co_await check_covers(std::move(bot_id), std::move(*now));
}

asio::awaitable<Result<ContainerInfo>> ContainerRuntime::check_covers(std::string bot_id, ContainerInfo info) {
    if (covers_unchanged(info)) co_return info;
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::string workspace = info.workspace_host;
    std::vector<ContainerMount> mounts = info.mounts;
    MountAllowlist allowlist = current_allowlist();
    std::vector<std::string> patterns = allowlist.blocked_patterns;
    // The watch judges names by the patterns it started with: other patterns get a new one.
    std::optional<std::shared_ptr<WorkspaceWatch>> kept;
    if (patterns == info.covers_patterns) kept = info.watch;
    std::string bot = bot_id;
    auto planned =
        co_await plan_container_masks(std::move(bot), std::move(workspace), std::move(mounts), std::move(allowlist), std::move(kept));
    // What the walk met is the cause, not the start again it would lead to.
    if (!planned) co_return fail(planned.error());
    if (planned->plan.fingerprint == info.covers_fingerprint) {
        info.watch = planned->watch;
        info.covers_seen = planned->seen;
        info.covers_patterns = std::move(patterns);
        // The calls after this one skip the walk until the watch sees a change.
        std::lock_guard lock(containers_mutex_);
        if (auto it = containers_.find(bot_id); it != containers_.end() && it->second.generation == info.generation) it->second = info;
        co_return info;
    }
    // A covered place was replaced on the host (the engine drops a cover with the
    // file under it) or a new one appeared: a fresh container covers what is there now.
    log::get("vaxo_trel_lib::container_runtime")
        ->info("[container] places to hide changed in the folders of bot {}; starting its container again", util::log_safe(bot_id));
    auto again = co_await restart_container(bot_id, std::move(info));
    if (!again) {
        co_return fail("The bot's container could not be started again to hide new files (" + again.error() +
                       "). Start the bot again from Bots.");
    }
    co_return again;
}

asio::awaitable<ContainerRuntime::Held> ContainerRuntime::hold_container(ContainerInfo info) {
    std::vector<std::string> pause_args{"pause", info.container_name};
    auto paused = co_await engine(info.runtime_bin, std::move(pause_args), limits_.command);
    if (paused && paused->status.success()) co_return Held::paused;
    // Rootless Podman cannot pause without cgroups v2: the container is ended instead,
    // which stops what it runs as soon, and started again once its covers are known.
    if (!pause_refused_.exchange(true)) {
        log::get("vaxo_trel_lib::container_runtime")
            ->warn("[container] the engine cannot pause a container whose covers are renewed ({}); it is ended and started again instead",
                   util::log_safe(paused ? trimmed(paused->stderr_data) : paused.error()));
    }
    std::vector<std::string> kill_args{"kill", info.container_name};
    auto killed = co_await engine(info.runtime_bin, std::move(kill_args), limits_.command);
    co_return killed && killed->status.success() ? Held::ended : Held::running;
}

asio::awaitable<void> ContainerRuntime::renew_watched_covers(std::weak_ptr<ContainerRuntime> weak, std::string bot_id) {
    auto self = weak.lock();
    if (!self) co_return;
    auto guard = co_await self->covers_mutex_.lock();
    auto info = self->container_of(bot_id);
    // Stopped meanwhile, or a call already renewed the covers.
    if (!info || self->covers_unchanged(*info)) co_return;
    // Held while its covers are checked: what it runs reads nothing new meanwhile.
    const Held held = co_await self->hold_container(*info);
    auto renewed = co_await self->check_covers(bot_id, *info);
    // The covers still stood and the same container goes on (a new one starts running).
    if (renewed && renewed->generation == info->generation && held == Held::paused) {
        std::vector<std::string> args{"unpause", info->container_name};
        auto resumed = co_await self->engine(info->runtime_bin, std::move(args), self->limits_.command);
        if (!resumed || !resumed->status.success()) renewed = fail(resumed ? trimmed(resumed->stderr_data) : resumed.error());
    } else if (renewed && renewed->generation == info->generation && held == Held::ended) {
        auto again = co_await self->restart_container(bot_id, *renewed);
        if (!again) renewed = std::move(again).take_error();
    }
    // (A bot stopped meanwhile has nothing left to renew.)
    if (!renewed && self->container_of(bot_id)) {
        log::get("vaxo_trel_lib::container_runtime")
            ->warn("[container] the covers of bot {} could not be renewed: {}", util::log_safe(bot_id), util::log_safe(renewed.error()));
    }
}

}  // namespace vt::container_runtime
