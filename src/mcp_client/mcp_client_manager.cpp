/*
 * Keeps the connected MCP servers by id and routes tool calls to them. connect starts a server
 * outside the lock and records it in opening_ during its handshake, so disconnect can abort it. It
 * then swaps the server into connections_ and ends any server it replaced. Calls look up their
 * connection under the coroutine mutex and send outside it. A separate thread mutex guards the
 * per-call cancel tokens, where stopped_early_ remembers stops that arrive before their call
 * registers, and tool results are cut to a byte budget before they are returned.
 */
#include "mcp_client/mcp_client_manager.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "util/log.h"
#include "util/utf8.h"
#include "util/log_safe.h"

namespace vt::mcp_client {

namespace asio = boost::asio;

namespace {

void forget_opening(std::unordered_multimap<std::string, std::shared_ptr<McpConnection>>& opening, const std::string& id,
                    const std::shared_ptr<McpConnection>& connection) {
    // Erases only this connection's entry, since several connects of one id may be opening at
    // once.
    auto [first, last] = opening.equal_range(id);
    for (auto it = first; it != last; ++it) {
        if (it->second == connection) {
            opening.erase(it);
            return;
        }
    }
}

// Calls stopped before they began that are still remembered.
constexpr std::size_t kStoppedEarlyKept = 64;

}  // namespace

// Spends a byte budget on each item's type and text plus a fixed per-item cost. Items that fit
// whole are kept. At the first item that does not fit, either it is dropped and the marker goes on
// the previous item, or its type and then its text are trimmed at UTF-8 boundaries and the later
// items are dropped.
void cut_result(McpToolResult& result, bool cut_before) {
    std::size_t room = kResultTextLimit;
    for (std::size_t i = 0; i < result.content.size(); ++i) {
        McpContent& item = result.content[i];
        const std::size_t size = kResultItemBytes + item.type.size() + item.text.size();
        if (size <= room) {
            room -= size;
            continue;
        }
        if (room <= kResultItemBytes && i > 0) {
            // No room for even an empty item: the marker goes after the last item kept whole.
            result.content.resize(i);
            result.content.back().text += kResultCutMarker;
            return;
        }
        // The item's fixed cost comes off first, floored at zero. The type is trimmed before the
        // text, so the text gets whatever room remains.
        room = room > kResultItemBytes ? room - kResultItemBytes : 0;
        item.type.resize(utf8::floor_char_boundary(item.type, room));
        room -= item.type.size();
        item.text.resize(utf8::floor_char_boundary(item.text, room));
        item.text += kResultCutMarker;
        result.content.resize(i + 1);
        return;
    }
    // Nothing was cut here; when the reply was already cut on arrival, the marker still goes on,
    // in a new empty text item if there is no content.
    if (!cut_before) return;
    if (result.content.empty()) result.content.push_back(McpContent{"text", ""});
    result.content.back().text += kResultCutMarker;
}

McpClientManager::StoppableCall McpClientManager::stoppable_call(const std::string& call_id) {
    auto token = std::make_shared<CancelToken>();
    {
        std::lock_guard lock(calls_mutex_);
        if (auto early = std::find(stopped_early_.begin(), stopped_early_.end(), call_id); early != stopped_early_.end()) {
            stopped_early_.erase(early);
            token->cancel();
        }
        calls_[call_id] = token;
    }
    // The null pointer with a deleter makes the registration's last release erase the map entry.
    // The token compare keeps a later call with the same id from losing its entry.
    auto registration = std::shared_ptr<void>(nullptr, [this, call_id, weak = std::weak_ptr<CancelToken>(token)](void*) {
        std::lock_guard lock(calls_mutex_);
        auto it = calls_.find(call_id);
        if (it != calls_.end() && it->second == weak.lock()) calls_.erase(it);
    });
    return StoppableCall{std::move(token), std::move(registration)};
}

void McpClientManager::cancel_call(const std::string& call_id) {
    std::shared_ptr<CancelToken> token;
    {
        std::lock_guard lock(calls_mutex_);
        auto it = calls_.find(call_id);
        if (it == calls_.end()) {
            // The stop overtook its call: the call starts stopped.
            stopped_early_.push_back(call_id);
            // Keeps at most 64 early stops, forgetting the oldest first.
            if (stopped_early_.size() > kStoppedEarlyKept) stopped_early_.pop_front();
            return;
        }
        token = it->second;
    }
    // The token is cancelled outside the lock.
    token->cancel();
}

asio::awaitable<Result<std::vector<McpToolDef>>> McpClientManager::connect(McpServerConfig config) {
    // The start and the handshake run outside the lock.
    auto executor = co_await asio::this_coro::executor;
    VT_CO_TRY(auto connection, McpConnection::start(executor, config));
    {
        auto guard = co_await mutex_.lock();
        opening_.emplace(config.id, connection);
    }
    // The handshake runs without the lock held, bounded by the configured handshake and end-grace
    // limits.
    auto opened = co_await connection->initialize(limits_.handshake, limits_.end_grace);
    std::shared_ptr<McpConnection> replaced;
    {
        auto guard = co_await mutex_.lock();
        forget_opening(opening_, config.id, connection);
        // A failed handshake returns after its opening entry is forgotten, and it leaves any
        // existing connection for the id in place.
        if (!opened) co_return std::move(opened).take_error();
        auto& slot = connections_[config.id];
        replaced = std::exchange(slot, opened->connection);
    }
    // The server it replaces is ended, so one id never has two processes.
    if (replaced) McpConnection::release(std::move(replaced), limits_.end_grace);
    co_return std::move(opened->tools);
}

asio::awaitable<Result<McpToolResult>> McpClientManager::call_tool(std::string server_id, std::string tool_name, Json arguments,
                                                                   std::shared_ptr<CancelToken> cancel) {
    std::shared_ptr<McpConnection> connection;
    {
        auto guard = co_await mutex_.lock();
        auto it = connections_.find(server_id);
        if (it != connections_.end()) connection = it->second;
    }
    // The connection is copied under the lock and used outside it, so a slow call does not block
    // connect or disconnect.
    if (!connection) co_return fail("MCP server '" + server_id + "' not connected");

    Json params = Json::object();
    params["arguments"] = std::move(arguments);
    params["name"] = tool_name;
    WaitBounds bounds;
    bounds.limit = limits_.call;
    bounds.limit_text = "MCP server '" + server_id + "' did not answer the call of '" + tool_name +
                        "' in time (limit: " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.call).count()) +
                        " seconds)";
    bounds.cancel = std::move(cancel);
    bounds.cancel_text = "Stopped: the call of '" + tool_name + "' was stopped before MCP server '" + server_id + "' answered";
    bounds.reply = kToolResultBounds;
    // A named local moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::string method = "tools/call";
    VT_CO_TRY(auto reply, co_await connection->send_request(std::move(method), std::move(params), std::move(bounds)));
    // A reply with no value counts as success, with a placeholder text item.
    if (!reply.value) co_return McpToolResult{{McpContent{"text", "(no result)"}}, false};
    const Json& result = *reply.value;
    auto parsed = McpToolResult::from_json(result);
    // Keys given twice in the result records turn even a successful parse into a failure.
    if (auto duplicate = duplicate_in_records(reply.duplicates, kToolResultRecords)) parsed = fail(*duplicate);
    if (!parsed) {
        std::string raw = result.dump(-1, ' ', false, Json::error_handler_t::replace);
        // The value read keeps only the last of the keys given twice; the text shows both.
        if (!reply.text.empty()) raw = utf8::lossy(reply.text);
        // The raw text in the error is held to the same byte limit, cut at a UTF-8 boundary.
        if (raw.size() > kResultTextLimit) raw = raw.substr(0, utf8::floor_char_boundary(raw, kResultTextLimit)) + kResultCutMarker;
        else if (reply.cut) raw += kResultCutMarker;
        co_return fail("Failed to parse tool result: " + parsed.error() + " \u2014 raw: " + raw);
    }
    // A huge answer reaches the page cut, as a command's output does.
    cut_result(*parsed, reply.cut);
    co_return std::move(parsed).value();
}

