/*
 * Tests the workspace commands on an App that manages a fresh WorkspaceState, with the commands
 * registered in SetUp. get_home_dir is checked against App::app_config_dir, so both must apply the
 * same rule for HOME and USERPROFILE. set_workspace and get_workspace are checked for canonical
 * storage, rejected paths and links.
 */
#include "commands/workspace/workspace.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/command_registry.h"
#include "support/test_env.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.manage(std::make_shared<WorkspaceState>());
        commands::workspace::register_commands(registry);
    }
    test::Answer call(const std::string& name, Json args = Json::object()) { return test::call(app, registry, name, std::move(args)); }

    test::TempHome home;
    App app;
    CommandRegistry registry;
};

// One rule for every reader of the home folder: the command and the app's
// own folders agree, and a home that is not an absolute path is none.
TEST_F(WorkspaceTest, HomeDirFromEnvironment) {
    // The same message comes from the command and from app_config_dir when no home can be found.
    const std::string none = "Cannot determine home directory";
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> profile;
        std::optional<std::string> expected;  // nullopt: no home
    };
    // HOME wins over USERPROFILE when set, USERPROFILE is used only when HOME is unset, and a
    // relative value from either means no home.
    const Case cases[] = {
        {"/users/me", "/profile", "/users/me"},
        {std::nullopt, "/profile", "/profile"},
        {"", "/profile", std::nullopt},  // an empty HOME is decisive, and names no folder
        {"relative/home", std::nullopt, std::nullopt},
        {std::nullopt, "relative", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    // XDG_CONFIG_HOME is cleared so the config folder is always derived from the home found here.
    test::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)") + " / " + c.profile.value_or("(unset)"));
        test::ScopedEnv h("HOME", c.home);
        test::ScopedEnv u("USERPROFILE", c.profile);
        auto answer = call("get_home_dir");
        auto config = app.app_config_dir();
        if (c.expected) {
            EXPECT_TRUE(answer.ok);
            EXPECT_EQ(answer.value, Json(*c.expected));
            ASSERT_TRUE(config.ok()) << config.error();
            // The config folder is the home joined with .config and kAppIdentifier.
            EXPECT_EQ(*config, fs::path(*c.expected) / ".config" / kAppIdentifier);
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, Json(none));
            ASSERT_FALSE(config.ok());
            EXPECT_EQ(config.error(), none);
        }
    }
}

TEST_F(WorkspaceTest, SetAndGetWorkspace) {
    fs::path base = home.path() / "ws";
    fs::create_directories(base / "sub");
    std::ofstream(base / "file.txt") << "x";
    fs::create_directory_symlink(base / "sub", base / "link");

    // Before any set the workspace is null.
    EXPECT_EQ(call("get_workspace").value, Json(nullptr));

    // A path with .. is accepted and stored in canonical form, so get_workspace returns base/sub.
    auto ok = call("set_workspace", {{"path", (base / "sub" / ".." / "sub").string()}});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, Json(nullptr));
    EXPECT_EQ(call("get_workspace").value, Json(fs::canonical(base / "sub").string()));

    // A regular file is rejected, and the earlier workspace stays in place.
    auto file = call("set_workspace", {{"path", (base / "file.txt").string()}});
    EXPECT_FALSE(file.ok);
    EXPECT_EQ(file.value, Json("Path is not a directory"));
    EXPECT_EQ(call("get_workspace").value, Json(fs::canonical(base / "sub").string()));

    auto tilde = call("set_workspace", {{"path", "~/nowhere"}});
    EXPECT_FALSE(tilde.ok);
    // A path that does not exist fails with the operating system's error text and number.
    EXPECT_EQ(tilde.value, Json("Invalid path: No such file or directory (os error 2)"));

    // A link to a folder is accepted and stored as its target's canonical path, not the link's
    // own.
    EXPECT_TRUE(call("set_workspace", {{"path", (base / "link").string()}}).ok);
    EXPECT_EQ(call("get_workspace").value, Json(fs::canonical(base / "sub").string()));
}

}  // namespace
}  // namespace vt
