#include "util/app_folders.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bot_manager/bot_manager.h"
#include "commands/tools/installs/install_copy.h"
#include "container_runtime/masks.h"
#include "shell/profile_lock.h"
#include "support/test_env.h"
#include "util/path_landing.h"
#include "util/temp_folder.h"

namespace vt::util {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Where users' installs and the app's files already lie: renaming one loses them.
TEST(AppFoldersTest, NamesEachFolderFromTheEnvironment) {
    test::TempHome temp;
    const std::string none = "Cannot determine home directory";
    struct Case {
        std::optional<std::string> home, config_home, data_home;
        std::optional<std::string> config, data, own;  // nullopt: no folder
    };
    const Case cases[] = {
        {"/h", std::nullopt, std::nullopt, "/h/.config/VaxoTrel", "/h/.local/share/VaxoTrel", "/h/.vaxotrel"},
        {"/h", "/x/conf", "/x/data", "/x/conf/VaxoTrel", "/x/data/VaxoTrel", "/h/.vaxotrel"},
        {"/h", "conf", "", "/h/.config/VaxoTrel", "/h/.local/share/VaxoTrel", "/h/.vaxotrel"},  // only an absolute path counts
        {std::nullopt, "/x/conf", std::nullopt, "/x/conf/VaxoTrel", std::nullopt, std::nullopt},
        {"relative", std::nullopt, "/x/data", std::nullopt, "/x/data/VaxoTrel", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(no home)") + " " + c.config_home.value_or("-") + " " + c.data_home.value_or("-"));
        test::ScopedEnv home("HOME", c.home);
        test::ScopedEnv config_home("XDG_CONFIG_HOME", c.config_home);
        test::ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
        const auto expect = [&](const Result<fs::path>& got, const std::optional<std::string>& want) {
            if (want) {
                ASSERT_TRUE(got.ok()) << got.error();
                EXPECT_EQ(*got, fs::path(*want));
            } else {
                ASSERT_FALSE(got.ok()) << *got;
                EXPECT_EQ(got.error(), none);
            }
        };
        expect(config_folder(), c.config);
        expect(data_folder(), c.data);
        expect(users_own_folder(), c.own);
        expect(mcp_servers_folder(), c.own ? std::optional(*c.own + "/mcp_servers") : std::nullopt);
        expect(local_ai_folder(), c.own ? std::optional(*c.own + "/local-ai") : std::nullopt);
    }
    EXPECT_EQ(skills_folder_in("/work/repo"), fs::path("/work/repo/.vaxotrel/skills"));
}

class MakeOwnerOnlyFolderTest : public ::testing::Test {
protected:
    // No umask: a folder made with the default 0777 would show it.
    void SetUp() override { old_umask = ::umask(0); }
    void TearDown() override { ::umask(old_umask); }

    test::TempHome temp;
    fs::path top = temp.path() / "home";
    mode_t old_umask = 0;
};

TEST_F(MakeOwnerOnlyFolderTest, MakesEachMissingFolderOwnerOnlyAndTreatsWhatIsThereAsBefore) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;  // given the place the folder is asked for
        Existing existing;
        int error;           // 0: the folder is there afterwards
        mode_t mode;         // of the folder (what a link leads to), when there
        mode_t parent_mode;  // of its parent afterwards
    };
    // A folder (and its parent) as an earlier version or another program left it: open to all.
    const auto open_folder = [](const fs::path& at) {
        fs::create_directories(at);
        ::chmod(at.parent_path().c_str(), 0755);
        ::chmod(at.c_str(), 0755);
    };
    const auto link_to_open_folder = [&](const fs::path& at) {
        open_folder(at.parent_path() / "real");
        fs::create_symlink("real", at);
    };
    const Case cases[] = {
        {"missing with a missing parent", [](const fs::path&) {}, Existing::Narrowed, 0, 0700, 0700},
        {"missing with a missing parent, kept", [](const fs::path&) {}, Existing::Kept, 0, 0700, 0700},
        {"there and open, narrowed", open_folder, Existing::Narrowed, 0, 0700, 0755},
        {"there and open, kept", open_folder, Existing::Kept, 0, 0755, 0755},
        {"a link to an open folder, narrowed", link_to_open_folder, Existing::Narrowed, 0, 0700, 0755},
        {"a link to an open folder, kept", link_to_open_folder, Existing::Kept, 0, 0755, 0755},
        {"there and open, narrowed unless a link", open_folder, Existing::NarrowedUnlessALink, 0, 0700, 0755},
        {"a link to an open folder, narrowed unless a link", link_to_open_folder, Existing::NarrowedUnlessALink, 0, 0755, 0755},
        {"a link to nothing",
         [&](const fs::path& at) {
             open_folder(at.parent_path());
             fs::create_symlink("nowhere", at);
         },
         Existing::Narrowed, EEXIST, 0, 0755},
        {"a file in the way",
         [&](const fs::path& at) {
             open_folder(at.parent_path());
             std::ofstream(at) << "x";
         },
         Existing::Narrowed, EEXIST, 0, 0755},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = top / ("case" + std::to_string(round++)) / "VaxoTrel";
        c.arrange(folder);
        const auto error = make_owner_only_folder(folder, c.existing);
        EXPECT_EQ(error.value(), c.error) << error.message();
        EXPECT_EQ(mode_of(folder.parent_path()), c.parent_mode);
        if (c.error != 0) continue;
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(mode_of(folder), c.mode);
    }
    // A link stays a link: what it leads to is the folder.
    EXPECT_TRUE(fs::is_symlink(top / "case4" / "VaxoTrel"));
    EXPECT_EQ(mode_of(top / "case4" / "real"), 0700u);
}

