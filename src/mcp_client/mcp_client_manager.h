#pragma once
// The process-wide set of live MCP server connections, keyed by server id.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp_client/mcp_connection.h"
#include "mcp_client/records.h"
#include "util/async_mutex.h"
#include "util/json.h"
#include "util/result.h"

namespace vt::mcp_client {

// How long a server may take to answer the initialize handshake (and its tool
// listing) before the connect gives up. Generous: a first start through a
// package runner may download the server.
inline constexpr std::chrono::milliseconds kHandshakeLimit = std::chrono::minutes(2);

class McpClientManager {
public:
    explicit McpClientManager(std::chrono::milliseconds handshake_limit = kHandshakeLimit) : handshake_limit_(handshake_limit) {}
    McpClientManager(const McpClientManager&) = delete;
    McpClientManager& operator=(const McpClientManager&) = delete;

    // Opens a connection and registers it under the config's id, replacing
    // (and letting go of, without killing) one already there. A disconnect of
    // the same id while the handshake runs ends it.
    boost::asio::awaitable<Result<std::vector<McpToolDef>>> connect(McpServerConfig config);

    // Calls one tool. Calls to one server run in order; a server that is slow
    // to answer holds up only its own calls, never other servers or disconnects.
    boost::asio::awaitable<Result<McpToolResult>> call_tool(std::string server_id, std::string tool_name, Json arguments);

    // The tools each connected server offered when it was connected.
    boost::asio::awaitable<std::vector<std::pair<std::string, McpToolDef>>> list_tools();
    boost::asio::awaitable<std::vector<McpServerConfig>> list_servers();

    // Kills the server's process and forgets it, and ends connects of that id
    // still in their handshake; an unknown id is no error.
    boost::asio::awaitable<void> disconnect(std::string server_id);

private:
    // Guards the map only; never held across a wait for a server.
    AsyncMutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<McpConnection>> connections_;
    // Connections still in their handshake, by server id.
    std::unordered_multimap<std::string, std::shared_ptr<McpConnection>> opening_;
    std::chrono::milliseconds handshake_limit_;
};

}  // namespace vt::mcp_client
