// What a host command starts ends with it, also what left its process group or
// session: on Stop, on its time-out, on the app's clean exit and on a SIGKILL of
// the app; where the command has a cgroup of its own, also what cleared its
// environment and lost every ancestor of the command's. A process group id the
// app no longer owns is never ended.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/test_env.h"
#include "util/child_process.h"
#include "util/child_process_tree.h"

namespace vt {
namespace {
namespace command_tree {

namespace fs = std::filesystem;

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

// The stand-in app (command_host_child), spoken to line by line.
class Host {
public:
    Host() {
        SpawnOptions options;
        options.executable = VT_COMMAND_HOST_CHILD;
        options.stderr_mode = Stdio::inherit;
        auto child = ChildProcess::spawn(io_.get_executor(), options);
        EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
        if (!child.ok()) return;
        child_ = std::move(*child);
        const std::string first = next_line();
        EXPECT_EQ(first.rfind("cgroups ", 0), 0U) << first;
        if (first.rfind("cgroups ", 0) == 0 && first != "cgroups none") cgroups_ = first.substr(8);
    }
    bool started() const { return child_ != nullptr; }
    // The folder of its commands' cgroups; empty where they get none.
    const fs::path& cgroups() const { return cgroups_; }
    pid_t pid() const { return child_->pid(); }
    void say(const std::string& line) { ASSERT_TRUE(block_on(io_, child_->write_line(line)).ok()) << line; }
    // The next line it writes; "" at its end.
    std::string next_line() { return block_on(io_, child_->read_line()).value_or(""); }
    void wait() { (void)block_on(io_, child_->wait()); }

private:
    asio::io_context io_;
    std::unique_ptr<ChildProcess> child_;
    fs::path cgroups_;
};

// The id a process wrote to `file` (a line), once it has.
pid_t written_pid(const fs::path& file) {
    std::string text;
    bool ok = test::eventually(
        [&] {
            std::ifstream in(file);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return !text.empty() && text.back() == '\n';
        },
        std::chrono::seconds(60));
    return ok ? static_cast<pid_t>(std::stol(text)) : 0;
}

// True while process `pid` started at `start` runs (a zombie has ended).
bool running(pid_t pid, unsigned long long start) {
    process_tree::Entry entry;
    return process_tree::read_entry(pid, entry) && entry.start == start && entry.state != 'Z';
}

enum class Ending { Stop, TimeOut, CleanExit, Killed };

// A script that leaves its parent twice and makes a session of its own, writes
// its id into the file it is given, and goes on.
fs::path write_daemon(const fs::path& dir) {
    const fs::path daemon = dir / "daemon.py";
    std::ofstream(daemon) << "import os, sys, time\n"
                             "if os.fork(): os._exit(0)\n"
                             "os.setsid()\n"
                             "if os.fork(): os._exit(0)\n"
                             "open(sys.argv[1], 'w').write('%d\\n' % os.getpid())\n"
                             "time.sleep(600)\n";
    return daemon;
}

// Ends the host's command as `ending` says: Stop and its time-out answer
// "ended"; the host's clean exit and its kill end the host.
void end_command(Host& host, Ending ending, const std::string& what) {
    switch (ending) {
        case Ending::Stop:
            host.say("stop");
            EXPECT_EQ(host.next_line(), "ended") << what;
            break;
        case Ending::TimeOut:
            EXPECT_EQ(host.next_line(), "ended") << what;
            break;
        case Ending::CleanExit:
            ::kill(host.pid(), SIGTERM);
            host.wait();
            break;
        case Ending::Killed:
            ::kill(host.pid(), SIGKILL);
            host.wait();
            break;
    }
}

TEST(CommandTree, WhatLeftTheCommandsGroupEndsWithIt) {
    test::TempHome home;
    const fs::path dir = home.path();
    // Each writes the id of the process that left, and the command itself goes on.
    const fs::path daemon = write_daemon(dir);
    const fs::path own_group = dir / "own_group.py";
    std::ofstream(own_group) << "import os, sys, time\n"
                                "os.setpgrp()\n"
                                "open(sys.argv[1], 'w').write('%d\\n' % os.getpid())\n"
                                "time.sleep(600)\n";
    struct Way {
        const char* name;
        std::string command;  // FILE stands for the file of the id
    };
    const Way ways[] = {
        {"setsid", "setsid sh -c 'echo $$ > FILE; exec sleep 600' & sleep 600"},
        {"setsid -f", "setsid -f sh -c 'echo $$ > FILE; exec sleep 600'; sleep 600"},
        {"setpgrp", "python3 " + own_group.string() + " FILE & sleep 600"},
        {"daemon", "python3 " + daemon.string() + " FILE; sleep 600"},
    };
    int n = 0;
    for (const auto& way : ways) {
        for (Ending ending : {Ending::Stop, Ending::TimeOut, Ending::CleanExit, Ending::Killed}) {
            const std::string what = std::string(way.name) + " / ending " + std::to_string(static_cast<int>(ending));
            const fs::path file = dir / ("pid" + std::to_string(n++));
            std::string command = way.command;
            command.replace(command.find("FILE"), 4, file.string());
            Host host;
            ASSERT_TRUE(host.started());
            // The time-out leaves a busy machine ample time to start what leaves.
            host.say(std::string("run ") + (ending == Ending::TimeOut ? "8000 " : "0 ") + command);
            const pid_t left = written_pid(file);
            ASSERT_GT(left, 0) << what;
            process_tree::Entry entry;
            ASSERT_TRUE(process_tree::read_entry(left, entry)) << what;
            EXPECT_NE(entry.group, host.pid()) << what;
            end_command(host, ending, what);
            EXPECT_TRUE(test::eventually([&] { return !running(left, entry.start); }, std::chrono::seconds(30))) << what;
            if (running(left, entry.start)) ::kill(left, SIGKILL);
        }
    }
}

// The cgroup (version 2) of process `pid`, as /proc/PID/cgroup says.
std::string cgroup_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return "";
}

// The command folders left under `cgroups` (none once it is gone).
int command_folders(const fs::path& cgroups) {
    std::error_code error;
    int count = 0;
    for (const auto& entry : fs::directory_iterator(cgroups, error)) count += entry.is_directory() ? 1 : 0;
    return count;
}

TEST(CommandTree, WhatClearsItsEnvironmentEndsWithTheCommandsCgroup) {
    test::TempHome home;
    const fs::path dir = home.path();
    {
        Host probe;
        ASSERT_TRUE(probe.started());
        if (probe.cgroups().empty()) {
            GTEST_SKIP() << "commands get no cgroup here: no cgroup2 hierarchy with a folder this account may make, or no "
                            "cgroup.kill (Linux before 5.14); what such a command leaves is ended through its group and "
                            "mark, CommandTree.WhatLeftTheCommandsGroupEndsWithIt";
        }
    }
    // Leaves its parent twice and makes a session of its own: with an empty environment,
    // nothing but its cgroup ties it to the command.
    const fs::path daemon = write_daemon(dir);
    struct Way {
        const char* name;
        std::string command;  // FILE stands for the file of the id
    };
    const Way ways[] = {
        {"setsid -f", "setsid -f sh -c 'echo $$ > FILE; exec sleep 600'; sleep 600"},
        {"env -i setsid -f", "env -i setsid -f sh -c 'echo $$ > FILE; exec sleep 600'; sleep 600"},
        {"env -i double fork", "env -i python3 " + daemon.string() + " FILE; sleep 600"},
    };
    int n = 0;
    for (const auto& way : ways) {
        for (Ending ending : {Ending::Stop, Ending::TimeOut, Ending::CleanExit, Ending::Killed}) {
            const std::string what = std::string(way.name) + " / ending " + std::to_string(static_cast<int>(ending));
            const fs::path file = dir / ("pid" + std::to_string(n++));
            std::string command = way.command;
            command.replace(command.find("FILE"), 4, file.string());
            Host host;
            ASSERT_TRUE(host.started());
            ASSERT_FALSE(host.cgroups().empty()) << what;
            host.say(std::string("run ") + (ending == Ending::TimeOut ? "8000 " : "0 ") + command);
            const pid_t left = written_pid(file);
            ASSERT_GT(left, 0) << what;
            process_tree::Entry entry;
            ASSERT_TRUE(process_tree::read_entry(left, entry)) << what;
            EXPECT_NE(entry.group, host.pid()) << what;
            // In a command's folder below the host's.
            EXPECT_NE(cgroup_of(left).find("/" + host.cgroups().filename().string() + "/command-"), std::string::npos)
                << what << ": " << cgroup_of(left);
            end_command(host, ending, what);
            EXPECT_TRUE(test::eventually([&] { return !running(left, entry.start); }, std::chrono::seconds(30))) << what;
            if (running(left, entry.start)) ::kill(left, SIGKILL);
            // The command's folder is removed with it, and the host's once the host has gone.
            if (ending == Ending::Stop || ending == Ending::TimeOut) {
                EXPECT_TRUE(test::eventually([&] { return command_folders(host.cgroups()) == 0; }, std::chrono::seconds(30))) << what;
            } else {
                EXPECT_TRUE(test::eventually([&] { return !fs::exists(host.cgroups()); }, std::chrono::seconds(30))) << what;
            }
        }
    }
}

TEST(CommandTree, WhatADeadAppLeftInItsCgroupsEndsWhenTheNextStarts) {
    fs::path place;
    {
        Host probe;
        ASSERT_TRUE(probe.started());
        if (probe.cgroups().empty()) {
            GTEST_SKIP() << "commands get no cgroup here: no cgroup2 hierarchy with a folder this account may make, or no "
                            "cgroup.kill (Linux before 5.14), so an app leaves no command folders; what a killed app's "
                            "commands leave is ended by its keeper, CommandTree.WhatLeftTheCommandsGroupEndsWithIt";
        }
        place = probe.cgroups().parent_path();
    }
    asio::io_context io;
    // An app that has ended: its id and start time name no running process.
    SpawnOptions gone;
    gone.executable = "true";
    auto ended = ChildProcess::spawn(io.get_executor(), gone);
    ASSERT_TRUE(ended.ok());
    process_tree::Entry ended_entry;
    ASSERT_TRUE(process_tree::read_entry((*ended)->pid(), ended_entry));
    (void)block_on(io, (*ended)->wait());
    const fs::path dead = place / ("vaxotrel-" + std::to_string(ended_entry.pid) + "." + std::to_string(ended_entry.start));
    // A running process (the test) and the same id with another start time are not dead apps' folders.
    process_tree::Entry self;
    ASSERT_TRUE(process_tree::read_entry(::getpid(), self));
    const fs::path alive = place / ("vaxotrel-" + std::to_string(::getpid()) + "." + std::to_string(self.start));
    const fs::path other = place / ("vaxotrel-other." + std::to_string(self.start));
    // Removed however the test ends, deepest first.
    struct Removed {
        std::vector<fs::path> folders;
        ~Removed() {
            for (const auto& folder : folders) ::rmdir(folder.c_str());
        }
    } removed{{dead / "command-1", dead, alive, other}};
    for (const auto& folder : {dead / "command-1", alive, other}) ASSERT_TRUE(fs::create_directories(folder)) << folder;
    // What the dead app's command left running.
    SpawnOptions leftover;
    leftover.executable = "sleep";
    leftover.arguments = {"600"};
    auto sleeper = ChildProcess::spawn(io.get_executor(), leftover);
    ASSERT_TRUE(sleeper.ok());
    std::ofstream(dead / "command-1" / "cgroup.procs") << (*sleeper)->pid() << "\n";
    ASSERT_TRUE(cgroup_of((*sleeper)->pid()).ends_with("/" + dead.filename().string() + "/command-1")) << cgroup_of((*sleeper)->pid());
    process_tree::Entry sleeper_entry;
    ASSERT_TRUE(process_tree::read_entry((*sleeper)->pid(), sleeper_entry));

    Host host;
    ASSERT_TRUE(host.started());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(running(sleeper_entry.pid, sleeper_entry.start));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(other));
}

// Places a process of the test's own account at id `target`, leading a group of
// that id, once the id is free (root places it: through sudo when the test is not root).
pid_t place_process_at(pid_t target) {
    static constexpr const char* kPlace = R"(import os, sys
target, uid, gid = (int(a) for a in sys.argv[1:4])
for attempt in range(300000):
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(target - 1))
    pid = os.fork()
    if pid == 0:
        if os.getpid() != target:
            os._exit(0)
        os.setpgid(0, 0)
        null = os.open("/dev/null", os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
        os.execv("/bin/sleep", ["sleep", "600"])
    os.waitpid(pid, 0) if pid != target else None
    if pid == target:
        print(pid, flush=True)
        sys.exit(0)
sys.exit(1)
)";
    RunOptions options;
    options.executable = "python3";
    options.arguments = {"-c", kPlace, std::to_string(target), std::to_string(::getuid()), std::to_string(::getgid())};
    if (::geteuid() != 0) {
        options.arguments.insert(options.arguments.begin(), {"-n", "--", "python3"});
        options.executable = "sudo";
    }
    options.timeout = std::chrono::seconds(60);
    asio::io_context io;
    auto out = block_on(io, run(std::move(options)));
    if (!out.ok() || !out->status.success()) return 0;
    return static_cast<pid_t>(std::stol(out->stdout_data));
}

