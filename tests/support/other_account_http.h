#pragma once
// A loopback HTTP server run by the other account (support/other_account.h):
// it answers every request with 200 and `body`, as JSON, and says on its
// standard output first the port it listens on, then "seen METHOD TARGET" for
// each request that reaches it.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/other_account.h"
#include "util/child_process.h"

namespace vt::test {

struct OtherAccountServer {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
    std::string failure;  // why it did not start
};

inline boost::asio::awaitable<OtherAccountServer> serve_http_as_other_account(std::string body, std::string address = "127.0.0.1") {
    static constexpr const char* kServer = R"(import http.server, socketserver, sys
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
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    SpawnOptions options;
    options.executable = "/usr/bin/python3";
    options.arguments = {"-c", kServer, body, address};
    options.stderr_mode = Stdio::null;
    as_other_account(options);
    auto child = ChildProcess::spawn(co_await boost::asio::this_coro::executor, options);
    if (!child) co_return OtherAccountServer{nullptr, 0, "cannot start: " + child.error()};
    auto said = co_await (*child)->read_line();
    if (!said || said->empty() || said->find_first_not_of("0123456789") != std::string::npos) {
        co_return OtherAccountServer{nullptr, 0, "it said: " + said.value_or("nothing")};
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(*said));
    co_return OtherAccountServer{std::move(*child), port, ""};
}

}  // namespace vt::test
