// The folder stack under the glob and grep walks, on real folders deeper than
// the folders it keeps open: far folders come back as the very folders they
// were, a folder reached through a link keeps the one above it open, and a
// folder moved from under its parent ends the walk there.

#include "commands/tools/search/folder_stack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDepth = kOpenFolders + 8;

// The stack's own note of a folder: how deep it lies below the first one.
using Stack = FolderStack<std::size_t, 2>;

OpenFolder open_at(const fs::path& path) {
    OpenFolder folder;
    folder.fd = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(identify(folder)) << path;
    return folder;
}

// Enters "c" below the folder being walked `levels` times.
void descend(Stack& stack, std::size_t levels) {
    for (std::size_t i = 0; i < levels; ++i) {
        OpenFolder inner = open_subfolder(stack.top().folder.fd, "c");
        ASSERT_GE(inner.fd.get(), 0);
        stack.enter(std::move(inner), "c", {}, false, stack.top().own + 1);
    }
}

std::string chain(std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += i == 0 ? "c" : "/c";
    return out;
}

// Leaves folders until the stack is empty; how many folders were left.
std::size_t leave_all(Stack& stack) {
    std::size_t left = 0;
    for (; !stack.empty(); ++left) stack.leave();
    return left;
}

class FolderStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "top" / chain(kDepth));
        fs::create_directories(root / "away" / chain(kDepth));
        fs::create_directories(root / "elsewhere");
        fs::create_directory_symlink(root / "away", root / "top" / "link");
    }

    test::TempHome home;
    const fs::path root = home.path() / "tree";
};

TEST_F(FolderStackTest, FarFoldersComeBackAsTheFoldersTheyWereWithTheirPaths) {
    Stack stack;
    stack.path(0) = (root / "top").string();
    stack.enter(open_at(root / "top"), "", {}, false, 0);
    descend(stack, kDepth);
    for (std::size_t depth = kDepth; depth > 0; --depth) {
        ASSERT_FALSE(stack.empty());
        ASSERT_EQ(stack.top().own, depth);
        EXPECT_EQ(stack.path(1), chain(depth));
        stack.leave();
        // The folder above is open again and is the folder its path names.
        ASSERT_FALSE(stack.empty()) << "at depth " << depth;
        const fs::path expected = root / "top" / chain(depth - 1);
        EXPECT_EQ(stack.path(0), depth == 1 ? (root / "top").string() : expected.string());
        struct stat named {};
        struct stat held {};
        ASSERT_EQ(::stat(expected.c_str(), &named), 0);
        ASSERT_EQ(::fstat(stack.top().folder.fd.get(), &held), 0);
        EXPECT_EQ(held.st_ino, named.st_ino);
        EXPECT_EQ(held.st_dev, named.st_dev);
    }
    EXPECT_EQ(leave_all(stack), 1u);
}

TEST_F(FolderStackTest, AFolderALinkLedToKeepsTheFolderAboveItOpen) {
    Stack stack;
    stack.enter(open_at(root / "top"), "", {}, false, 0);
    // ".." of the link's folder is `root`, not the folder the link stands in.
    stack.enter(open_at(root / "top" / "link"), "link", {}, true, 1);
    descend(stack, kDepth);
    EXPECT_EQ(leave_all(stack), kDepth + 2) << "the walk ended before it came back to the first folder";
}

TEST_F(FolderStackTest, AFolderMovedFromUnderItsParentEndsTheWalk) {
    Stack stack;
    stack.enter(open_at(root / "top"), "", {}, false, 0);
    descend(stack, kDepth);
    // The second level, closed by now, loses its child to another folder.
    fs::rename(root / "top" / "c" / "c", root / "elsewhere" / "c");
    // Left: the folders below the second level, then the moved one; its parent is not reached.
    EXPECT_EQ(leave_all(stack), kDepth - 1);
}

}  // namespace
}  // namespace vt::commands::tools