TEST(CommandTree, AGroupIdNoLongerTheAppsIsLeftAlone) {
    test::TempHome home;
    const fs::path fifo = home.path() / "release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path member = home.path() / "member.py";
    std::ofstream(member) << "import os, sys\n"
                             "pid = os.fork()\n"
                             "if pid == 0:\n"
                             "    open(sys.argv[1]).read()\n"
                             "    os._exit(0)\n"
                             "os.setpgid(0, 0)\n"
                             "os.waitpid(pid, 0)\n";
    for (Ending ending : {Ending::CleanExit, Ending::Killed}) {
        const std::string what = "ending " + std::to_string(static_cast<int>(ending));
        const fs::path file = home.path() / ("group" + std::to_string(static_cast<int>(ending)));
        Host host;
        ASSERT_TRUE(host.started());
        // The command's group outlives its leader: a member waits for the test's word, and its
        // parent, gone to a group of its own, reaps it at once when it ends.
        host.say("run 0 echo $$ > " + file.string() + "; python3 " + member.string() + " " + fifo.string() + " >/dev/null 2>&1 &");
        const pid_t group = written_pid(file);
        ASSERT_GT(group, 0);
        EXPECT_EQ(host.next_line(), "ended");
        EXPECT_EQ(::kill(-group, 0), 0) << what;
        // The member ends, the group is empty, and its id goes to another program.
        int release = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(release, 0);
        ::close(release);
        const pid_t stranger = place_process_at(group);
        ASSERT_EQ(stranger, group) << what;
        process_tree::Entry entry;
        ASSERT_TRUE(process_tree::read_entry(stranger, entry));

        // The keeper: forked from the host, in its group.
        std::vector<process_tree::Entry> table(1 << 16);
        pid_t keeper = 0;
        const int count = process_tree::read_all(table.data(), static_cast<int>(table.size()));
        for (int i = 0; i < count; ++i) {
            if (table[i].parent == host.pid() && table[i].group == ::getpgid(host.pid())) keeper = table[i].pid;
        }
        ASSERT_GT(keeper, 0) << what;
        process_tree::Entry keeper_entry;
        ASSERT_TRUE(process_tree::read_entry(keeper, keeper_entry));

        ::kill(host.pid(), ending == Ending::CleanExit ? SIGTERM : SIGKILL);
        host.wait();
        // The keeper has done its part once it has ended too.
        EXPECT_TRUE(test::eventually([&] { return !running(keeper, keeper_entry.start); }, std::chrono::seconds(30))) << what;
        EXPECT_TRUE(running(stranger, entry.start)) << what;
        ::kill(stranger, SIGKILL);
    }
}

}  // namespace command_tree
}  // namespace
}  // namespace vt
