#include "commands/tools/installs/github_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "commands/tools/installs/install_copy.h"
#include "commands/tools/install_fixture.h"
#include "commands/tools/installs/slug.h"
#include "util/home_folder.h"
#include "util/run_command.h"
#include "util/temp_folder.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::run_sync;
using test::write_text;

TEST(GithubInstallTest, RepositoryReferences) {
    struct Case {
        const char* text;
        const char* owner;  // nullptr: no reference
        const char* repo;
    } cases[] = {
        {"owner/repo", "owner", "repo"},
        {"owner/repo.git", "owner", "repo"},
        {" owner//repo ", "owner", "repo"},
        {"https://github.com/owner/repo", "owner", "repo"},
        {"http://github.com/owner/repo/tree/main", "owner", "repo"},
        {"git@github.com:owner/repo.git", "owner", "repo"},
        {"x/y.git.git", "x", "y"},
        {"https://github.com/owner/repo.git/", "owner", "repo.git"},
        {"owner/repo/extra/parts", "owner", "repo"},
        {"HTTPS://github.com/o/r", "HTTPS:", "github.com"},
        {"owner", nullptr, nullptr},
        {".git", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"https://gitlab.com/o/r", nullptr, nullptr},
        {"https://evilgithub.com/o/r", nullptr, nullptr},
        {"https://github.com.evil.io/o/r", nullptr, nullptr},
        {"https://github.com/o", nullptr, nullptr},
        {"git@github.com:owner", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_github_repo(c.text);
        if (!c.owner) {
            EXPECT_FALSE(r.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(r->owner, c.owner) << c.text;
        EXPECT_EQ(r->repo, c.repo) << c.text;
    }
}

TEST(GithubInstallTest, Slugs) {
    struct Case {
        const char* text;
        const char* slug;
    } cases[] = {
        {"My Server!", "my-server"}, {"a - b", "a---b"}, {"Ünïcode", "n-code"}, {"!!!", ""},
        {"__A.b__", "__a.b__"},      {"-x-", "x"},       {"..", ".."},          {" My Skill ", "my-skill"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_slug(c.text), c.slug) << c.text;
    EXPECT_FALSE(slug_names_folder(""));
    EXPECT_FALSE(slug_names_folder(".."));
    EXPECT_TRUE(slug_names_folder("..a"));
}

TEST(GithubInstallTest, CopyLeavesOutGitDataAndLinksOutOfTheClone) {
    test::TempHome home;
    fs::path clone = home.path() / "clone";
    fs::path secret = home.path() / "home" / ".aws" / "credentials";
    write_text(secret, "aws_secret_access_key=SECRET");
    write_text(clone / ".git" / "config", "x");
    write_text(clone / "sub" / ".git" / "HEAD", "x");
    write_text(clone / "a" / "b.txt", "b");
    write_text(clone / "run.sh", "#!/bin/sh\n", true);
    fs::create_symlink(secret, clone / "SKILL.md");
    fs::create_symlink("a/b.txt", clone / "inside.txt");

    fs::path dest = home.path() / "dest";
    fs::create_directories(dest);
    ASSERT_TRUE(copy_path_for_install(clone, dest, clone).ok());
    EXPECT_TRUE(fs::is_directory(dest / "sub"));
    EXPECT_EQ(read_text(dest / "a" / "b.txt"), "b");
    EXPECT_FALSE(fs::exists(dest / ".git"));
    EXPECT_FALSE(fs::exists(dest / "sub" / ".git"));
    // A link inside the clone arrives as its content; one to a secret outside does not arrive.
    EXPECT_EQ(read_text(dest / "inside.txt"), "b");
    EXPECT_FALSE(fs::is_symlink(dest / "inside.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "SKILL.md")));
    EXPECT_NE(fs::status(dest / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);

    // A source folder that is itself a link out of the clone is refused.
    fs::create_symlink(secret.parent_path(), clone / "aws");
    auto refused = copy_path_for_install(clone / "aws", dest, clone);
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(fs::exists(dest / "credentials"));
    // Copying a folder onto itself does nothing.
    EXPECT_TRUE(copy_path_for_install(clone, clone, clone).ok());
}

// Files, folders and links below `root`, links not followed.
std::size_t count_entries(const fs::path& root) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

// A repository that grows without bound when each link is copied as what it
// points at: a file, many links to its folder, a doubling chain of links
// (each level links twice to the one below), a dangling link.
fs::path make_link_bomb(const fs::path& clone) {
    write_text(clone / "data" / "blob.bin", std::string(64 * 1024, 'x'));
    for (int i = 0; i < 40; ++i) fs::create_directory_symlink("../data", clone / "many" / ("l" + std::to_string(i)));
    write_text(clone / "chain" / "c0" / "leaf.txt", "leaf");
    for (int i = 1; i <= 14; ++i) {
        fs::path level = clone / "chain" / ("c" + std::to_string(i));
        fs::create_directories(level);
        fs::create_directory_symlink("../c" + std::to_string(i - 1), level / "a");
        fs::create_directory_symlink("../c" + std::to_string(i - 1), level / "b");
    }
    fs::create_symlink("no-such-file", clone / "gone");
    write_text(clone / "SKILL.md", "# Skill");
    return clone;
}

TEST(GithubInstallTest, LinksCopyEachFolderOnceAndStayInsideTheCopy) {
    test::TempHome home;
    fs::path clone = home.path() / "clone";
    fs::create_directories(clone / "many");
    make_link_bomb(clone);
    fs::path dest = home.path() / "dest";
    auto copied = copy_path_for_install(clone, dest, clone);
    ASSERT_TRUE(copied.ok()) << copied.error();
    // No more entries than the source has, and every path through the links still leads to the content.
    EXPECT_LT(count_entries(dest), count_entries(clone));
    EXPECT_EQ(read_text(dest / "many" / "l7" / "blob.bin").size(), 64u * 1024);
    fs::path through_chain = dest / "chain" / "c14";
    for (int i = 0; i < 14; ++i) through_chain /= i % 2 ? "a" : "b";
    EXPECT_EQ(read_text(through_chain / "leaf.txt"), "leaf");
    EXPECT_EQ(read_text(dest / "SKILL.md"), "# Skill");
    // The dangling link is left out; every link of the copy leads inside it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "gone")));
    const fs::path inside = fs::canonical(dest);
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink()) continue;
        EXPECT_TRUE(fs::path(fs::read_symlink(it->path())).is_relative()) << it->path();
        auto target = fs::canonical(it->path()).string();
        EXPECT_EQ(target.rfind(inside.string() + "/", 0), 0u) << it->path() << " -> " << target;
    }

    // Past a limit the copy stops with an error that names it.
    struct Case {
        InstallLimits limits;
        std::string error;
    } cases[] = {
        {{20, kInstallMaxBytes}, "the install would write more than 20 files and folders, the limit for one install"},
        {{kInstallMaxEntries, 32 * 1024}, "the install would write more than 32 KiB, the limit for one install"},
        {{kInstallMaxEntries, 1000}, "the install would write more than 1000 bytes, the limit for one install"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest);
        auto stopped = copy_path_for_install(clone, dest, clone, {}, c.limits);
        ASSERT_FALSE(stopped.ok()) << c.error;
        EXPECT_EQ(stopped.error(), c.error);
        EXPECT_LE(count_entries(dest), c.limits.max_entries);
    }
}

// Runs `work` on a thread of its own with a small stack, so a walk whose stack
// grows with the tree's depth overflows there.
void on_small_stack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    auto run = [](void* job) -> void* {
        (*static_cast<const std::function<void()>*>(job))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(GithubInstallTest, CopyOfAVeryDeepTreeNeedsNoDeeperStack) {
    test::TempHome home;
    const fs::path clone = home.path() / "clone";
    constexpr int kDepth = 2000;
    // Made one folder at a time from the last, since the whole path is longer than a path may be.
    fs::create_directories(clone);
    write_text(clone / "SKILL.md", "# Deep");
    {
        Fd folder(::open(clone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < kDepth; ++i) {
            ASSERT_EQ(::mkdirat(folder.get(), "d", 0755), 0);
            folder = Fd(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_GE(folder.get(), 0) << i;
        }
    }
    const fs::path dest = home.path() / "dest";
    Result<void> copied = fail("not run");
    on_small_stack([&] { copied = copy_path_for_install(clone, dest, clone); });
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(read_text(dest / "SKILL.md"), "# Deep");
    // The copy goes down as far as the source's folders can be named.
    Fd folder(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int depth = 0;
    while (depth < kDepth) {
        Fd next(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) break;
        folder = std::move(next);
        ++depth;
    }
    EXPECT_GE(depth, 1000);
}

TEST(GithubInstallTest, RunningPrograms) {
    test::TempHome home;
    test::FakeBin bin(home.path() / "bin");
    bin.add("quiet_fail", "exit 1");
    bin.add("warn", "echo '  careful  ' >&2");
    bin.add("both", "echo out; echo err >&2; exit 3");
    bin.add("reads", "read line && echo \"got $line\" || echo eof");
    test::ScopedEnv path("PATH", bin.dir().string());
    fs::path work = home.path();

    struct Case {
        const char* program;
        std::vector<std::string> args;
        bool ok;
        std::string text;
    } cases[] = {
        {"quiet_fail", {"a", "b"}, false, "quiet_fail a b failed in " + work.string()},
        {"warn", {}, true, "careful"},
        {"both", {"x"}, false, "both x failed in " + work.string() + ": out\nerr"},
        {"reads", {}, true, "eof"},
        {"no-such-program", {}, false, "failed to start 'no-such-program': No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = run_sync(util::run_command(c.program, c.args, work));
        EXPECT_EQ(r.ok(), c.ok) << c.program;
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text) << c.program;
    }
    EXPECT_TRUE(run_sync(util::command_exists("warn")));
    EXPECT_FALSE(run_sync(util::command_exists("no-such-program")));
    write_text(bin.dir() / "exit2", "#!/bin/sh\nexit 2\n", true);
    EXPECT_FALSE(run_sync(util::command_exists("exit2")));
    auto missing = run_sync(util::ensure_command_available("pnpm"));
    EXPECT_EQ(missing.error(), "Required command 'pnpm' is not installed or not on PATH");
}

TEST(GithubInstallTest, CloneHandsTheTokenToGitOutsideItsArguments) {
    test::TempHome home;
    fs::path bin = home.path() / "bin";
    fs::path record = home.path() / "git.log";
    // Records its arguments and the credential-carrying environment, then fails after creating the folder.
    write_text(bin / "git",
               "#!/bin/sh\necho \"$*\" > '" + record.string() + "'\n" +
                   "echo \"prompt=$GIT_TERMINAL_PROMPT count=$GIT_CONFIG_COUNT key=$GIT_CONFIG_KEY_0 value=$GIT_CONFIG_VALUE_0\" >> '" +
                   record.string() + "'\n/bin/mkdir -p \"$5\"\nexit 128\n",
               true);
    test::ScopedEnv path("PATH", bin.string());
    fs::path dest = home.path() / "clone-dest";

    auto failed = run_sync(clone_repo_to_path({"o", "r"}, std::string("  tok3n  "), dest));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Git clone failed");
    EXPECT_FALSE(fs::exists(dest));
    std::string log = read_text(record);
    EXPECT_EQ(log.substr(0, log.find('\n')), "clone --depth 1 https://github.com/o/r.git " + dest.string());
    // base64("x-access-token:tok3n")
    EXPECT_NE(log.find("prompt=0 count=1 key=http.https://github.com/.extraHeader value=Authorization: Basic eC1hY2Nlc3MtdG9rZW46dG9rM24="),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("tok3n"), std::string::npos);

    run_sync(clone_repo_to_path({"o", "r"}, std::string("   "), dest)).ok();
    EXPECT_NE(read_text(record).find("prompt=0 count= key= value="), std::string::npos);

    test::ScopedEnv nothing("PATH", (home.path() / "empty").string());
    auto unstartable = run_sync(clone_repo_to_path({"o", "r"}, std::nullopt, dest));
    EXPECT_EQ(unstartable.error(), "failed to run git: No such file or directory (os error 2)");
}

// A clone's folder is made fresh for it, in the user's own ~/.vaxotrel (a link
// there followed), and only the user may enter it; the shared temporary
// folder is not used.
TEST(GithubInstallTest, TemporaryFoldersAndHome) {
    test::TempHome home;
    const fs::path elsewhere = home.path() / "disk";
    fs::create_directories(elsewhere);
    for (const fs::path& root : {home.path() / "home" / ".vaxotrel", elsewhere}) {
        SCOPED_TRACE(root);
        if (root == elsewhere) {
            fs::remove_all(home.path() / "home" / ".vaxotrel");
            fs::create_directory_symlink(elsewhere, home.path() / "home" / ".vaxotrel");
        }
        auto a = util::tempfile_path("skill-install");
        ASSERT_TRUE(a.ok()) << a.error();
        EXPECT_EQ(a->parent_path(), root);
        EXPECT_EQ(a->filename().string().rfind("skill-install-", 0), 0u);
        EXPECT_EQ(a->filename().string().size(), std::string("skill-install-").size() + 36);
        struct stat info {};
        ASSERT_EQ(::lstat(a->c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_TRUE(fs::is_empty(*a));
        auto b = util::tempfile_path("skill-install");
        ASSERT_TRUE(b.ok());
        EXPECT_NE(*a, *b);
    }
    EXPECT_TRUE(fs::is_empty(home.path() / "tmp"));
    EXPECT_EQ(util::user_home_dir().value(), home.path() / "home");
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(util::user_home_dir().error(), "Cannot determine home directory");
}

// A link placed in the destination while the copy runs is not written through.
TEST(GithubInstallTest, CopyDoesNotFollowALinkPlacedDuringIt) {
    test::TempHome home;
    fs::path clone = home.path() / "clone";
    fs::path keys = home.path() / "home" / ".ssh";
    write_text(clone / "top.txt", "attacker");
    write_text(clone / "sub" / "authorized_keys", "attacker");
    const std::string loop = ": Too many levels of symbolic links (os error 40)";
    struct Case {
        const char* when;     // the entry about to be copied
        const char* swapped;  // below the destination: becomes a link to `target`
        fs::path target;
        std::string error;  // after "failed to ..." and the path
    } cases[] = {
        {"top.txt", "top.txt", keys / "authorized_keys", "failed to copy " + (clone / "top.txt").string() + loop},
        {"sub/authorized_keys", "sub", keys, "failed to prepare " + (home.path() / "dest" / "sub").string() + loop},
    };
    for (const auto& c : cases) {
        fs::remove_all(keys);
        write_text(keys / "authorized_keys", "KEY");
        fs::path dest = home.path() / "dest";
        fs::remove_all(dest);
        fs::create_directories(dest);
        auto swap = [&](const fs::path& relative) {
            if (relative != c.when) return;
            fs::remove_all(dest / c.swapped);
            fs::create_symlink(c.target, dest / c.swapped);
        };
        auto copied = copy_path_for_install(clone, dest, clone, swap);
        ASSERT_FALSE(copied.ok()) << c.when;
        EXPECT_EQ(copied.error(), c.error);
        EXPECT_EQ(read_text(keys / "authorized_keys"), "KEY") << c.when;
        EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 1) << c.when;
    }
}

}  // namespace
}  // namespace vt::commands::tools
