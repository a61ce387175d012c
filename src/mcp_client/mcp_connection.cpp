#include "mcp_client/mcp_connection.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/app.h"
#include "util/allocator.h"
#include "util/detached_task.h"
#include "util/log.h"
#include "util/log_safe.h"
#include "util/utf8.h"

namespace vt::mcp_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

auto logger() { return log::get("vaxo_trel_lib::mcp_client"); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The process groups of the servers still running, for the app's exit.
std::mutex groups_mutex;
std::set<pid_t>& live_groups() {
    static std::set<pid_t> groups;
    return groups;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

// A time far enough ahead to stand for no limit, and within the clock's range.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);

// How much of the server's output is read at once.
constexpr std::size_t kReadPiece = 64 * 1024;
// A line of util::kLargeAnswerBytes or more counts as large: once it is done
// with, the allocator is asked to give its free memory back to the system, which
// it would otherwise keep in its arenas for good.
using util::give_back_memory;

// A listing of this many tools counts as a large answer too.
constexpr std::size_t kManyTools = 1000;

}  // namespace

McpConnection::McpConnection(asio::any_io_executor executor, std::unique_ptr<ChildProcess> child, McpServerConfig config)
    : executor_(std::move(executor)), child_(std::move(child)), group_(child_->pid()), config_(std::move(config)) {}

McpConnection::~McpConnection() {
    {
        // The child's own end kills the group and reaps the leader, so the group id is free for reuse.
        std::lock_guard lock(groups_mutex);
        live_groups().erase(group_);
    }
    if (tools_.size() >= kManyTools) {
        tools_.clear();
        tools_.shrink_to_fit();
        give_back_memory();
    }
}

void McpConnection::release(std::shared_ptr<McpConnection> connection, std::chrono::milliseconds grace) {
    auto executor = connection->executor_;
    asio::co_spawn(executor, end_released(std::move(connection), grace), detached_logged("MCP connection end"));
}

asio::awaitable<void> McpConnection::end_released(std::shared_ptr<McpConnection> connection, std::chrono::milliseconds grace) {
    co_await connection->end(grace);
}

Result<std::shared_ptr<McpConnection>> McpConnection::start(asio::any_io_executor executor, McpServerConfig config) {
    SpawnOptions options;
    options.executable = config.command;
    options.arguments = config.args;
    if (config.cwd) options.working_directory = *config.cwd;
    for (const auto& [name, value] : config.env) options.environment.emplace_back(name, value);
    options.stdin_mode = Stdio::piped;
    options.stdout_mode = Stdio::piped;
    // Whatever the server writes to its error stream is discarded.
    options.stderr_mode = Stdio::null;
    // A group of its own, so that its end reaches whatever it started (a package runner's child, say).
    options.own_process_group = true;
    auto child = ChildProcess::spawn(executor, options);
    if (!child) return fail("Failed to spawn MCP server '" + config.command + "': " + child.error());
    {
        std::lock_guard lock(groups_mutex);
        live_groups().insert((*child)->pid());
    }
    auto connection = std::shared_ptr<McpConnection>(new McpConnection(executor, std::move(child).value(), std::move(config)));
    asio::co_spawn(executor, read_loop(connection), detached_logged("MCP server output"));
    return connection;
}

void McpConnection::abort_opening(const std::string& reason) {
    {
        std::lock_guard lock(opening_mutex_);
        if (!opening_ || abort_reason_) return;
        abort_reason_ = reason;
    }
    // The pending read then sees the end of the server's output.
    child_->kill();
}

std::optional<std::string> McpConnection::abort_reason() {
    std::lock_guard lock(opening_mutex_);
    opening_ = false;
    return abort_reason_;
}

asio::awaitable<Result<McpConnection::Opened>> McpConnection::initialize(std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
    auto connection = shared_from_this();
    // A server that never answers would otherwise keep the caller forever.
    auto timer = std::make_shared<asio::steady_timer>(executor_, limit);
    std::weak_ptr<McpConnection> watched = connection;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    timer->async_wait([watched, seconds](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = watched.lock()) {
            c->abort_opening("MCP server '" + c->config().id +
                             "' did not finish its initialize handshake in time (limit: " + std::to_string(seconds) + " seconds)");
        }
    });
    auto opened = co_await handshake();
    timer->cancel();
    if (auto reason = abort_reason()) opened = fail(*reason);
    if (!opened) release(connection, grace);
    co_return opened;
}

