/*
 * Declares the coroutine handlers that handle_tool_call picks by tool name. Each takes the App
 * through a reference wrapper and the call's JSON arguments by value, and yields a tool-result
 * Json. The connect and setup handlers also receive the platform descriptor that matched the tool
 * name, plus the call's cancel token.
 */
#pragma once
// The handlers behind `handle_tool_call`, one per tool.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/types/platforms.h"
#include "core/app.h"
#include "util/cancel_token.h"
#include "util/json.h"

namespace vt::mcp_server {

// The list handler ignores its arguments.
boost::asio::awaitable<Json> list_bots_tool(std::reference_wrapper<App> app, Json arguments);
boost::asio::awaitable<Json> create_bot_tool(std::reference_wrapper<App> app, Json arguments);
boost::asio::awaitable<Json> stop_bot_tool(std::reference_wrapper<App> app, Json arguments);
boost::asio::awaitable<Json> enqueue_prompt_tool(std::reference_wrapper<App> app, Json arguments);

// `cancel` (may be null) ends the channel's check at once; a connect it cuts short leaves nothing connected.
boost::asio::awaitable<Json> connect_channel_tool(std::reference_wrapper<App> app, Json arguments, channels::PlatformDescriptor platform,
                                                  std::shared_ptr<CancelToken> cancel);
boost::asio::awaitable<Json> disconnect_channel_tool(std::reference_wrapper<App> app, Json arguments);
boost::asio::awaitable<Json> get_channel_status_tool(std::reference_wrapper<App> app, Json arguments);

// `duplicates` are keys given twice in the raw arguments. The handler refuses a top-level
// duplicate named "groups" and any duplicate located under "groups".
boost::asio::awaitable<Json> set_sender_groups_tool(std::reference_wrapper<App> app, Json arguments, std::vector<DuplicateKey> duplicates);
boost::asio::awaitable<Json> get_sender_groups_tool(std::reference_wrapper<App> app, Json arguments);

// Chosen by matching the name against setup_tool_name for each platform, after the connect names.
boost::asio::awaitable<Json> setup_channel_tool(std::reference_wrapper<App> app, Json arguments, channels::PlatformDescriptor platform,
                                                std::shared_ptr<CancelToken> cancel);

}  // namespace vt::mcp_server
