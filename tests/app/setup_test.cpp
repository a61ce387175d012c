#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_env.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(StartUpTest, ConfigurationFolderIsOwnerOnlyFromTheStart) {
    test::TempHome home;
    // A configuration base that does not exist yet, and one left wide open by an earlier version.
    const fs::path fresh = home.path() / "fresh" / "config";
    const fs::path old = home.path() / "config" / "VaxoTrel";
    fs::create_directories(old);
    fs::permissions(old,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    for (const fs::path& base : {fresh, home.path() / "config"}) {
        test::HeadlessProcess app({{"XDG_CONFIG_HOME", base.string()}});
        // The listening line comes after the setup step: the folder is there, before any page asked for it.
        EXPECT_EQ(mode_of(base / "VaxoTrel"), 0700) << base;
    }
    // Missing folders above it are made owner-only too.
    EXPECT_EQ(mode_of(fresh), 0700);
    EXPECT_EQ(mode_of(home.path() / "fresh"), 0700);
}

TEST(StartUpTest, BotWorkspacesFolderIsOwnerOnly) {
    test::TempHome home;
    const fs::path data = home.path() / "data";
    // Left open by an earlier version.
    fs::create_directories(data / "VaxoTrel" / "workspaces");
    fs::permissions(data / "VaxoTrel" / "workspaces", fs::perms(0755), fs::perm_options::replace);
    test::HeadlessProcess app({{"XDG_DATA_HOME", data.string()}});
    EXPECT_EQ(mode_of(data / "VaxoTrel" / "workspaces"), 0700);
}

}  // namespace
}  // namespace vt