// A parent the user may not write to: the error of the folder that could not be made.
TEST_F(MakeOwnerOnlyFolderTest, AParentClosedToTheUserIsAnError) {
    fs::create_directories(top / "closed");
    // Root writes through a closed folder, so as root the case runs in a child
    // that has given up root for the unprivileged "nobody" account.
    const bool root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    if (root) {
        for (const auto& folder : {temp.path(), top, top / "closed"}) ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0) << folder;
    }
    ::chmod((top / "closed").c_str(), 0500);
    int error = 0;
    if (!root) {
        error = make_owner_only_folder(top / "closed" / "a" / "VaxoTrel", Existing::Narrowed).value();
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(255);
            ::_exit(make_owner_only_folder(top / "closed" / "a" / "VaxoTrel", Existing::Narrowed).value() & 0x7f);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        error = WEXITSTATUS(status);
    }
    EXPECT_EQ(error, EACCES);
    EXPECT_FALSE(fs::exists(top / "closed" / "a"));
    ::chmod((top / "closed").c_str(), 0700);
}

// The user's own folder, made for a private working folder, is the user's alone whatever the umask.
TEST(UsersOwnFolderTest, IsMadeOwnerOnlyUnderTheUsualUmask) {
    test::TempHome temp;
    const mode_t old_umask = ::umask(022);
    auto made = tempfile_path("work");
    ::umask(old_umask);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(*made), 0700u);
    EXPECT_EQ(mode_of(users_own_folder().value()), 0700u);
}

