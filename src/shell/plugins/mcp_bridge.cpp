// The development bridge: made with the other plugins, listening only once the
// setup step has returned, since it serves commands as the page does.

#include "shell/dev_bridge.h"
#include "shell/plugins/plugins.h"
#include "util/log.h"
#include "util/log_safe.h"

namespace vt::shell {
namespace {

// Lives as long as the process, like every other shell object.
std::shared_ptr<DevBridge>& the_bridge() {
    static std::shared_ptr<DevBridge> bridge;
    return bridge;
}

}  // namespace

void register_mcp_bridge_plugin(App& app, const CommandRegistry& registry) { the_bridge() = std::make_shared<DevBridge>(app, registry); }

void start_dev_bridge() {
    if (!the_bridge()) return;
    auto started = the_bridge()->start();
    if (!started) log::get("vaxo_trel_lib::shell::dev_bridge")->warn("[dev-bridge] not started: {}", util::log_safe(started.error()));
}

}  // namespace vt::shell
