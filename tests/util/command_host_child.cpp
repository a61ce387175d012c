// A stand-in for the app in the tests of what a command leaves running: it
// starts the group keeper (and so adopts what its children leave) as the app
// does, runs host commands through the shell tool, and obeys the lines of its
// standard input:
//
//   run MS COMMAND   runs COMMAND (time-out MS milliseconds, 0 for none)
//   stop             stops the command under way, as the page's Stop does
//
// Its first line is "cgroups FOLDER", the folder of its commands' cgroups, or
// "cgroups none" where they get none. It writes "ended" once a command ended. SIGTERM makes it leave the way the
// app does on it (before_exit, then exit); a SIGKILL leaves the rest to the keeper.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "commands/tools/host_tools.h"
#include "util/app_exit.h"
#include "util/cancel_token.h"
#include "util/child_process.h"
#include "util/command_cgroup.h"
#include "util/detached_task.h"

namespace {

boost::asio::awaitable<void> run_one(std::string command, std::optional<std::chrono::milliseconds> timeout,
                                     std::shared_ptr<vt::CancelToken> cancel) {
    (void)co_await vt::commands::tools::run_shell(std::move(command), "/", timeout, std::move(cancel));
    std::printf("ended\n");
    std::fflush(stdout);
}

}  // namespace

int main() {
    vt::start_child_group_keeper();
    const char* cgroups = vt::command_cgroup::app_folder();
    std::printf("cgroups %s\n", cgroups ? cgroups : "none");
    std::fflush(stdout);
    sigset_t term;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread([term] {
        int sig = 0;
        ::sigwait(&term, &sig);
        vt::before_exit();
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::mutex mutex;
    std::shared_ptr<vt::CancelToken> current;
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "stop") {
                std::lock_guard lock(mutex);
                if (current) current->cancel();
            } else if (line.rfind("run ", 0) == 0) {
                const auto space = line.find(' ', 4);
                const long ms = std::stol(line.substr(4, space - 4));
                std::string command = line.substr(space + 1);
                auto cancel = std::make_shared<vt::CancelToken>();
                {
                    std::lock_guard lock(mutex);
                    current = cancel;
                }
                std::optional<std::chrono::milliseconds> timeout;
                if (ms > 0) timeout = std::chrono::milliseconds(ms);
                boost::asio::co_spawn(io, run_one(std::move(command), timeout, cancel), vt::detached_logged("command"));
            }
        }
        work.reset();
    });
    io.run();
    reader.join();
    vt::before_exit();
    return 0;
}
