#pragma once
// One live link to an external MCP server: a child process speaking
// newline-delimited JSON-RPC 2.0 over its standard input and output.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mcp_client/records.h"
#include "util/async_mutex.h"
#include "util/child_process.h"
#include "util/json.h"
#include "util/result.h"

namespace vt::mcp_client {

inline constexpr const char* kMcpProtocolVersion = "2024-11-05";

// The result of one request: none when the reply carried none (or a null
// one), with the keys it gave twice for the reader of its records.
struct RpcResult {
    std::optional<Json> value;
    std::vector<DuplicateKey> duplicates;
    std::string text;  // the value as the reply wrote it
};

class McpConnection : public std::enable_shared_from_this<McpConnection> {
public:
    struct Opened {
        std::shared_ptr<McpConnection> connection;
        std::vector<McpToolDef> tools;
    };

    // Starts the server's process.
    static Result<std::shared_ptr<McpConnection>> start(boost::asio::any_io_executor executor, McpServerConfig config);
    // Runs the initialize handshake and caches the server's tools. A handshake
    // that has not finished within `limit` fails and its server is killed; a
    // server that failed its handshake is let go.
    boost::asio::awaitable<Result<Opened>> initialize(std::chrono::milliseconds limit);

    // Ends a handshake in progress from outside: the server is killed and the
    // handshake fails with `reason`. A finished handshake is not affected.
    void abort_opening(const std::string& reason);

    ~McpConnection() = default;
    McpConnection(const McpConnection&) = delete;
    McpConnection& operator=(const McpConnection&) = delete;

    // Sends one request and waits for the reply with the same id. Requests on
    // one connection are carried out one at a time, in the order they arrive:
    // the next is written only after the previous reply.
    boost::asio::awaitable<Result<RpcResult>> send_request(std::string method, std::optional<Json> params);

    const McpServerConfig& config() const { return config_; }
    const std::vector<McpToolDef>& tools() const { return tools_; }

    // Kills the server and waits for it to end.
    boost::asio::awaitable<void> kill_and_wait();

    // Lets go of a server that is no longer used without killing it: closes
    // its input once no request is waiting and reaps it when it ends.
    static void release(std::shared_ptr<McpConnection> connection);

private:
    McpConnection(boost::asio::any_io_executor executor, std::unique_ptr<ChildProcess> child, McpServerConfig config);

    boost::asio::awaitable<Result<Opened>> handshake();
    // The reason of an abort, once one came; the first reason stays.
    std::optional<std::string> abort_reason();
    boost::asio::awaitable<Result<void>> write_line(Json message);
    boost::asio::awaitable<Result<RpcResult>> read_reply(std::uint64_t id);

    static boost::asio::awaitable<void> close_and_reap(std::shared_ptr<McpConnection> connection);

    boost::asio::any_io_executor executor_;
    std::unique_ptr<ChildProcess> child_;
    AsyncMutex io_lock_;
    std::vector<McpToolDef> tools_;
    McpServerConfig config_;
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex opening_mutex_;
    bool opening_ = true;                      // guarded by opening_mutex_
    std::optional<std::string> abort_reason_;  // guarded by opening_mutex_
};

}  // namespace vt::mcp_client
