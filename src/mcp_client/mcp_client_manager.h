#pragma once
// The process-wide set of live MCP server connections, keyed by server id.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp_client/mcp_connection.h"
#include "mcp_client/records.h"
#include "util/async_mutex.h"
#include "util/bounded_json.h"
#include "util/cancel_token.h"
#include "util/json.h"
#include "util/result.h"

namespace vt::mcp_client {

// How long a server may take to answer the initialize handshake (and its tool
// listing) before the connect gives up. Generous: a first start through a
// package runner may download the server.
inline constexpr std::chrono::milliseconds kHandshakeLimit = std::chrono::minutes(2);
// How long one tool call may wait for its answer. Generous: some tools work for minutes.
inline constexpr std::chrono::milliseconds kCallLimit = std::chrono::minutes(10);
// What a tool call's answer keeps, as the shell tool does of a command's output:
// the bytes of its items' fields, each item counting kResultItemBytes besides.
inline constexpr std::size_t kResultTextLimit = 100000;
inline constexpr std::size_t kResultItemBytes = 24;  // {"type":"","text":""},
inline constexpr const char* kResultCutMarker = "\n\n[output truncated at 100KB]";
// What is kept of a tool call's reply line while it is read: a little more than
// reaches the page (a string kept can hold the limit's bytes even as escapes),
// so the cut below decides what the page sees, and no reply takes more memory.
inline constexpr JsonBounds kToolResultBounds{.string_bytes = 6 * kResultTextLimit + 6,
                                              .values = 4 * (kResultTextLimit / kResultItemBytes) + 64,
                                              .depth = 32,
                                              .copy_bytes = std::size_t{1} << 20};

struct McpLimits {
    std::chrono::milliseconds handshake = kHandshakeLimit;
    std::chrono::milliseconds call = kCallLimit;
    std::chrono::milliseconds end_grace = kEndGrace;
};

// Cuts `result` to `kResultTextLimit` bytes in all (its items' types and texts,
// and kResultItemBytes for each item), on a character boundary, with the marker
// once after the cut; the items past the cut are dropped. `cut_before`: the reply
// was cut while it was read, so the marker is said even when nothing is cut here.
void cut_result(McpToolResult& result, bool cut_before = false);

class McpClientManager {
public:
    explicit McpClientManager(McpLimits limits = {}) : limits_(limits) {}
    explicit McpClientManager(std::chrono::milliseconds handshake_limit) : limits_{handshake_limit} {}
    McpClientManager(const McpClientManager&) = delete;
    McpClientManager& operator=(const McpClientManager&) = delete;

    // Opens a connection and registers it under the config's id, replacing
    // (and letting go of, without killing) one already there. A disconnect of
    // the same id while the handshake runs ends it.
    boost::asio::awaitable<Result<std::vector<McpToolDef>>> connect(McpServerConfig config);

    // Calls one tool. Calls to one server run in order; a server that is slow
    // to answer holds up only its own calls, never other servers or disconnects.
    // The wait ends at the call limit, or once `cancel` is cancelled (its page
    // went, or the user stopped the call); the server's next call is then sent.
    boost::asio::awaitable<Result<McpToolResult>> call_tool(std::string server_id, std::string tool_name, Json arguments,
                                                            std::shared_ptr<CancelToken> cancel = nullptr);

    // The token of a call that the page may stop by `call_id` (cancel_call);
    // forgotten when the returned handle goes.
    struct StoppableCall {
        std::shared_ptr<CancelToken> token;
        std::shared_ptr<void> registration;
    };
    StoppableCall stoppable_call(const std::string& call_id);
    // Stops the call of `call_id`, also one that has not begun yet.
    void cancel_call(const std::string& call_id);

    // The tools each connected server offered when it was connected.
    boost::asio::awaitable<std::vector<std::pair<std::string, McpToolDef>>> list_tools();
    boost::asio::awaitable<std::vector<McpServerConfig>> list_servers();

    // Ends the server (its input closed, its process group ended after a short
    // grace) and forgets it, and ends connects of that id still in their
    // handshake; an unknown id is no error.
    boost::asio::awaitable<void> disconnect(std::string server_id);

private:
    // Guards the map only; never held across a wait for a server.
    AsyncMutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<McpConnection>> connections_;
    // Connections still in their handshake, by server id.
    std::unordered_multimap<std::string, std::shared_ptr<McpConnection>> opening_;
    McpLimits limits_;
    std::mutex calls_mutex_;
    std::unordered_map<std::string, std::shared_ptr<CancelToken>> calls_;  // guarded by calls_mutex_
    std::deque<std::string> stopped_early_;                                // guarded by calls_mutex_
};

}  // namespace vt::mcp_client
