#pragma once
// The agent's web fetch and web search for a bot that runs in a container:
// every request leaves through the bot container's network by way of the
// runtime's web helper, while the address check still runs here on the host.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/tool_result.h"
#include "commands/tools/web/web_fetch.h"
#include "util/result.h"

namespace vt {
class CommandRegistry;
}

namespace vt::container_runtime {
class ContainerRuntime;
}

namespace vt::commands::tools {

// The whole fetch; every failure is a result with success false.
boost::asio::awaitable<WebFetchResult> container_web_fetch(std::shared_ptr<container_runtime::ContainerRuntime> runtime, std::string bot_id,
                                                           std::string url, WebAccess access);

// The whole search. Rejects only with "Search response parse failed: {}".
boost::asio::awaitable<Result<ToolResult>> container_web_search(std::shared_ptr<container_runtime::ContainerRuntime> runtime,
                                                                std::string bot_id, std::string query,
                                                                std::optional<std::uint32_t> num_results, std::string api_key,
                                                                WebAccess access);

// Registers `container_web_fetch` and `container_web_search`; `access` gives
// the resolver of the address check and the search endpoint.
void register_container_web_commands(CommandRegistry& registry, WebAccess access = {});

}  // namespace vt::commands::tools
