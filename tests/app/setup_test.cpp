#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/app_database.h"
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

// The rest of the process and every program it starts are held to the files'
// modes, root too: root's capabilities that pass over modes leave the bounding set
// (so a program started does not get them back) and the thread's own sets.
void modes_bind_for_good() {
    if (::geteuid() != 0) return;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) throw std::runtime_error("cannot drop a capability");
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
    for (auto* set : {&data[0].effective, &data[0].permitted, &data[0].inheritable})
        *set &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
}

// The app starts with a configuration folder it cannot write, and leaves it as the
// user made it (narrowing it to 0700 would open it up); what failed is written out.
int start_with_read_only_folder() {
    std::string failures;
    try {
        modes_bind_for_good();
        test::TempHome home;
        const fs::path folder = home.path() / "config" / "VaxoTrel";
        {
            test::SqliteFile earlier(folder / "vaxo-trel.db");
            earlier.exec("PRAGMA journal_mode=WAL");
            earlier.build();
        }
        fs::permissions(folder, fs::perms(0500));
        {
            test::HeadlessProcess app({{"XDG_CONFIG_HOME", (home.path() / "config").string()}});
            if (mode_of(folder) != 0500) failures += "the folder's mode became " + std::to_string(mode_of(folder)) + "\n";
        }
        fs::permissions(folder, fs::perms(0700));
    } catch (const std::exception& e) {
        failures += std::string("thrown: ") + e.what() + "\n";
    }
    std::fputs(failures.c_str(), stderr);
    return failures.empty() ? 0 : 1;
}

// Run as a process of its own, whose rights stay lowered.
TEST(StartUpTest, AReadOnlyConfigurationFolderIsLeftAsItIs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(start_with_read_only_folder()), ::testing::ExitedWithCode(0), "");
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
