#include "util/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/test_env.h"
#include "support/files.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// Futures need a default value; a result type may have none.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

template <class T>
T block_on(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, optional_of(std::move(task)), asio::use_future);
    io.restart();
    io.run();
    return *future.get();
}

Output run_ok(RunOptions options) {
    asio::io_context io;
    auto result = block_on(io, run(std::move(options)));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    return result.ok() ? std::move(result).value() : Output{};
}

RunOptions shell(std::string line) {
    RunOptions options;
    options.executable = "sh";
    options.arguments = {"-c", std::move(line)};
    return options;
}

using test::read_file;

// True once the process is gone or only a zombie waiting for its new parent.
bool process_ended(pid_t pid) {
    return test::eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    });
}

class ChildProcessTest : public ::testing::Test {
protected:
    // The application ignores SIGPIPE; children must not inherit that.
    void SetUp() override { old_pipe_ = std::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { std::signal(SIGPIPE, old_pipe_); }

    test::TempHome home;
    void (*old_pipe_)(int) = nullptr;
};

TEST_F(ChildProcessTest, ArgumentsReachTheChildUnchanged) {
    RunOptions options;
    options.executable = "printf";
    options.arguments = {"[%s]", "a b", "$HOME", "'quoted' \"twice\"", "; rm -rf x", ""};
    auto out = run_ok(options);
    EXPECT_EQ(out.stdout_data, "[a b][$HOME]['quoted' \"twice\"][; rm -rf x][]");
    EXPECT_EQ(out.stderr_data, "");
    EXPECT_TRUE(out.status.success());
    EXPECT_FALSE(out.timed_out);
}

TEST_F(ChildProcessTest, ExitStatuses) {
    struct Case {
        std::string line;
        std::optional<int> code;
        std::optional<int> signal;
    };
    for (const Case& c : {Case{"exit 0", 0, std::nullopt}, Case{"exit 3", 3, std::nullopt}, Case{"kill -TERM $$", std::nullopt, SIGTERM},
                          Case{"kill -KILL $$", std::nullopt, SIGKILL}}) {
        auto out = run_ok(shell(c.line));
        EXPECT_EQ(out.status.code, c.code) << c.line;
        EXPECT_EQ(out.status.signal, c.signal) << c.line;
        EXPECT_EQ(out.status.success(), c.code == 0) << c.line;
    }
}

TEST_F(ChildProcessTest, BothStreamsReadConcurrently) {
    // Far more than a pipe holds on each stream, the error stream first, so a
    // reader that drains one stream before the other would stall forever.
    auto out = run_ok(shell("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 250000 /dev/zero | tr '\\0' o"));
    EXPECT_EQ(out.stderr_data, std::string(300000, 'e'));
    EXPECT_EQ(out.stdout_data, std::string(250000, 'o'));
    EXPECT_TRUE(out.status.success());
}

TEST_F(ChildProcessTest, StdinDataIsWrittenWhileOutputIsRead) {
    std::string input;
    for (int i = 0; i < 100000; ++i) input += "line " + std::to_string(i) + "\n";
    RunOptions options;
    options.executable = "cat";
    options.stdin_data = input;
    auto out = run_ok(options);
    EXPECT_EQ(out.stdout_data, input);

    // A child that never reads its input still finishes normally.
    auto ignoring = shell("echo done");
    ignoring.stdin_data = std::string(1 << 20, 'x');
    auto out2 = run_ok(ignoring);
    EXPECT_EQ(out2.stdout_data, "done\n");
    EXPECT_TRUE(out2.status.success());
}

TEST_F(ChildProcessTest, WorkingDirectoryAndEnvironment) {
    fs::path dir = home.path() / "work dir";
    fs::create_directories(dir);
    test::ScopedEnv inherited("VT_CHILD_INHERITED", std::string("from app"));

    auto options = shell("pwd; echo \"$VT_CHILD_INHERITED|$VT_CHILD_SET|$VT_CHILD_REPLACED\"");
    options.working_directory = dir;
    options.environment = {{"VT_CHILD_SET", "set"}, {"VT_CHILD_INHERITED", "replaced"}, {"VT_CHILD_REPLACED", "x=y"}};
    auto out = run_ok(options);
    EXPECT_EQ(out.stdout_data, fs::canonical(dir).string() + "\nreplaced|set|x=y\n");

    auto bare = shell("echo \"${VT_CHILD_INHERITED-unset}|${VT_ONLY-unset}\"");
    bare.executable = "/bin/sh";
    bare.inherit_environment = false;
    bare.environment = {{"VT_ONLY", "only"}};
    EXPECT_EQ(run_ok(bare).stdout_data, "unset|only\n");
}

TEST_F(ChildProcessTest, SpawnFailuresCarryTheSystemText) {
    asio::io_context io;
    RunOptions missing;
    missing.executable = "vt-no-such-program";
    auto a = block_on(io, run(missing));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "No such file or directory (os error 2)");

    auto in_missing_dir = shell("echo hi");
    in_missing_dir.working_directory = home.path() / "absent";
    auto b = block_on(io, run(in_missing_dir));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "No such file or directory (os error 2)");

    fs::path plain = home.path() / "plain.txt";
    std::ofstream(plain) << "not a program";
    RunOptions not_executable;
    not_executable.executable = plain.string();
    auto c = block_on(io, run(not_executable));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "Permission denied (os error 13)");
}

