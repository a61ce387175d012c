/*
 * Registers the host-side web tools; each command reads its arguments from the command context and
 * returns the tool's result as JSON.
 */
#include "commands/tools/web/web_commands.h"

#include "commands/tools/web/web_search.h"
#include "core/command_registry.h"

namespace vt::commands::tools {

namespace {

boost::asio::awaitable<Result<Json>> web_fetch_command(CommandContext ctx, WebAccess access) {
    VT_CO_TRY(auto url, ctx.args.text("url"));
    // A refused or failed fetch still returns JSON with success false; an error comes only from
    // reading the argument or from building the client.
    VT_CO_TRY(auto result, co_await tool_web_fetch(std::move(url), std::move(access)));
    co_return result.to_json();
}

boost::asio::awaitable<Result<Json>> web_search_command(CommandContext ctx, WebAccess access) {
    VT_CO_TRY(auto query, ctx.args.text("query"));
    VT_CO_TRY(auto num_results, ctx.args.optional_u32("numResults"));
    VT_CO_TRY(auto key, ctx.args.text("jinaApiKey"));
    VT_CO_TRY(auto result, co_await tool_web_search(std::move(query), num_results, std::move(key), std::move(access)));
    co_return result.to_json();
}

}  // namespace

void register_web_commands(CommandRegistry& registry, WebAccess access) {
    // Each lambda copies access, and each coroutine takes its own copy for its whole run.
    registry.add_async("tool_web_fetch", [access](CommandContext ctx) { return web_fetch_command(std::move(ctx), access); });
    registry.add_async("tool_web_search", [access](CommandContext ctx) { return web_search_command(std::move(ctx), access); });
}

}  // namespace vt::commands::tools