asio::awaitable<Result<McpConnection::Opened>> McpConnection::handshake() {
    auto connection = shared_from_this();
    const McpServerConfig& config = config_;

    Json client_info = Json::object();
    client_info["name"] = kAppIdentifier;
    client_info["version"] = kAppVersion;
    Json params = Json::object();
    params["capabilities"] = Json::object();
    params["clientInfo"] = std::move(client_info);
    params["protocolVersion"] = kMcpProtocolVersion;
    // Named locals moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::string initialize_method = "initialize";
    WaitBounds initialize_bounds;
    VT_CO_TRY(auto initialized,
              co_await connection->send_request(std::move(initialize_method), std::move(params), std::move(initialize_bounds)));
    logger()->info("[mcp] initialized server '{}': {}", util::log_safe(config.name),
                   util::log_safe(initialized.value ? compact(*initialized.value) : "(no result)"));

    Json notification = Json::object();
    notification["jsonrpc"] = "2.0";
    notification["method"] = "notifications/initialized";
    if (auto sent = co_await connection->write_line(std::move(notification)); !sent) {
        co_return fail("Failed to send notification: " + sent.error());
    }

    std::string list_method = "tools/list";
    std::optional<Json> no_params;
    WaitBounds list_bounds;
    VT_CO_TRY(auto listing, co_await connection->send_request(std::move(list_method), std::move(no_params), std::move(list_bounds)));
    std::vector<McpToolDef> tools;
    const auto& result = listing.value;
    if (result && result->is_object()) {
        auto it = result->find("tools");
        // One unreadable tool definition, a key given twice included, empties
        // the list; the connection still works.
        if (it != result->end() && it->is_array() && !duplicate_in_records(listing.duplicates, kToolListRecords)) {
            if (auto read = tool_defs_from_json(*it)) tools = std::move(read).value();
        }
    }
    if (listing.cut) {
        // A listing past its bounds was read cut, and a cut definition could mislead: none is kept.
        logger()->warn("[mcp] server '{}' listed more tools than are kept; its tools are left out", util::log_safe(config.name));
        tools.clear();
    }
    connection->tools_ = tools;
    if (tools.size() >= kManyTools) {
        // The listing as read is let go here, and what it took is given back.
        listing = RpcResult{};
        give_back_memory();
    }
    co_return Opened{std::move(connection), std::move(tools)};
}

asio::awaitable<Result<void>> McpConnection::write_line(Json message) {
    auto guard = co_await write_lock_.lock();
    // A named local moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::string text = compact(message);
    co_return co_await child_->write_line(std::move(text));
}

asio::awaitable<bool> McpConnection::wait_for_turn(std::chrono::steady_clock::time_point deadline, std::shared_ptr<CancelToken> cancel) {
    auto mine = std::make_shared<TurnGiven>(executor_, 1);
    {
        std::lock_guard lock(turn_mutex_);
        if (!turn_taken_) {
            turn_taken_ = true;
            co_return true;
        }
        turn_waiting_.push_back(mine);
    }
    // Named locals moved in: GCC 12 (docs/ARCHITECTURE.md).
    auto given = mine->async_receive(asio::use_awaitable);
    auto limit = sleep_until(deadline);
    auto stop = until_cancelled(std::move(cancel));
    (void)co_await (std::move(given) || std::move(limit) || std::move(stop));
    {
        std::lock_guard lock(turn_mutex_);
        if (auto it = std::find(turn_waiting_.begin(), turn_waiting_.end(), mine); it != turn_waiting_.end()) {
            turn_waiting_.erase(it);
            co_return false;
        }
    }
    // No longer waiting: the turn was given to it, also when the limit or the stop came at the same time.
    co_return true;
}

void McpConnection::pass_turn() {
    std::shared_ptr<TurnGiven> next;
    {
        std::lock_guard lock(turn_mutex_);
        if (turn_waiting_.empty()) {
            turn_taken_ = false;
            return;
        }
        next = std::move(turn_waiting_.front());
        turn_waiting_.pop_front();
    }
    next->try_send(boost::system::error_code{});
}

