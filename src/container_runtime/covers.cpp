// The covers of a bot's container: planned before its start, and checked again
// before each call into it, the container started again when they no longer
// stand over what they must hide.

#include <filesystem>

#include "container_runtime/container_runtime.h"
#include "container_runtime/masks.h"
#include "container_runtime/runtime_shared.h"
#include "util/blocking.h"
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

asio::awaitable<Result<ContainerInfo>> ContainerRuntime::with_covers_in_force(std::string bot_id, ContainerInfo info) {
    // Named and moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::string workspace = info.workspace_host;
    std::vector<ContainerMount> mounts = info.mounts;
    MountAllowlist allowlist = current_allowlist();
    auto planned = co_await plan_container_masks(std::move(workspace), std::move(mounts), std::move(allowlist));
    // What the walk met is the cause, not the start again it would lead to.
    if (!planned) co_return fail(planned.error());
    if (planned->fingerprint == info.covers_fingerprint) co_return info;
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

}  // namespace vt::container_runtime
