#include "app/setup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>

#include "bot_manager/bot_manager.h"
#include "channels/bridge/channel_bridge.h"
#include "container_runtime/container_runtime.h"
#include "core/app_database.h"
#include "mcp_server/mcp_server.h"
#include "policies/mount/mount_policy.h"
#include "policies/sender/sender_policy.h"
#include "mcp_client/mcp_client_manager.h"
#include "util/os_error.h"
#include "util/detached_task.h"
#include "util/app_folders.h"
#include "util/log.h"
#include "util/sqlite_file.h"

namespace vt {

Result<std::filesystem::path> managed_workspace_root(const App& app) { return bot_manager::BotManager::managed_workspace_root(app); }

namespace {

// The Telegram Bot API address; the environment may name another one (a self-hosted
// Bot API server, or a loopback stand-in under test).
channels::ChannelSettings channel_settings() {
    channels::ChannelSettings settings;
    if (const char* base = std::getenv("VT_TELEGRAM_API_BASE"); base && *base) settings.telegram_api_base = base;
    return settings;
}

// The bot tool server binds in its own task; start-up does not wait for it.
void start_bot_tool_server(App& app) {
    boost::asio::co_spawn(app.executor(), mcp_server::start_mcp_server(app, mcp_server::configured_port()),
                          detached_logged("bot tool server"));
}

// Opens the database and brings its schema up to date; pages and the other doors
// reach it only after, in turn behind this.
boost::asio::awaitable<void> prepare_database(std::reference_wrapper<App> app) {
    auto prepared = co_await prepare_app_database(app);
    if (!prepared) log::get("vaxo_trel_lib")->error("The database could not be opened: {}", prepared.error());
}

}  // namespace

Result<void> setup(App& app, SetupTasks tasks) {
    // Service objects, in this order: BotManager, the managed workspace root,
    // MountPolicyState, SenderPolicyState, ChannelBridge, ContainerRuntime (and
    // its one-time stale-container clean-up), McpClientManager, the bot tool server.

    // The configuration folder holds the database and the credentials' fallback
    // file: owner-only from the start, before anything is written into it.
    // One made by an earlier version is narrowed, as the page's first use of the database does;
    // one the user made read-only is left so (what it holds is read as it is).
    if (auto config = app.app_config_dir()) {
        std::error_code ec;
        const auto existing =
            std::filesystem::is_directory(*config, ec) && !util::can_be_written(*config) ? util::Existing::Kept : util::Existing::Narrowed;
        if (auto error = util::make_owner_only_folder(*config, existing)) {
            log::get("vaxo_trel_lib")->warn("Failed to create app config directory: {}", error.message());
        }
    }
    if (app.has_state<AppDatabase>()) {
        boost::asio::co_spawn(app.executor(), prepare_database(app), detached_logged("database preparation"));
    }
    auto bots = std::make_shared<bot_manager::BotManager>(app);
    app.manage(bots);
    app.add_page_gone_sink([weak = std::weak_ptr<bot_manager::BotManager>(bots)](std::uint64_t page) {
        if (auto manager = weak.lock()) manager->page_gone(page);
    });
    VT_TRY(auto root, bots->managed_workspace_root());
    // Bots' workspaces are the user's alone; one made open by an earlier version is narrowed.
    if (auto error = util::make_owner_only_folder(root, util::Existing::Narrowed)) {
        return fail("Failed to create managed workspace root: " + os_error_text(error.value()));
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
    if (tasks == SetupTasks::HoldCleanup) start_bot_tool_server(app);
    return {};
}

void start_setup_tasks(App& app) {
    start_stale_container_cleanup(app);
    start_bot_tool_server(app);
}

void start_stale_container_cleanup(App& app) {
    auto containers = app.state_ptr<container_runtime::ContainerRuntime>();
    boost::asio::co_spawn(app.executor(), container_runtime::run_startup_cleanup(containers), detached_logged("stale container clean-up"));
}

}  // namespace vt
