// The app's ways out, seen from outside: a real backend runs a command for its
// page, then ends cleanly or is killed, and nothing the command started runs on.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/eventually.h"
#include "support/test_env.h"
#include "util/json.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Whether process `pid` still runs (a zombie has ended).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return stat && line.find(") Z") == std::string::npos;
}

// The process id a command wrote to `file`, once it is there.
int pid_in(const fs::path& file) {
    int pid = 0;
    EXPECT_TRUE(test::eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid);
    })) << file;
    return pid;
}

// Asks `backend`, as its page does, to run `command` in `folder`; the answer is not awaited.
std::unique_ptr<websocket::stream<tcp::socket>> run_for_page(boost::asio::io_context& io, const test::HeadlessProcess& backend,
                                                             const std::string& command, const fs::path& folder) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend.port())));
    ws->handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
    Json call{{"kind", "invoke"},
              {"id", 1},
              {"cmd", "tool_bash"},
              {"args", {{"command", command}, {"cwd", folder.string()}, {"timeoutMs", 600000}}}};
    ws->write(boost::asio::buffer(call.dump()));
    return ws;
}

// The command: its shell, then a sleep in the background whose id it notes, then a file
// written only if the shell is still there when the sleep ends.
const std::string kCommand =
    "echo $$ > sh.part && mv sh.part sh.pid; sleep 600 & echo $! > bg.part && mv bg.part bg.pid; wait; touch after";

TEST(AppExitTest, NothingACommandStartedOutlivesAKilledApp) {
    test::TempHome home;
    const fs::path folder = home.path() / "home";
    auto backend = std::make_unique<test::HeadlessProcess>();
    boost::asio::io_context io;
    auto page = run_for_page(io, *backend, kCommand, folder);
    const int shell = pid_in(folder / "sh.pid"), background = pid_in(folder / "bg.pid");
    ASSERT_TRUE(running(shell) && running(background));

    // Killed: the app has no way out of its own.
    ASSERT_EQ(::kill(backend->pid(), SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return !running(shell) && !running(background); }));
    EXPECT_FALSE(fs::exists(folder / "after"));
    if (running(background)) ::kill(background, SIGKILL);
    if (running(shell)) ::kill(shell, SIGKILL);
}

TEST(AppExitTest, NothingACommandStartedOutlivesACleanStop) {
    test::TempHome home;
    const fs::path folder = home.path() / "home";
    auto backend = std::make_unique<test::HeadlessProcess>();
    boost::asio::io_context io;
    auto page = run_for_page(io, *backend, kCommand, folder);
    const int shell = pid_in(folder / "sh.pid"), background = pid_in(folder / "bg.pid");
    ASSERT_TRUE(running(shell) && running(background));

    // SIGTERM, and the app is waited for.
    backend.reset();
    EXPECT_TRUE(test::eventually([&] { return !running(shell) && !running(background); }));
    EXPECT_FALSE(fs::exists(folder / "after"));
    if (running(background)) ::kill(background, SIGKILL);
    if (running(shell)) ::kill(shell, SIGKILL);
}

}  // namespace
}  // namespace vt