// Every folder the app owns, made where the app makes it, is the user's alone
// under the usual umask; a folder the user asks for follows the umask. Each
// case starts from a fresh home; in the "earlier version" cases the user's own
// folder is already there, left open.
TEST(AppsOwnFoldersTest, AreOwnerOnlyUnderTheUsualUmaskAndAUsersFolderFollowsIt) {
    // Folders and the modes they should have.
    using Modes = std::vector<std::pair<fs::path, mode_t>>;
    struct Case {
        const char* name;
        bool open_users_own_folder;  // an earlier version left ~/.vaxotrel at 0755
        // Makes the folders in the fresh home's root; answers what to look at.
        std::function<Modes(const fs::path& root)> make;
    };
    const auto users_own = [](const fs::path& root) { return root / "home" / ".vaxotrel"; };
    const Case cases[] = {
        {"the configuration folder, at start", false,
         [](const fs::path& root) -> Modes {
             fs::remove(root / "config");
             EXPECT_TRUE(shell::ProfileLock::take(config_folder().value(), "headless").ok());
             return {{root / "config", 0700}, {root / "config" / "VaxoTrel", 0700}};
         }},
        {"a managed bot's workspace, its root and the data folder", false,
         [](const fs::path& root) -> Modes {
             App app;
             bot_manager::BotManager bots{app};
             auto made = bots.resolve_workspace_path("b1", std::nullopt);
             EXPECT_TRUE(made.ok()) << made.error();
             const fs::path data = root / "data" / "VaxoTrel";
             return {{data, 0700}, {data / "workspaces", 0700}, {data / "workspaces" / "b1", 0700}};
         }},
        {"the containers' empty folder in the data folder", false,
         [](const fs::path& root) -> Modes {
             auto made = container_runtime::prepare_empty_folder(data_folder().value());
             EXPECT_TRUE(made.ok()) << made.error();
             return {{root / "data" / "VaxoTrel", 0700}, {root / "data" / "VaxoTrel" / "empty", 0500}};
         }},
        {"a private working folder", false,
         [&](const fs::path& root) -> Modes {
             auto made = tempfile_path("work");
             EXPECT_TRUE(made.ok()) << made.error();
             return {{users_own(root), 0700}, {made ? *made : root, 0700}};
         }},
        {"an install folder", false,
         [&](const fs::path& root) -> Modes {
             const fs::path source = root / "clone";
             fs::create_directories(source);
             std::ofstream(source / "SKILL.md") << "# Skill";
             auto copied = commands::tools::copy_path_for_install(source, mcp_servers_folder().value() / "tool", source);
             EXPECT_TRUE(copied.ok()) << copied.error();
             return {{users_own(root), 0700}, {users_own(root) / "mcp_servers", 0700}, {users_own(root) / "mcp_servers" / "tool", 0700}};
         }},
        {"a private working folder, after an earlier version", true,
         [&](const fs::path& root) -> Modes {
             auto made = tempfile_path("work");
             EXPECT_TRUE(made.ok()) << made.error();
             return {{users_own(root), 0700}};
         }},
        {"the local model service's models, after an earlier version", true,
         [&](const fs::path& root) -> Modes {
             EXPECT_FALSE(make_owner_only_folder(local_ai_folder().value() / "models", Existing::Kept));
             return {{users_own(root), 0700}, {users_own(root) / "local-ai", 0700}, {users_own(root) / "local-ai" / "models", 0700}};
         }},
        {"an install folder, through a link to the home, after an earlier version", true,
         [&](const fs::path& root) -> Modes {
             fs::create_directory_symlink(root / "home", root / "linked");
             EXPECT_FALSE(make_owner_only_folder(root / "linked" / ".vaxotrel" / "skills", Existing::Kept));
             return {{users_own(root), 0700}, {users_own(root) / "skills", 0700}};
         }},
        // The user's: made with the umask, and the user's own folder beside it is not touched.
        {"a folder the user asks for", true,
         [&](const fs::path& root) -> Modes {
             Fd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
             EXPECT_TRUE(open_folder_below(top, "home/ws/sub", true).ok());
             return {{root / "home" / "ws", 0755}, {root / "home" / "ws" / "sub", 0755}, {users_own(root), 0755}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome temp;
        if (c.open_users_own_folder) {
            fs::create_directories(users_own(temp.path()));
            ::chmod(users_own(temp.path()).c_str(), 0755);
        }
        const mode_t old_umask = ::umask(022);
        const auto made = c.make(temp.path());
        ::umask(old_umask);
        for (const auto& [folder, mode] : made) EXPECT_EQ(mode_of(folder), mode) << folder;
    }
}

}  // namespace
}  // namespace vt::util
