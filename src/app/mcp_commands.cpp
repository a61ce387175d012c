/*
 * Registers the page's commands for external MCP servers. Each command is an asynchronous handler
 * that reads its arguments from the call, takes the shared McpClientManager from the app state and
 * turns the manager's answer into JSON. mcp_call_tool and mcp_cancel_call work as a pair: a call
 * given a callId gets a token from the manager by that id, and mcp_cancel_call later names the
 * same id. Every handler relies on the McpClientManager that setup registers.
 */
#include "app/mcp_commands.h"

#include <optional>

#include "core/command_registry.h"
#include "mcp_client/mcp_client_manager.h"

namespace vt {

namespace asio = boost::asio;
using mcp_client::McpClientManager;
using mcp_client::McpServerConfig;

void register_mcp_commands(CommandRegistry& registry) {
    registry.add_async("mcp_connect", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        // The config must be a record that McpServerConfig::from_json accepts. A bad one ends the
        // command with that error before any connection is tried.
        VT_CO_TRY(auto config, ctx.args.strict_record<McpServerConfig>("config", McpServerConfig::from_json, kRecordItself));
        auto manager = ctx.app.state_ptr<McpClientManager>();
        // A connection answers with the server's tools, and each one goes back to the page as its
        // own JSON entry.
        VT_CO_TRY(auto tools, co_await manager->connect(std::move(config)));
        Json out = Json::array();
        for (const auto& tool : tools) out.push_back(tool.to_json());
        co_return out;
    });
    registry.add_async("mcp_call_tool", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto server_id, ctx.args.text("serverId"));
        VT_CO_TRY(auto tool_name, ctx.args.text("toolName"));
        VT_CO_TRY(auto arguments, ctx.args.any("arguments"));
        // The page names the call when it may stop it (mcp_cancel_call).
        VT_CO_TRY(auto call_id, ctx.args.optional_text("callId"));
        auto manager = ctx.app.state_ptr<McpClientManager>();
        McpClientManager::StoppableCall stoppable;
        // Without a callId, or when the manager gives no token, the call gets a fresh token of its
        // own, which nothing but the page's going can fire.
        if (call_id) stoppable = manager->stoppable_call(*call_id);
        auto cancel = stoppable.token ? stoppable.token : std::make_shared<CancelToken>();
        // The call also ends when its page goes, as the host tools do.
        std::optional<CancelToken::Hook> page_gone;
        // The hook is held in page_gone for the whole call, so closing the page while the tool
        // runs fires the same token that mcp_cancel_call would.
        if (ctx.cancel) page_gone.emplace(ctx.cancel->on_cancel([cancel] { cancel->cancel(); }));
        VT_CO_TRY(auto result,
                  co_await manager->call_tool(std::move(server_id), std::move(tool_name), std::move(arguments), std::move(cancel)));
        co_return result.to_json();
    });
    registry.add_async("mcp_cancel_call", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto call_id, ctx.args.text("callId"));
        // The answer is null whatever cancel_call makes of the id.
        ctx.app.state<McpClientManager>().cancel_call(call_id);
        co_return Json(nullptr);
    });
    registry.add_async("mcp_list_tools", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        auto manager = ctx.app.state_ptr<McpClientManager>();
        Json out = Json::array();
        // Each entry is a two-element array of the id the manager lists and the tool, so the page
        // can tell which server offers which tool.
        for (const auto& [id, tool] : co_await manager->list_tools()) out.push_back(Json::array({Json(id), tool.to_json()}));
        co_return out;
    });
    registry.add_async("mcp_list_servers", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        auto manager = ctx.app.state_ptr<McpClientManager>();
        Json out = Json::array();
        for (const auto& config : co_await manager->list_servers()) out.push_back(config.to_json());
        co_return out;
    });
    registry.add_async("mcp_disconnect", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        VT_CO_TRY(auto server_id, ctx.args.text("serverId"));
        auto manager = ctx.app.state_ptr<McpClientManager>();
        // The answer is null once disconnect has been awaited.
        co_await manager->disconnect(std::move(server_id));
        co_return Json(nullptr);
    });
}

}  // namespace vt
