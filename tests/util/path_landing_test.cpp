#include "util/path_landing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/test_env.h"

namespace vt::util {
namespace {

namespace fs = std::filesystem;

class PathLandingTest : public ::testing::Test {
protected:
    void SetUp() override {
        top = fs::canonical(home.path());
        fs::create_directories(top / "w" / "dir");
        fs::create_directories(top / "keys" / ".ssh");
        std::ofstream(top / "w" / "file.txt") << "x";
    }

    std::string at(const std::string& relative) const { return (top / relative).string(); }

    test::TempHome home;
    fs::path top;  // the temporary folder, itself free of links
};

TEST_F(PathLandingTest, FollowsEveryLinkAndAppliesDotsWhereTheyLand) {
    fs::create_symlink(top / "keys" / ".ssh" / "authorized_keys", top / "w" / "notes.txt");
    fs::create_symlink("../keys/.ssh", top / "w" / "conf");
    fs::create_symlink("conf/", top / "w" / "slash");
    fs::create_symlink("two", top / "w" / "one");
    fs::create_symlink("notes.txt", top / "w" / "two");
    fs::create_symlink("file.txt/x", top / "w" / "ghost");
    fs::create_symlink("self", top / "w" / "self");

    struct Case {
        std::string path;
        std::string landing;  // "" when resolving fails
        bool missing_behind_link = false;
    };
    const std::vector<Case> cases{
        {at("w/file.txt"), at("w/file.txt")},
        {at("w/notes.txt"), at("keys/.ssh/authorized_keys"), true},  // a dangling final link
        {at("w/one"), at("keys/.ssh/authorized_keys"), true},        // a chain of links
        {at("w/conf/new/key"), at("keys/.ssh/new/key")},             // a linked parent, then missing folders
        {at("w/conf/../../w/./dir"), at("w/dir")},                   // ".." leaves the folder the link reached
        {at("w/new/../file.txt"), at("w/file.txt")},                 // ".." after a folder still to be made
        {at("w/dir/"), at("w/dir") + "/"},
        {at("w/slash"), at("keys/.ssh") + "/"},  // a final link to "folder/"
        {at("w/new/."), at("w/new") + "/"},
        {at("w/file.txt/../x"), at("w/file.txt/../x")},  // not a folder: left as written
        {at("w/ghost"), at("w/file.txt/x")},
        {at("w//dir"), at("w/dir")},
        {"/", "/"},
        {"/..", "/"},
        {at("w/self"), ""},
        {"", ""},
        {std::string("a\0b", 3), ""},
    };
    for (const auto& c : cases) {
        auto landing = path_landing(c.path);
        if (c.landing.empty()) {
            EXPECT_FALSE(landing) << c.path;
            continue;
        }
        ASSERT_TRUE(landing) << c.path << ": " << landing.error();
        EXPECT_EQ(landing->path, c.landing) << c.path;
        EXPECT_EQ(landing->missing_behind_link, c.missing_behind_link) << c.path;
    }
    EXPECT_EQ(path_landing(at("w/self")).error(), "Too many levels of symbolic links (os error 40)");

    // A relative path starts at the process's folder.
    const fs::path before = fs::current_path();
    fs::current_path(top / "w");
    auto relative = path_landing("conf/../../w/dir/x");
    fs::current_path(before);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->path, at("w/dir/x"));
}

TEST_F(PathLandingTest, LinksSwappedInAfterTheCheckAreRefused) {
    const fs::path key = top / "keys" / ".ssh" / "authorized_keys";
    // Each landing is found while every component is a plain file or folder, or
    // missing; then a link to the key folder takes a component's place.
    struct Case {
        std::string path;
        fs::path swapped;   // where the link goes in
        fs::path target;    // what it points at
        bool folder_stage;  // refused while opening the folders, else at the file
    };
    const std::vector<Case> cases{
        {at("w/race.txt"), top / "w" / "race.txt", key, false},
        {at("w/dir/x.txt"), top / "w" / "dir", key.parent_path(), true},
        {at("w/newdir/authorized_keys"), top / "w" / "newdir", key.parent_path(), true},
    };
    for (const auto& c : cases) {
        auto landing = path_landing(c.path);
        ASSERT_TRUE(landing) << c.path;
        fs::remove_all(c.swapped);
        fs::create_symlink(c.target, c.swapped);

        auto folder = open_landing_folder(landing->path, true);
        if (c.folder_stage) {
            ASSERT_FALSE(folder) << c.path;
            EXPECT_EQ(folder.error(), "Too many levels of symbolic links (os error 40)") << c.path;
        } else {
            ASSERT_TRUE(folder) << c.path << ": " << folder.error();
            auto file = open_landing_file(*folder, landing->path, O_WRONLY | O_CREAT | O_TRUNC);
            ASSERT_FALSE(file) << c.path;
            EXPECT_EQ(file.error(), "Too many levels of symbolic links (os error 40)") << c.path;
        }
        EXPECT_FALSE(fs::exists(key)) << c.path;
        EXPECT_FALSE(fs::exists(top / "keys" / ".ssh" / "x.txt")) << c.path;
        fs::remove(c.swapped);
    }

    // Unswapped, the same walk makes the missing folders and the file.
    auto landing = path_landing(at("w/a/b/c.txt"));
    ASSERT_TRUE(landing);
    auto folder = open_landing_folder(landing->path, true);
    ASSERT_TRUE(folder) << folder.error();
    auto file = open_landing_file(*folder, landing->path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(fs::is_regular_file(top / "w" / "a" / "b" / "c.txt"));
    // Without `create`, a missing folder stays missing.
    EXPECT_EQ(open_landing_folder(at("w/none/c.txt"), false).error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(top / "w" / "none"));
}

TEST_F(PathLandingTest, TreeRemovalNeverFollowsALink) {
    std::ofstream(top / "keys" / ".ssh" / "authorized_keys") << "KEY";
    fs::create_directories(top / "w" / "dir" / "a" / "b");
    std::ofstream(top / "w" / "dir" / "a" / "b" / "old.txt") << "old";
    fs::create_directory_symlink(top / "keys" / ".ssh", top / "w" / "dir" / "a" / "keys");
    fs::create_symlink(top / "keys" / ".ssh" / "authorized_keys", top / "w" / "dir" / "key");
    fs::create_directory_symlink(top / "keys", top / "w" / "linked");

    auto folder = open_landing_folder(at("w/x"), false);
    ASSERT_TRUE(folder) << folder.error();
    for (const char* name : {"dir", "linked", "missing"}) {
        auto removed = remove_tree_no_follow(*folder, name);
        EXPECT_TRUE(removed) << name << ": " << removed.error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(top / "w" / name))) << name;
    }
    EXPECT_TRUE(fs::exists(top / "w" / "file.txt"));
    std::ifstream key(top / "keys" / ".ssh" / "authorized_keys");
    std::string text((std::istreambuf_iterator<char>(key)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "KEY");
}

TEST_F(PathLandingTest, OpeningBelowAFolderRefusesALinkAtAnyStep) {
    fs::create_directories(top / "w" / "dir" / "deep");
    std::ofstream(top / "w" / "dir" / "deep" / "f.txt") << "plain";
    std::ofstream(top / "keys" / ".ssh" / "k") << "KEY";
    fs::create_directory_symlink(top / "keys" / ".ssh", top / "w" / "dir" / "keys");
    fs::create_symlink(top / "keys" / ".ssh" / "k", top / "w" / "dir" / "deep" / "k");
    auto start = open_landing_folder(at("w/x"), false);
    ASSERT_TRUE(start) << start.error();
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    struct Case {
        std::string relative;
        std::string error;  // "" when it opens
    };
    const std::vector<Case> cases{
        {"dir/deep/f.txt", ""},
        {"dir/keys/k", loop},
        {"dir/deep/k", loop},
        {"dir/none", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto file = open_below(*start, c.relative, O_RDONLY);
        if (!c.error.empty()) {
            ASSERT_FALSE(file) << c.relative;
            EXPECT_EQ(file.error(), c.error) << c.relative;
            continue;
        }
        ASSERT_TRUE(file) << c.relative << ": " << file.error();
        char text[8] = {};
        EXPECT_EQ(::read(file->get(), text, sizeof text), 5) << c.relative;
        EXPECT_STREQ(text, "plain");
    }
    // Folders below are made without following links, and a link on the way is refused.
    EXPECT_TRUE(open_folder_below(*start, "dir/made/deeper", true));
    EXPECT_TRUE(fs::is_directory(top / "w" / "dir" / "made" / "deeper"));
    EXPECT_EQ(open_folder_below(*start, "dir/keys/new", true).error(), loop);
    EXPECT_FALSE(fs::exists(top / "keys" / ".ssh" / "new"));
}

}  // namespace
}  // namespace vt::util
