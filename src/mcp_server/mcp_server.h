#pragma once
// The bot tool server: newline-delimited JSON-RPC 2.0 on 127.0.0.1, one task
// per connection, serving "initialize", "tools/list" and "tools/call". Only
// processes of the app's own user are served (the loopback port is open to
// every account of the machine), at most kMaxConnections at a time; any other
// connection is closed at once, written down in the log at most once a second.
// When the port is taken, the line saying so names the account holding it if
// that is another one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/app.h"
#include "mcp_server/json_rpc.h"
#include "util/accept_loop.h"
#include "util/cancel_token.h"
#include "util/result.h"

namespace vt::mcp_server {

inline constexpr std::uint16_t kDefaultPort = 6274;
// A request line longer than this closes its connection.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// Connections served at once; the next ones are closed at once, so idle clients
// cannot take the descriptors the app's own tools need.
inline constexpr std::size_t kMaxConnections = 64;
// A connection whose first line has not come whole within this is closed, and
// until then it gives its place up to a newer connection when all are taken
// (util::ConnectionSlot): a browser's idle preconnects never keep a client out.
// Once a client has begun, its connection stays open while idle.
inline constexpr std::chrono::milliseconds kFirstLineDeadline = util::kFirstRequestDeadline;

// The port from VT_MCP_SERVER_PORT when it holds one, else 6274.
std::uint16_t configured_port();

// Binds 127.0.0.1:`port` (0 picks a free port) and serves for the rest of the
// process; logs and returns when the port cannot be bound.
boost::asio::awaitable<void> start_mcp_server(std::reference_wrapper<App> app, std::uint16_t port);

// The two halves of `start_mcp_server`, so a caller can learn the bound port.
Result<boost::asio::ip::tcp::acceptor> bind_mcp_server(boost::asio::any_io_executor executor, std::uint16_t port);
boost::asio::awaitable<void> serve_mcp_server(std::reference_wrapper<App> app, boost::asio::ip::tcp::acceptor acceptor,
                                              std::chrono::milliseconds first_line_deadline = kFirstLineDeadline);

// The reply line to one request line, or nothing (notifications, blank lines).
// A line that is not JSON gets the error -32700, one that is no request -32600,
// both with id null.
boost::asio::awaitable<std::optional<std::string>> handle_line(std::reference_wrapper<App> app, std::string line);
// The same for a line already read; nothing stands for an unreadable one. Without
// an id the request is a notification and gets nothing; "ping" gets an empty result.
// Cancelling `cancel` stops a tool call's outbound work at once (handle_tool_call).
boost::asio::awaitable<std::optional<std::string>> handle_request(std::reference_wrapper<App> app, std::optional<JsonRpcRequest> request,
                                                                  std::shared_ptr<CancelToken> cancel = nullptr);

}  // namespace vt::mcp_server