asio::awaitable<Result<RpcResult>> McpConnection::send_request(std::string method, std::optional<Json> params, WaitBounds bounds) {
    auto self = shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + bounds.limit.value_or(kNoLimit);
    auto cancel = bounds.cancel ? bounds.cancel : std::make_shared<CancelToken>();
    // Held from the write to the end of the wait, so one server sees one request at a time.
    const bool turn_taken = co_await wait_for_turn(deadline, cancel);
    std::optional<TurnHeld> call;
    if (turn_taken) call.emplace(this);
    if (cancel->cancelled()) co_return fail(bounds.cancel_text);
    if (!turn_taken || std::chrono::steady_clock::now() >= deadline) co_return fail(bounds.limit_text);
    JsonRpcRequest request{next_id_.fetch_add(1), std::move(method), std::move(params)};
    auto waiter = std::make_shared<Waiter>(executor_, 1);
    {
        std::lock_guard lock(pending_mutex_);
        if (closed_) co_return fail(*closed_);
        pending_.emplace(request.id, waiter);
        // Kept until the next request's, so a late reply to this one is read within them too.
        reply_bounds_ = bounds.reply;
    }
    auto forget = [&] {
        std::lock_guard lock(pending_mutex_);
        pending_.erase(request.id);
    };
    Json line = request.to_json();
    if (auto written = co_await write_line(std::move(line)); !written) {
        forget();
        co_return fail("Failed to write to MCP server: " + written.error());
    }

    // Named locals moved in: GCC 12 (docs/ARCHITECTURE.md).
    auto reply = waiter->async_receive(asio::use_awaitable);
    auto limit = sleep_until(deadline);
    auto stop = until_cancelled(std::move(cancel));
    auto outcome = co_await (std::move(reply) || std::move(limit) || std::move(stop));
    if (outcome.index() == 0) co_return std::move(*std::get<0>(outcome));
    forget();
    const std::string& reason = outcome.index() == 1 ? bounds.limit_text : bounds.cancel_text;
    // The server may stop the work; its late reply, if any, is dropped.
    Json notice = Json::object();
    notice["jsonrpc"] = "2.0";
    notice["method"] = "notifications/cancelled";
    notice["params"] = Json{{"requestId", request.id}, {"reason", reason}};
    (void)co_await write_line(std::move(notice));
    co_return fail(reason);
}

void McpConnection::deliver(std::uint64_t id, Result<RpcResult> reply) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(pending_mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        waiter = std::move(it->second);
        pending_.erase(it);
    }
    waiter->try_send(boost::system::error_code{}, std::make_shared<Result<RpcResult>>(std::move(reply)));
}

void McpConnection::close_with(const std::string& now, const std::string& later) {
    std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting;
    {
        std::lock_guard lock(pending_mutex_);
        if (!closed_) closed_ = later;
        waiting.swap(pending_);
    }
    for (auto& [id, waiter] : waiting) waiter->try_send(boost::system::error_code{}, std::make_shared<Result<RpcResult>>(fail(now)));
}

JsonBounds McpConnection::line_bounds() {
    std::lock_guard lock(pending_mutex_);
    return reply_bounds_;
}

asio::awaitable<void> McpConnection::read_loop(std::shared_ptr<McpConnection> connection) {
    const std::string closed = "MCP server closed connection";
    // Read past the last line feed seen, from `at` on.
    std::string piece;
    std::size_t at = 0;
    // Declared outside the loops, which await: GCC 12 (docs/ARCHITECTURE.md).
    std::optional<BoundedJsonText> line;
    std::string text;
    for (;;) {
        // Each line is read piece by piece into a bounded copy: however long it
        // is, only what its bounds keep is held.
        line.reset();
        bool ended = false;
        for (;;) {
            if (at == piece.size()) {
                auto read = co_await connection->child_->read_some(kReadPiece);
                if (!read) {
                    // Its output is closed now: nothing more can be read from this server, so it is ended.
                    connection->child_->kill();
                    connection->close_with("Failed to read from MCP server: " + read.error(), closed);
                    co_return;
                }
                piece = std::move(read).value();
                at = 0;
                if (piece.empty()) {
                    ended = true;
                    break;
                }
            }
            if (!line) line.emplace(connection->line_bounds());
            const std::size_t feed = piece.find('\n', at);
            const std::size_t end = feed == std::string::npos ? piece.size() : feed;
            if (line->fed_bytes() + (end - at) > kMaxLineBytes) {
                connection->child_->kill();
                connection->close_with("Failed to read from MCP server: line longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB",
                                       closed);
                co_return;
            }
            line->feed(std::string_view(piece).substr(at, end - at));
            at = feed == std::string::npos ? piece.size() : feed + 1;
            if (feed != std::string::npos) break;
        }
        // A last line without a line feed is still read.
        if (line) {
            line->finish();
            const bool large = line->fed_bytes() >= util::kLargeAnswerBytes;
            if (!line->valid_utf8()) {
                // Which request it answers cannot be told: the one waiting fails, the server goes on.
                std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting;
                {
                    std::lock_guard lock(connection->pending_mutex_);
                    waiting.swap(connection->pending_);
                }
                for (auto& [id, waiter] : waiting) {
                    waiter->try_send(boost::system::error_code{},
                                     std::make_shared<Result<RpcResult>>(fail("Failed to read from MCP server: line is not valid UTF-8")));
                }
            } else if (line->well_formed()) {
                const bool cut = line->cut();
                text = line->take();
                line.reset();
                co_await connection->handle_line(text, cut);
                text = std::string();
            }
            line.reset();
            if (large) give_back_memory();
        }
        if (ended) {
            connection->close_with(closed, closed);
            co_return;
        }
    }
}

