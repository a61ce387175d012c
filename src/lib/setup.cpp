#include "lib/setup.h"

#include <system_error>

#include "util/log.h"

namespace vt {

Result<std::filesystem::path> managed_workspace_root(const App& app) {
    auto data = app.app_data_dir();
    if (data) return data.value() / "workspaces";
    auto config = app.app_config_dir();
    if (config) return config.value() / "workspaces";
    return fail("Failed to resolve app data directory: " + data.error());
}

Result<void> setup(App& app) {
    // Service objects, in this order: BotManager, the managed workspace root,
    // MountPolicyState, SenderPolicyState, ChannelBridge, ContainerRuntime (and
    // its one-time stale-container clean-up), McpClientManager, the bot tool server.
    VT_TRY(auto root, managed_workspace_root(app));
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) {
        return fail("Failed to create managed workspace root: " + ec.message() + " (os error " +
                    std::to_string(ec.value()) + ")");
    }
    return {};
}

}  // namespace vt
