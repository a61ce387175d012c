#include "container_runtime/masks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "support/test_env.h"

namespace vt::container_runtime {
namespace {

namespace fs = std::filesystem;
using policies::mount::MountAllowlist;
using policies::mount::MountPolicyState;

// A home folder as the user has it, allowed as a root, with the app's own
// folders inside it, and a workspace beside it.
class MaskPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(home.path());
        user = base / "home";
        config_env.emplace("XDG_CONFIG_HOME", (user / ".config").string());
        data_env.emplace("XDG_DATA_HOME", (user / ".local/share").string());
        config = user / ".config/VaxoTrel";
        data = user / ".local/share/VaxoTrel";
        managed = data / "workspaces";
        workspace = base / "ws";
        for (const fs::path& d : {user / ".ssh", config, user / ".config/gh", managed / "bot-b", user / "proj/src", user / "proj/deep/a/b",
                                  workspace / "node/.aws"}) {
            fs::create_directories(d);
        }
        for (const fs::path& f :
             {user / ".ssh/id_rsa", config / "credentials.json", user / ".config/gh/hosts.yml", managed / "bot-b/private.txt",
              user / "proj/.env", user / "proj/src/main.c", user / "proj/deep/a/b/server.pem", user / "proj/team-secrets.txt",
              user / "notes.txt", workspace / ".env", workspace / "node/.aws/config", workspace / "main.c"}) {
            std::ofstream(f) << "x";
        }
        // A link holds nothing of its own: it leads to what the container sees at its target.
        fs::create_directory_symlink(user / ".ssh", user / "keys");
        MountPolicyState policy(managed);
        allowlist = policy.current_allowlist();
        allowlist.blocked_patterns.push_back("secrets");
        folders = app_folders(app, managed.string());
    }

    Result<MaskPlan> plan(const fs::path& ws, std::vector<ContainerMount> mounts, std::size_t walk_limit = kMaskWalkLimit,
                          std::size_t mask_limit = kMaskLimit) {
        return plan_masks(ws.string(), std::move(mounts), folders, allowlist, "/empty", walk_limit, mask_limit);
    }
    static ContainerMount mount(const fs::path& p) { return ContainerMount{p.string(), p.string(), true}; }
    static ContainerMount folder_cover(const std::string& p) { return ContainerMount{"/empty", p, true}; }
    static ContainerMount file_cover(const std::string& p) { return ContainerMount{kEmptyFile, p, true}; }

    test::TempHome home;
    fs::path base, user, config, data, managed, workspace;
    std::optional<test::ScopedEnv> config_env, data_env;
    App app;
    MountAllowlist allowlist;
    AppFolders folders;
};

TEST_F(MaskPlanTest, TheAppsFoldersAreTheirLandings) {
    EXPECT_EQ(folders.hidden, (std::vector<std::string>{config.string(), data.string(), managed.string()}));
    EXPECT_EQ(folders.managed_root, managed.string());
}

