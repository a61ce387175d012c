/*
 * Checks util::replace_file, which returns an error value that is empty on success. One test
 * writes large contents under two modes and checks the bytes, the permission bits and that the
 * folder holds only the target. The other makes the replacement fail in three ways, each in a
 * forked child. It then checks that the old file and the folder's entry count are unchanged.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/test_env.h"
#include "support/files.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Counts what a folder holds, so a temporary left beside the target shows up as an extra entry.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplaceFile, WritesEveryByteWithTheGivenMode) {
    test::TempHome home;
    fs::path dir = home.path() / "w";
    fs::create_directories(dir);
    fs::path file = dir / "secret.json";
    std::ofstream(file) << "old";
    // With umask 0077 a file created as 0755 would lose its group and other bits, so the mode
    // check below only passes if the exact mode is set.
    const mode_t old_mask = ::umask(0077);
    for (mode_t mode : {0600u, 0755u}) {
        std::string contents(3u << 20, '\0');
        // 3u << 20 is 3 MiB. Adding the mode makes each pass's bytes differ, so the second pass
        // cannot succeed on data left by the first.
        for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7 + mode);
        ASSERT_FALSE(util::replace_file(file, contents, mode));
        EXPECT_EQ(read_file(file), contents);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(entries(dir), 1u);
    }
    ::umask(old_mask);
}

// A failed replacement leaves the old file as it was and no temporary behind.
TEST(ReplaceFile, FailureKeepsTheOldFile) {
    test::TempHome home;
    fs::path dir = home.path() / "d";
    fs::create_directories(dir);
    fs::path file = dir / "credentials.json";
    std::ofstream(file) << "old secrets";

    struct Case {
        const char* what;
        fs::path target;
        std::size_t size;
        rlim_t file_size_limit;  // none when 0
    } cases[] = {
        // The bytes stop coming after 64 KiB (a short write, then "File too large").
        {"write cut short", file, 1u << 20, 64u << 10},
        // Everything written, but the rename cannot replace a folder.
        {"rename refused", dir / "sub", 10, 0},
        {"folder missing", dir / "missing" / "x.json", 10, 0},
    };
    // A non-empty folder at dir/sub, so renaming a file over it is refused.
    fs::create_directories(dir / "sub" / "inside");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In a child, so the file size limit binds it alone.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.file_size_limit) {
                ::signal(SIGXFSZ, SIG_IGN);
                rlimit limit{c.file_size_limit, c.file_size_limit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            auto error = util::replace_file(c.target, std::string(c.size, 'n'), 0600);
            ::_exit(error ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the replacement did not fail";
        EXPECT_EQ(read_file(file), "old secrets");
        EXPECT_TRUE(fs::is_directory(dir / "sub" / "inside"));
        // Only credentials.json and sub remain, so no temporary was left behind.
        EXPECT_EQ(entries(dir), 2u);
    }
}

}  // namespace
}  // namespace vt
