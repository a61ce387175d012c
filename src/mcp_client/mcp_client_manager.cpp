#include "mcp_client/mcp_client_manager.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "util/log.h"

namespace vt::mcp_client {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<McpToolDef>>> McpClientManager::connect(McpServerConfig config) {
    // The start and the handshake run outside the lock.
    VT_CO_TRY(auto opened, co_await McpConnection::open(config));
    std::shared_ptr<McpConnection> replaced;
    {
        auto guard = co_await mutex_.lock();
        auto& slot = connections_[config.id];
        replaced = std::exchange(slot, opened.connection);
    }
    // The connection it replaces loses its pipes; its process is not killed.
    if (replaced) McpConnection::release(std::move(replaced));
    co_return std::move(opened.tools);
}

asio::awaitable<Result<McpToolResult>> McpClientManager::call_tool(std::string server_id, std::string tool_name,
                                                                  Json arguments) {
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
    VT_CO_TRY(auto result, co_await connection->send_request("tools/call", std::move(params)));
    if (!result) co_return McpToolResult{{McpContent{"text", "(no result)"}}, false};
    auto parsed = McpToolResult::from_json(*result);
    if (!parsed) {
        co_return fail("Failed to parse tool result: " + parsed.error() + " \u2014 raw: " +
                       result->dump(-1, ' ', false, Json::error_handler_t::replace));
    }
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
        auto it = connections_.find(server_id);
        if (it == connections_.end()) co_return;
        connection = std::move(it->second);
        connections_.erase(it);
    }
    // A call still waiting on this server sees its output end and fails.
    co_await connection->kill_and_wait();
    log::get("vaxo_trel_lib::mcp_client")->info("[mcp] disconnected server '{}'", server_id);
}

}  // namespace vt::mcp_client
