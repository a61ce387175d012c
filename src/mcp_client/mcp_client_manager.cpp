#include "mcp_client/mcp_client_manager.h"

#include <boost/asio/this_coro.hpp>

#include "util/log.h"
#include "util/utf8.h"
#include "util/log_safe.h"

namespace vt::mcp_client {

namespace asio = boost::asio;

namespace {

void forget_opening(std::unordered_multimap<std::string, std::shared_ptr<McpConnection>>& opening, const std::string& id,
                    const std::shared_ptr<McpConnection>& connection) {
    auto [first, last] = opening.equal_range(id);
    for (auto it = first; it != last; ++it) {
        if (it->second == connection) {
            opening.erase(it);
            return;
        }
    }
}

}  // namespace

asio::awaitable<Result<std::vector<McpToolDef>>> McpClientManager::connect(McpServerConfig config) {
    // The start and the handshake run outside the lock.
    auto executor = co_await asio::this_coro::executor;
    VT_CO_TRY(auto connection, McpConnection::start(executor, config));
    {
        auto guard = co_await mutex_.lock();
        opening_.emplace(config.id, connection);
    }
    auto opened = co_await connection->initialize(handshake_limit_);
    std::shared_ptr<McpConnection> replaced;
    {
        auto guard = co_await mutex_.lock();
        forget_opening(opening_, config.id, connection);
        if (!opened) co_return std::move(opened).take_error();
        auto& slot = connections_[config.id];
        replaced = std::exchange(slot, opened->connection);
    }
    // The connection it replaces loses its pipes; its process is not killed.
    if (replaced) McpConnection::release(std::move(replaced));
    co_return std::move(opened->tools);
}

asio::awaitable<Result<McpToolResult>> McpClientManager::call_tool(std::string server_id, std::string tool_name, Json arguments) {
    std::shared_ptr<McpConnection> connection;
    {
        auto guard = co_await mutex_.lock();
        auto it = connections_.find(server_id);
        if (it != connections_.end()) connection = it->second;
    }
    if (!connection) co_return fail("MCP server '" + server_id + "' not connected");

    Json params = Json::object();
    params["arguments"] = std::move(arguments);
    params["name"] = std::move(tool_name);
    VT_CO_TRY(auto reply, co_await connection->send_request("tools/call", std::move(params)));
    if (!reply.value) co_return McpToolResult{{McpContent{"text", "(no result)"}}, false};
    const Json& result = *reply.value;
    auto parsed = McpToolResult::from_json(result);
    std::string raw = result.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (auto duplicate = duplicate_in_records(reply.duplicates, kToolResultRecords)) {
        parsed = fail(*duplicate);
        // The value read keeps only the last of the keys given twice; the text shows both.
        if (!reply.text.empty()) raw = utf8::lossy(reply.text);
    }
    if (!parsed) co_return fail("Failed to parse tool result: " + parsed.error() + " \u2014 raw: " + raw);
    co_return std::move(parsed).value();
}

asio::awaitable<std::vector<std::pair<std::string, McpToolDef>>> McpClientManager::list_tools() {
    std::vector<std::pair<std::string, McpToolDef>> out;
    auto guard = co_await mutex_.lock();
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
    // A call still waiting on this server sees its output end and fails.
    co_await connection->kill_and_wait();
    log::get("vaxo_trel_lib::mcp_client")->info("[mcp] disconnected server '{}'", util::log_safe(server_id));
}

}  // namespace vt::mcp_client