TEST_F(ChildProcessTest, ChildSignalsAndDescriptorsAreClean) {
    // A descriptor the application opened without close-on-exec, and a live
    // child with its own pipes: the next child must see neither.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    asio::io_context io;
    SpawnOptions sleeper;
    sleeper.executable = "sleep";
    sleeper.arguments = {"60"};
    auto other = ChildProcess::spawn(io.get_executor(), sleeper);
    ASSERT_TRUE(other.ok());

    // The signal state is read by the last command itself (exec, no fork): the shell
    // blocks every signal for a moment while it forks and waits, so reading the
    // shell's own state from a child of it would race with that.
    auto out = run_ok(shell("ls /proc/$$/fd; exec grep -E '^Sig(Ign|Blk)' /proc/self/status"));
    ::close(leaked);
    std::istringstream lines(out.stdout_data);
    std::string fds, line, blocked, ignored;
    while (std::getline(lines, line)) {
        if (line.rfind("SigBlk:\t", 0) == 0) blocked = line.substr(8);
        else if (line.rfind("SigIgn:\t", 0) == 0) ignored = line.substr(8);
        else fds += line + " ";
    }
    EXPECT_EQ(fds, "0 1 2 ");
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

TEST_F(ChildProcessTest, TimeOutKillsTheGroupEvenWhenAGrandchildHoldsThePipe) {
    fs::path pid_file = home.path() / "grandchild.pid";
    // The shell ends at once; its background child keeps standard output open. The
    // time-out leaves a busy machine ample time to start it and note its id first.
    auto options = shell("sleep 60 & echo $! > '" + pid_file.string() + "'");
    options.own_process_group = true;
    options.timeout = std::chrono::seconds(2);
    auto out = run_ok(options);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.stdout_data, "");
    pid_t grandchild = std::stoi(read_file(pid_file));
    EXPECT_TRUE(process_ended(grandchild));

    // A time-out that cannot be added to the clock is no time-out.
    auto endless = shell("echo hi");
    endless.timeout = std::chrono::milliseconds::max();
    auto ok = run_ok(endless);
    EXPECT_FALSE(ok.timed_out);
    EXPECT_EQ(ok.stdout_data, "hi\n");
}

TEST_F(ChildProcessTest, TimedOutChildIsReaped) {
    auto options = shell("echo $$; exec sleep 60");
    options.timeout = std::chrono::milliseconds(200);
    auto out = run_ok(options);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.status.signal, SIGKILL);
    // Nothing of ours is left to reap: the child was collected, not left a zombie.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

asio::awaitable<std::vector<std::string>> converse(ChildProcess* child) {
    std::vector<std::string> seen;
    for (const char* text : {"hello", "second line"}) {
        auto written = co_await child->write_line(text);
        if (!written) seen.push_back("write failed: " + written.error());
        auto line = co_await child->read_line();
        seen.push_back(line ? *line : "<end>");
    }
    (void)co_await child->write("no line feed");
    child->close_stdin();
    auto last = co_await child->read_line();
    seen.push_back(last ? *last : "<end>");
    auto end = co_await child->read_line();
    seen.push_back(end ? *end : "<end>");
    seen.push_back(co_await child->read_all_stderr());
    auto status = co_await child->wait();
    seen.push_back("code " + std::to_string(status.code.value_or(-1)));
    auto again = co_await child->wait();
    seen.push_back("code " + std::to_string(again.code.value_or(-1)));
    co_return seen;
}

TEST_F(ChildProcessTest, LongLivedChildSpeaksInLines) {
    asio::io_context io;
    SpawnOptions options;
    options.executable = "sh";
    // Echo each line back as it comes, then report on the error stream.
    options.arguments = {
        "-c",
        "while IFS= read -r l || [ -n \"$l\" ]; do printf '%s' \"$l\"; [ \"$l\" != 'no line feed' ] && echo; done; echo bye >&2; exit 5"};
    auto child = ChildProcess::spawn(io.get_executor(), options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto seen = block_on(io, converse(child->get()));
    EXPECT_EQ(seen, (std::vector<std::string>{"hello", "second line", "no line feed", "<end>", "bye\n", "code 5", "code 5"}));
}

asio::awaitable<ExitStatus> kill_and_wait(ChildProcess* child) {
    siginfo_t info{};  // still running: WNOWAIT looks without reaping
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0);
    child->kill();
    co_return co_await child->wait();
}

TEST_F(ChildProcessTest, KillAndDestructionReapTheChild) {
    asio::io_context io;
    SpawnOptions options;
    options.executable = "sleep";
    options.arguments = {"60"};
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::null;
    options.stderr_mode = Stdio::inherit;

    auto killed = ChildProcess::spawn(io.get_executor(), options);
    ASSERT_TRUE(killed.ok());
    auto status = block_on(io, kill_and_wait(killed->get()));
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_FALSE(status.success());

    auto dropped = ChildProcess::spawn(io.get_executor(), options);
    ASSERT_TRUE(dropped.ok());
    pid_t pid = (*dropped)->pid();
    dropped->reset();
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vt
