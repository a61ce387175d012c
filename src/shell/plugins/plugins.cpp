/*
 * Registers every plugin's commands on one registry, in a fixed order, then sets
 * `check_plugin_grant` as the registry's plugin guard; the app plugin's three read-only commands
 * are defined here.
 */
#include "shell/plugins/plugins.h"

#include "core/command_registry.h"
#include "shell/app_config.h"
#include "shell/plugins/picked_paths.h"
#include "shell/plugins/updater.h"

namespace vt::shell {

void register_plugins(App& app, CommandRegistry& registry) {
    register_sql_plugin(app, registry);
    register_http_plugin(app, registry);
    register_opener_plugin(app, registry);
    // Shared by the file system and dialog plugins, so paths picked in a dialog are the ones file
    // operations may reach.
    auto picked = std::make_shared<PickedPaths>();
    register_fs_plugin(registry, picked);
    register_dialog_plugin(registry, picked);
    register_mcp_bridge_plugin(app, registry);
    register_process_plugin(registry);
    // Settings are built from the app configuration each time the updater calls this, with the
    // last two fields default-constructed.
    register_updater_plugin(registry, [] {
        return UpdaterSettings{app_config().updater_endpoint, app_config().updater_pubkey, app_config().version, {}, {}};
    });
    register_app_plugin(registry);
    register_credentials_plugin(app, registry);
    register_page_claim(registry);
    registry.set_plugin_guard(check_plugin_grant);
}

void register_app_plugin(CommandRegistry& registry) {
    registry.add_sync("plugin:app|version", [](CommandContext&) -> Result<Json> { return Json(app_config().version); });
    registry.add_sync("plugin:app|name", [](CommandContext&) -> Result<Json> { return Json(app_config().product_name); });
    registry.add_sync("plugin:app|identifier", [](CommandContext&) -> Result<Json> { return Json(app_config().identifier); });
}

}  // namespace vt::shell