asio::awaitable<void> McpConnection::handle_line(std::string_view text, bool cut) {
    auto parsed = parse_json_noting_duplicates(text);
    // Log lines and other text a server prints are dropped.
    if (!parsed) co_return;
    const Json& value = parsed->value;
    if (value.is_object()) {
        auto method = value.find("method");
        auto id = value.find("id");
        if (method != value.end() && method->is_string()) {
            // A request of the server gets an answer, so the server never waits on
            // this client; notifications (no id) get none.
            if (id != value.end() && !id->is_null()) {
                // A named local moved in: GCC 12 (docs/ARCHITECTURE.md).
                std::string name = method->get<std::string>();
                Json asked = *id;
                co_await answer_server_request(std::move(asked), std::move(name));
            }
            co_return;
        }
    }
    auto response = JsonRpcResponse::from_parsed(std::move(*parsed), text);
    // Replies without an id of ours (or unreadable ones) are dropped.
    if (!response || !response->id) co_return;
    if (response->error) {
        deliver(*response->id, fail("MCP error: " + response->error->message));
        co_return;
    }
    deliver(*response->id,
            RpcResult{std::move(response->result), std::move(response->result_duplicates), std::move(response->result_text), cut});
}

asio::awaitable<void> McpConnection::answer_server_request(Json id, std::string method) {
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    if (method == "ping") {
        answer["result"] = Json::object();
    } else {
        // This client offers no sampling, roots or elicitation.
        answer["error"] = Json{{"code", -32601}, {"message", "Method not found: " + method}};
        logger()->debug("[mcp] server '{}' asked for '{}', which this client does not offer", util::log_safe(config_.id),
                        util::log_safe(method));
    }
    (void)co_await write_line(std::move(answer));
}

asio::awaitable<void> McpConnection::close_input(std::shared_ptr<McpConnection> connection) {
    // After a line being written, never in its middle.
    auto guard = co_await connection->write_lock_.lock();
    connection->child_->close_stdin();
}

asio::awaitable<void> McpConnection::end(std::chrono::milliseconds grace) {
    auto self = shared_from_this();
    close_with("MCP server closed connection", "MCP server closed connection");
    // A write stuck on a server that reads nothing ends with the kill below.
    asio::co_spawn(executor_, close_input(self), detached_logged("MCP server input close"));
    (void)co_await (child_->wait() || sleep_for(grace));
    // The whole group, also what the server left running.
    child_->kill();
    co_await child_->wait();
    std::lock_guard lock(groups_mutex);
    live_groups().erase(group_);
}

void end_servers_at_exit(std::chrono::milliseconds grace) {
    std::set<pid_t> groups;
    {
        std::lock_guard lock(groups_mutex);
        groups = live_groups();
    }
    if (groups.empty()) return;
    for (pid_t group : groups) ::kill(-group, SIGTERM);
    auto gone = [](pid_t group) {
        // A leader that ended and was not reaped yet still counts as a member.
        int status = 0;
        (void)::waitpid(group, &status, WNOHANG);
        return ::kill(-group, 0) != 0 && errno == ESRCH;
    };
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        std::erase_if(groups, gone);
        if (groups.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t group : groups) ::kill(-group, SIGKILL);
}

}  // namespace vt::mcp_client