// Every place the host tools block, and the app's own folders, inside every
// mounted folder; a folder wholly hidden is not mounted; what cannot be
// covered, or is too much to look through, refuses the start by name.
TEST_F(MaskPlanTest, CoversWhatTheHostToolsBlockInsideEveryMount) {
    fs::create_directories(base / "colon/keep/a:b");
    std::ofstream(base / "colon/keep/a:b/.env") << "x";
    fs::create_directories(base / "colon2/a:b");
    std::ofstream(base / "colon2/a:b/.env") << "x";
    const std::string u = user.string();
    const std::vector<ContainerMount> workspace_covers = {file_cover("/workspace/.env"), folder_cover("/workspace/node/.aws")};
    struct Case {
        const char* name;
        fs::path workspace;
        std::vector<ContainerMount> mounts;
        std::size_t walk_limit = kMaskWalkLimit, mask_limit = kMaskLimit;
        std::vector<ContainerMount> kept, covers;
        std::string error;
    } cases[] = {
        {"the home folder beside the workspace",
         workspace,
         {mount(user)},
         kMaskWalkLimit,
         kMaskLimit,
         {mount(user)},
         {folder_cover(u + "/.config/VaxoTrel"), file_cover(u + "/.config/gh/hosts.yml"), folder_cover(u + "/.local/share/VaxoTrel"),
          folder_cover(u + "/.ssh"), file_cover(u + "/proj/.env"), file_cover(u + "/proj/deep/a/b/server.pem"),
          file_cover(u + "/proj/team-secrets.txt"), workspace_covers[0], workspace_covers[1]},
         ""},
        {"folders wholly hidden are not mounted",
         workspace,
         {mount(user / ".ssh"), mount(config / "sub"), mount(data), mount(user / "proj")},
         kMaskWalkLimit,
         kMaskLimit,
         {mount(user / "proj")},
         {file_cover(u + "/proj/.env"), file_cover(u + "/proj/deep/a/b/server.pem"), file_cover(u + "/proj/team-secrets.txt"),
          workspace_covers[0], workspace_covers[1]},
         ""},
        {"a bot's own folder in the managed root", managed / "bot-a", {}, kMaskWalkLimit, kMaskLimit, {}, {}, ""},
        {"the managed root itself",
         managed,
         {},
         kMaskWalkLimit,
         kMaskLimit,
         {},
         {},
         "Cannot mount '" + managed.string() + "' into the container: it lies in '" + managed.string() +
             "', which the container must not see"},
        {"the configuration folder",
         config,
         {},
         kMaskWalkLimit,
         kMaskLimit,
         {},
         {},
         "Cannot mount '" + config.string() + "' into the container: it lies in '" + config.string() +
             "', which the container must not see"},
        {"the data folder beside the managed root",
         data / "webview",
         {},
         kMaskWalkLimit,
         kMaskLimit,
         {},
         {},
         "Cannot mount '" + (data / "webview").string() + "' into the container: it lies in '" + data.string() +
             "', which the container must not see"},
        // The workspace holds three entries, then ".aws" in "node" is one past the bound:
        // "node", left unread, is covered whole, and so is the mount the walk did not reach.
        {"more entries than the walk may look at",
         workspace,
         {mount(user)},
         3,
         kMaskLimit,
         {},
         {workspace_covers[0], folder_cover("/workspace/node")},
         ""},
        // Folders holding several covers are covered whole, then the mount holding the most is left out.
        {"more places than may be covered", workspace, {mount(user)}, kMaskWalkLimit, 2, {}, workspace_covers, ""},
        {"more places than may be covered, fewer folders",
         workspace,
         {mount(user)},
         kMaskWalkLimit,
         6,
         {mount(user)},
         {folder_cover(u + "/.config"), folder_cover(u + "/.local/share/VaxoTrel"), folder_cover(u + "/.ssh"), folder_cover(u + "/proj"),
          workspace_covers[0], workspace_covers[1]},
         ""},
        // The folder holding it is covered, or the whole mount left out when only it holds it.
        {"places no mount can name",
         workspace,
         {mount(base / "colon"), mount(base / "colon2")},
         kMaskWalkLimit,
         kMaskLimit,
         {mount(base / "colon")},
         {folder_cover((base / "colon/keep").string()), workspace_covers[0], workspace_covers[1]},
         ""},
    };
    fs::create_directories(managed / "bot-a");
    fs::create_directories(data / "webview");
    for (const auto& c : cases) {
        auto result = plan(c.workspace, c.mounts, c.walk_limit, c.mask_limit);
        if (!c.error.empty()) {
            EXPECT_FALSE(result) << c.name;
            if (!result) {
                EXPECT_EQ(result.error(), c.error) << c.name;
            }
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(result->mounts, c.kept) << c.name;
        EXPECT_EQ(result->covers, c.covers) << c.name;
    }
}

// However many blocked names a bot makes, and wherever, its covers stay within
// the bound and still hide every one: the folder holding them is covered (the
// innermost that brings the count within it), else the whole workspace.
TEST_F(MaskPlanTest, ManyPlacesAreCoveredByTheFoldersHoldingThem) {
    auto make = [](const fs::path& folder, std::size_t count) {
        fs::create_directories(folder);
        for (std::size_t i = 0; i <= count; ++i) std::ofstream(folder / (std::to_string(i) + ".env")) << "x";
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> fill;
        std::vector<ContainerMount> covers;
    } cases[] = {
        {"a few stand apart",
         [&](const fs::path& ws) { make(ws / "keys", 2); },
         {file_cover("/workspace/keys/0.env"), file_cover("/workspace/keys/1.env"), file_cover("/workspace/keys/2.env")}},
        {"one folder of many", [&](const fs::path& ws) { make(ws / "src/keys", 1000); }, {folder_cover("/workspace/src/keys")}},
        {"many folders of one in a folder",
         [&](const fs::path& ws) {
             for (int i = 0; i <= 1000; ++i) make(ws / "p" / std::to_string(i), 0);
         },
         {folder_cover("/workspace/p")}},
        {"many beside a few",
         [&](const fs::path& ws) {
             make(ws / "a", 1000);
             make(ws / "b", 1);
             std::ofstream(ws / ".env") << "x";
         },
         {file_cover("/workspace/.env"), folder_cover("/workspace/a"), file_cover("/workspace/b/0.env"), file_cover("/workspace/b/1.env")}},
        {"many in the workspace itself", [&](const fs::path& ws) { make(ws, 1000); }, {folder_cover("/workspace")}},
        {"one no mount can name in the workspace itself",
         [&](const fs::path& ws) { std::ofstream(ws / "a:b.env") << "x"; },
         {folder_cover("/workspace")}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path ws = base / ("crowd" + std::to_string(n++));
        fs::create_directories(ws);
        std::ofstream(ws / "notes.txt") << "x";
        c.fill(ws);
        auto result = plan(ws, {});
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(result->covers, c.covers) << c.name;
    }
}

// Two mounts, one inside the other, cover a place they share once.
TEST_F(MaskPlanTest, NestedMountsShareTheirCovers) {
    auto nested = plan(workspace, {mount(user), mount(user / "proj")});
    ASSERT_TRUE(nested) << nested.error();
    std::size_t env_covers = 0;
    for (const auto& c : nested->covers) env_covers += c.container_path == (user / "proj/.env").string() ? 1 : 0;
    EXPECT_EQ(env_covers, 1u);
}

// A folder the walk may not list is covered whole; one below it that is mounted is then out of reach.
TEST_F(MaskPlanTest, AFolderThatCannotBeListedIsCoveredWhole) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "an account that reads every folder lists this one; PodmanTest.TheContainerSeesNothingTheHostToolsBlock, run as an "
                        "unprivileged account, covers an unlistable folder";
    fs::create_directories(user / "locked/open");
    ::chmod((user / "locked").c_str(), 0311);
    auto covered = plan(workspace, {mount(user)});
    auto locked = plan(workspace, {mount(user), mount(user / "locked/open")});
    ::chmod((user / "locked").c_str(), 0755);
    ASSERT_TRUE(covered) << covered.error();
    EXPECT_NE(std::find(covered->covers.begin(), covered->covers.end(), folder_cover((user / "locked").string())), covered->covers.end());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "Cannot hide '" + (user / "locked").string() + "' from the container: '" + (user / "locked/open").string() +
                                  "' is mounted inside it");
}

TEST_F(MaskPlanTest, TheEmptyFolderIsMadeAgainWhenAnythingIsThere) {
    fs::path parent = base / "state";
    auto made = prepare_empty_folder(parent);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, (parent / "empty").string());
    EXPECT_TRUE(fs::is_empty(*made));
    EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(prepare_empty_folder(parent).value(), *made);

    // Something written into it, or a link in its place, goes; the link's target stays.
    fs::permissions(*made, fs::perms::owner_all);
    std::ofstream(parent / "empty/left.txt") << "x";
    EXPECT_TRUE(fs::is_empty(prepare_empty_folder(parent).value()));
    fs::permissions(*made, fs::perms::owner_all);
    fs::remove_all(*made);
    fs::create_directory_symlink(user, parent / "empty");
    auto replaced = prepare_empty_folder(parent);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_FALSE(fs::is_symlink(*replaced));
    EXPECT_TRUE(fs::is_empty(*replaced));
    EXPECT_TRUE(fs::exists(user / "notes.txt"));
}

}  // namespace
}  // namespace vt::container_runtime
