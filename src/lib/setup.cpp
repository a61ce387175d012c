#include "lib/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bot_manager/bot_manager.h"
#include "channels/bridge/channel_bridge.h"
#include "container_runtime/container_runtime.h"
#include "mcp_server/mcp_server.h"
#include "policies/mount/mount_policy.h"
#include "policies/sender/sender_policy.h"
#include "mcp_client/mcp_client_manager.h"
#include "util/log.h"

namespace vt {

Result<std::filesystem::path> managed_workspace_root(const App& app) {
    return bot_manager::BotManager::managed_workspace_root(app);
}

namespace {

// The Telegram Bot API address; the environment may name another one (a self-hosted
// Bot API server, or a loopback stand-in under test).
channels::ChannelSettings channel_settings() {
    channels::ChannelSettings settings;
    if (const char* base = std::getenv("VT_TELEGRAM_API_BASE"); base && *base) settings.telegram_api_base = base;
    return settings;
}

// Creates `path` with every missing parent, reporting the system's own error for
// the folder that could not be made (a file in the way gives "File exists").
// An existing folder is no failure.
Result<void> create_folder_with_parents(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT && path.has_parent_path() && path.parent_path() != path) {
        VT_TRY_VOID(create_folder_with_parents(path.parent_path()));
        if (::mkdir(path.c_str(), 0777) == 0) return {};
        err = errno;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return {};
    return fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

Result<void> setup(App& app, SetupTasks tasks) {
    // Service objects, in this order: BotManager, the managed workspace root,
    // MountPolicyState, SenderPolicyState, ChannelBridge, ContainerRuntime (and
    // its one-time stale-container clean-up), McpClientManager, the bot tool server.
    auto bots = std::make_shared<bot_manager::BotManager>(app);
    app.manage(bots);
    VT_TRY(auto root, bots->managed_workspace_root());
    if (auto created = create_folder_with_parents(root); !created) {
        return fail("Failed to create managed workspace root: " + created.error());
    }
    app.manage(std::make_shared<policies::mount::MountPolicyState>(root));
    auto senders = std::make_shared<policies::sender::SenderPolicyState>();
    app.manage(senders);
    app.manage(channels::bridge::ChannelBridge::create(app, bots, senders, channel_settings()));
    auto containers = std::make_shared<container_runtime::ContainerRuntime>(&app);
    app.manage(containers);
    app.manage(std::static_pointer_cast<bot_commands::BotContainers>(containers));
    // Starts wait until the leftovers of an earlier run are gone.
    containers->close_start_gate();
    app.manage(std::make_shared<mcp_client::McpClientManager>());
    if (tasks == SetupTasks::StartNow) start_setup_tasks(app);
    return {};
}

void start_setup_tasks(App& app) {
    auto containers = app.state_ptr<container_runtime::ContainerRuntime>();
    boost::asio::co_spawn(app.executor(), container_runtime::run_startup_cleanup(containers), boost::asio::detached);
    // The bot tool server binds in its own task; start-up does not wait for it.
    boost::asio::co_spawn(app.executor(), mcp_server::start_mcp_server(app, mcp_server::configured_port()),
                          boost::asio::detached);
}

}  // namespace vt
