// The commands the page calls, from the table the page's own test checks against
// its calls: each must be registered at start-up (and, for a plugin operation,
// granted), so a misspelt or dropped command fails here and not for a user.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/commands.h"
#include "core/app.h"
#include "core/command_registry.h"
#include "shell/app_config.h"
#include "shell/plugins/plugins.h"
#include "util/json.h"

namespace vt {
namespace {

TEST(PageCommands, EveryCommandThePageCallsIsRegistered) {
    std::ifstream file(std::string(VT_SOURCE_DIR) + "/ui/src/test/names/commands.json");
    ASSERT_TRUE(file);
    const Json names = Json::parse(file);
    ASSERT_TRUE(names.is_array());
    ASSERT_GE(names.size(), 40u);

    // The registry as start-up fills it.
    App app;
    CommandRegistry registry;
    shell::register_plugins(app, registry);
    register_all_commands(registry);

    for (const auto& entry : names) {
        const std::string name = entry.get<std::string>();
        EXPECT_TRUE(registry.contains(name)) << name << " is called by the page but not registered";
        if (name.rfind("plugin:", 0) == 0) {
            EXPECT_EQ(shell::check_plugin_grant(name), std::nullopt) << name;
        }
    }
}

}  // namespace
}  // namespace vt
