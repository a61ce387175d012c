#pragma once
// A loopback HTTP server run by the other account (support/other_account.h):
// it answers every request with 200 and `body`, as JSON, and says on its
// standard output first the port it listens on and its own id, then "seen
// METHOD TARGET" for each request that reaches it. End it with
// stop_other_account_server: through sudo the started child is sudo, and
// killing sudo leaves the server running, holding its output open.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/other_account.h"
#include "util/child_process.h"

namespace vt::test {

// How long any one wait on the other account's server may take.
inline constexpr std::chrono::seconds kOtherAccountWait{60};

// The run options of `kill -KILL -- -GROUP` as the other account.
inline RunOptions kill_group_as_other_account(pid_t group) {
    RunOptions kill;
    const auto line = as_other_account({"kill", "-KILL", "--", "-" + std::to_string(group)});
    kill.executable = line.front();
    kill.arguments.assign(line.begin() + 1, line.end());
    kill.timeout = kOtherAccountWait;
    return kill;
}

inline boost::asio::awaitable<void> kill_group_as_other_account_now(pid_t group) { (void)co_await run(kill_group_as_other_account(group)); }

// Holds the server's group id while it may run: a test that ends early still ends the server.
inline std::shared_ptr<pid_t> group_ended_at_last(pid_t group) {
    return std::shared_ptr<pid_t>(new pid_t(group), [](pid_t* left) {
        if (*left > 0) {
            boost::asio::io_context io;
            boost::asio::co_spawn(io, kill_group_as_other_account_now(*left), boost::asio::detached);
            io.run();
        }
        delete left;
    });
}

struct OtherAccountServer {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
    // The server's own id: it leads a process group of that id (0 once ended).
    std::shared_ptr<pid_t> group;
    std::string failure;  // why it did not start
};

inline boost::asio::awaitable<void> other_account_pause(std::chrono::seconds limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<OtherAccountServer> serve_http_as_other_account(std::string body, std::string address = "127.0.0.1") {
    static constexpr const char* kServer = R"(import http.server, os, socketserver, sys
# Leads a group of its own (under sudo it may already lead a session), so its end reaches all it starts.
try:
    os.setpgrp()
except PermissionError:
    pass
body = sys.argv[1].encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        print("seen", self.command, self.path, flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *args): pass
class Server(http.server.ThreadingHTTPServer):
    address_family = __import__("socket").AF_INET6 if ":" in sys.argv[2] else __import__("socket").AF_INET
server = Server((sys.argv[2], 0), Handler)
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
)";
    SpawnOptions options;
    options.executable = "/usr/bin/python3";
    options.arguments = {"-c", kServer, body, address};
    options.stderr_mode = Stdio::null;
    as_other_account(options);
    auto child = ChildProcess::spawn(co_await boost::asio::this_coro::executor, options);
    if (!child) co_return OtherAccountServer{nullptr, 0, nullptr, "cannot start: " + child.error()};
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = co_await ((*child)->read_line() || other_account_pause(kOtherAccountWait));
    std::optional<std::string> said;
    if (first.index() == 0) said = std::get<0>(std::move(first));
    const auto space = said ? said->find(' ') : std::string::npos;
    if (space == std::string::npos || space == 0 || said->find_first_not_of("0123456789 ") != std::string::npos) {
        (*child)->kill();
        co_return OtherAccountServer{nullptr, 0, nullptr, "it said: " + said.value_or("nothing")};
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(said->substr(0, space)));
    const auto pid = static_cast<pid_t>(std::stol(said->substr(space + 1)));
    co_return OtherAccountServer{std::move(*child), port, group_ended_at_last(pid), ""};
}

// Ends the server: its group is killed as the other account (the server
// itself, and whatever it started), then the started child (sudo, or the
// server itself as root). Answers what the server wrote after its first line.
// Every wait is bounded: a server that holds its output open past it leaves
// what it wrote until then and "(output still open)".
inline boost::asio::awaitable<std::string> stop_other_account_server(OtherAccountServer& server) {
    using namespace boost::asio::experimental::awaitable_operators;
    (void)co_await run(kill_group_as_other_account(*server.group));
    *server.group = 0;
    server.process->kill();
    auto said = co_await (server.process->read_all() || other_account_pause(kOtherAccountWait));
    std::string text = said.index() == 0 ? std::get<0>(std::move(said)) : server.process->take_stdout() + "(output still open)";
    (void)co_await (server.process->wait() || other_account_pause(kOtherAccountWait));
    co_return text;
}

}  // namespace vt::test
