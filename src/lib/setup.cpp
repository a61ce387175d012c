#include "lib/setup.h"

#include <cstdlib>
#include <system_error>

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

}  // namespace

Result<void> setup(App& app) {
    // Service objects, in this order: BotManager, the managed workspace root,
    // MountPolicyState, SenderPolicyState, ChannelBridge, ContainerRuntime (and
    // its one-time stale-container clean-up), McpClientManager, the bot tool server.
    auto bots = std::make_shared<bot_manager::BotManager>(app);
    app.manage(bots);
    VT_TRY(auto root, bots->managed_workspace_root());
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) {
        return fail("Failed to create managed workspace root: " + ec.message() + " (os error " +
                    std::to_string(ec.value()) + ")");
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
    boost::asio::co_spawn(app.executor(), container_runtime::run_startup_cleanup(containers), boost::asio::detached);
    app.manage(std::make_shared<mcp_client::McpClientManager>());
    // The bot tool server binds in its own task; start-up does not wait for it.
    boost::asio::co_spawn(app.executor(), mcp_server::start_mcp_server(app, mcp_server::configured_port()),
                          boost::asio::detached);
    return {};
}

}  // namespace vt
