#pragma once
// One live link to an external MCP server: a child process speaking
// newline-delimited JSON-RPC 2.0 over its standard input and output.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "mcp_client/records.h"
#include "util/async_mutex.h"
#include "util/bounded_json.h"
#include "util/cancel_token.h"
#include "util/child_process.h"
#include "util/json.h"
#include "util/result.h"

namespace vt::mcp_client {

inline constexpr const char* kMcpProtocolVersion = "2024-11-05";
// How long a server that is let go may take to end by itself once its input
// is closed, before its process group is ended.
inline constexpr std::chrono::milliseconds kEndGrace = std::chrono::seconds(2);
// What is kept of a line the server writes while a request waits that sets no
// bounds of its own (the handshake, the tool listing): enough for tens of
// thousands of tools, far less than the 64 MiB a line may take.
inline constexpr JsonBounds kReplyBounds{
    .string_bytes = std::size_t{1} << 20, .values = 1'000'000, .depth = 64, .copy_bytes = std::size_t{16} << 20};

// The result of one request: none when the reply carried none (or a null
// one), with the keys it gave twice for the reader of its records.
struct RpcResult {
    std::optional<Json> value;
    std::vector<DuplicateKey> duplicates;
    std::string text;  // the value as the reply wrote it, when it gave a key twice
    bool cut = false;  // the reply was longer than its bounds and was read cut (JsonBounds)
};

// What ends the wait for a reply besides the reply: a time limit (none: no
// limit) and a token (none: nothing), each with the text the request fails with.
struct WaitBounds {
    std::optional<std::chrono::milliseconds> limit;
    std::string limit_text;
    std::shared_ptr<CancelToken> cancel;
    std::string cancel_text;
    // What is kept of the reply's line.
    JsonBounds reply = kReplyBounds;
};

class McpConnection : public std::enable_shared_from_this<McpConnection> {
public:
    struct Opened {
        std::shared_ptr<McpConnection> connection;
        std::vector<McpToolDef> tools;
    };

    // Starts the server's process, the leader of a process group of its own, and
    // the reader of its output.
    static Result<std::shared_ptr<McpConnection>> start(boost::asio::any_io_executor executor, McpServerConfig config);
    // Runs the initialize handshake and caches the server's tools. A handshake
    // that has not finished within `limit` fails and its server is killed; a
    // server that failed its handshake is let go (`release`).
    boost::asio::awaitable<Result<Opened>> initialize(std::chrono::milliseconds limit, std::chrono::milliseconds grace = kEndGrace);

    // Ends a handshake in progress from outside: the server is killed and the
    // handshake fails with `reason`. A finished handshake is not affected.
    void abort_opening(const std::string& reason);

    ~McpConnection();
    McpConnection(const McpConnection&) = delete;
    McpConnection& operator=(const McpConnection&) = delete;

    // Sends one request and waits for the reply with the same id. Requests on
    // one connection are carried out one at a time, in the order they arrive:
    // the next is written only after the previous reply, or once the previous
    // wait ended by its bounds (the server is then told the request is cancelled).
    // The bounds hold from the call on, also while it waits for its turn.
    boost::asio::awaitable<Result<RpcResult>> send_request(std::string method, std::optional<Json> params, WaitBounds bounds = {});

    const McpServerConfig& config() const { return config_; }
    const std::vector<McpToolDef>& tools() const { return tools_; }

    // Ends the server: requests still waiting fail at once, its input is closed,
    // and once it has ended or `grace` has passed its whole process group is
    // killed and it is reaped.
    boost::asio::awaitable<void> end(std::chrono::milliseconds grace);

    // Lets go of a server that is no longer used: `end` runs on its own.
    static void release(std::shared_ptr<McpConnection> connection, std::chrono::milliseconds grace = kEndGrace);

private:
    using Reply = std::shared_ptr<Result<RpcResult>>;
    using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;
    // Tells a request waiting for its turn that the turn is its own now.
    using TurnGiven = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // Gives the turn on when it goes.
    struct TurnHeld {
        explicit TurnHeld(McpConnection* held) : connection(held) {}
        McpConnection* connection;
        TurnHeld(const TurnHeld&) = delete;
        TurnHeld& operator=(const TurnHeld&) = delete;
        ~TurnHeld() { connection->pass_turn(); }
    };

    McpConnection(boost::asio::any_io_executor executor, std::unique_ptr<ChildProcess> child, McpServerConfig config);

    boost::asio::awaitable<Result<Opened>> handshake();
    // The reason of an abort, once one came; the first reason stays.
    std::optional<std::string> abort_reason();
    boost::asio::awaitable<Result<void>> write_line(Json message);
    // Waits for this connection's turn until `deadline` or the token; true once it is taken.
    // The turn then goes on with a TurnHeld.
    boost::asio::awaitable<bool> wait_for_turn(std::chrono::steady_clock::time_point deadline, std::shared_ptr<CancelToken> cancel);
    // Gives the turn to the request that has waited longest, or frees it.
    void pass_turn();

    // Reads the server's output until it ends: replies go to their waiting
    // requests, requests of the server are answered, the rest is dropped.
    static boost::asio::awaitable<void> read_loop(std::shared_ptr<McpConnection> connection);
    boost::asio::awaitable<void> handle_line(std::string_view line, bool cut);
    // The bounds of the next line: the waiting request's.
    JsonBounds line_bounds();
    boost::asio::awaitable<void> answer_server_request(Json id, std::string method);
    void deliver(std::uint64_t id, Result<RpcResult> reply);
    // Fails every waiting request with `now`; later requests fail with `later`.
    void close_with(const std::string& now, const std::string& later);
    static boost::asio::awaitable<void> close_input(std::shared_ptr<McpConnection> connection);
    static boost::asio::awaitable<void> end_released(std::shared_ptr<McpConnection> connection, std::chrono::milliseconds grace);

    boost::asio::any_io_executor executor_;
    std::unique_ptr<ChildProcess> child_;
    pid_t group_;
    // One request at a time: whether one has the turn, and those waiting for it in order.
    std::mutex turn_mutex_;
    bool turn_taken_ = false;                              // guarded by turn_mutex_
    std::deque<std::shared_ptr<TurnGiven>> turn_waiting_;  // guarded by turn_mutex_
    AsyncMutex write_lock_;                                // one line at a time on the server's input
    std::vector<McpToolDef> tools_;
    McpServerConfig config_;
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex pending_mutex_;
    std::map<std::uint64_t, std::shared_ptr<Waiter>> pending_;  // guarded by pending_mutex_
    std::optional<std::string> closed_;                         // guarded by pending_mutex_
    JsonBounds reply_bounds_ = kReplyBounds;                    // guarded by pending_mutex_
    std::mutex opening_mutex_;
    bool opening_ = true;                      // guarded by opening_mutex_
    std::optional<std::string> abort_reason_;  // guarded by opening_mutex_
};

// Ends the process group of every server still running, for the app's exit:
// each is asked to end (SIGTERM) and killed once `grace` has passed. Blocks.
void end_servers_at_exit(std::chrono::milliseconds grace = kEndGrace);

}  // namespace vt::mcp_client
