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

TEST_F(WorkspaceTest, HomeDirFromEnvironment) {
    {
        test::ScopedEnv h("HOME", std::string());
        test::ScopedEnv u("USERPROFILE", std::string("/profile"));
        EXPECT_EQ(call("get_home_dir").value, Json(""));  // empty HOME wins
    }
    {
        test::ScopedEnv h("HOME", std::nullopt);
        test::ScopedEnv u("USERPROFILE", std::string("/profile"));
        EXPECT_EQ(call("get_home_dir").value, Json("/profile"));
    }
    {
        test::ScopedEnv h("HOME", std::nullopt);
        test::ScopedEnv u("USERPROFILE", std::nullopt);
        auto answer = call("get_home_dir");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json("Cannot determine home directory"));
    }
}

TEST_F(WorkspaceTest, SetAndGetWorkspace) {
    fs::path base = home.path() / "ws";
    fs::create_directories(base / "sub");
    std::ofstream(base / "file.txt") << "x";
    fs::create_directory_symlink(base / "sub", base / "link");

    EXPECT_EQ(call("get_workspace").value, Json(nullptr));

    auto ok = call("set_workspace", {{"path", (base / "sub" / ".." / "sub").string()}});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, Json(nullptr));
    EXPECT_EQ(call("get_workspace").value, Json(fs::canonical(base / "sub").string()));

    auto file = call("set_workspace", {{"path", (base / "file.txt").string()}});
    EXPECT_FALSE(file.ok);
    EXPECT_EQ(file.value, Json("Path is not a directory"));
    EXPECT_EQ(call("get_workspace").value, Json(fs::canonical(base / "sub").string()));

    auto tilde = call("set_workspace", {{"path", "~/nowhere"}});
    EXPECT_FALSE(tilde.ok);
    EXPECT_EQ(tilde.value, Json("Invalid path: No such file or directory (os error 2)"));

    EXPECT_TRUE(call("set_workspace", {{"path", (base / "link").string()}}).ok);
    EXPECT_EQ(call("get_workspace").value, Json(fs::canonical(base / "sub").string()));
}

}  // namespace
}  // namespace vt
