// The development bridge, started with the other plugins.

#include "shell/dev_bridge.h"
#include "shell/plugins/plugins.h"
#include "util/log.h"

namespace vt::shell {

void register_mcp_bridge_plugin(App& app, const CommandRegistry& registry) {
    // Lives as long as the process, like every other shell object.
    static std::shared_ptr<DevBridge> bridge;
    bridge = std::make_shared<DevBridge>(app, registry);
    auto started = bridge->start();
    if (!started) log::get("vaxo_trel_lib::shell::dev_bridge")->warn("[dev-bridge] not started: {}", started.error());
}

}  // namespace vt::shell