asio::awaitable<std::vector<std::pair<std::string, McpToolDef>>> McpClientManager::list_tools() {
    std::vector<std::pair<std::string, McpToolDef>> out;
    auto guard = co_await mutex_.lock();
    // Returns a copy taken under the lock, so later changes to connections_ do not affect it.
    for (const auto& [id, connection] : connections_) {
        for (const auto& tool : connection->tools()) out.emplace_back(id, tool);
    }
    co_return out;
}

asio::awaitable<std::vector<McpServerConfig>> McpClientManager::list_servers() {
    std::vector<McpServerConfig> out;
    auto guard = co_await mutex_.lock();
    for (const auto& [id, connection] : connections_) out.push_back(connection->config());
    co_return out;
}

asio::awaitable<void> McpClientManager::disconnect(std::string server_id) {
    std::shared_ptr<McpConnection> connection;
    {
        // Every connect of this id still opening is aborted, even when no finished connection
        // exists and the call returns early.
        auto guard = co_await mutex_.lock();
        // A connect of this id still in its handshake ends now.
        auto [first, last] = opening_.equal_range(server_id);
        for (auto it = first; it != last; ++it) {
            it->second->abort_opening("MCP server '" + server_id + "' was disconnected before it finished connecting");
        }
        auto it = connections_.find(server_id);
        if (it == connections_.end()) co_return;
        connection = std::move(it->second);
        connections_.erase(it);
    }
    // A call still waiting on this server fails at once.
    co_await connection->end(limits_.end_grace);
    // The id is passed through log_safe before it reaches the log line.
    log::get("vaxo_trel_lib::mcp_client")->info("[mcp] disconnected server '{}'", util::log_safe(server_id));
}

}  // namespace vt::mcp_client
