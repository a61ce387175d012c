#pragma once
// The life of a bot: creation with its workspace and container, stopping,
// deletion, binding and configuration update. The bot tool server calls the
// same operations as the page's commands.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bot_commands/bot_containers.h"
#include "bot_manager/bot_manager.h"
#include "util/result.h"

namespace vt {
class CommandRegistry;
}

namespace vt::bot_commands {

using bot_manager::BotInfo;
using bot_manager::BotManager;
using bot_manager::CreateBotParams;

// `containers` may be null (no container runtime in this app). A bot created
// `stopped` starts no container until it is started. `keep_id`: the saved id
// of a bot brought back, kept when free (BotManager::create_bot).
boost::asio::awaitable<Result<BotInfo>> create_managed_bot(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                                           CreateBotParams params, bool stopped = false,
                                                           std::optional<std::string> keep_id = std::nullopt);
// The bot is stopped at once (its prompt in work cancelled); its container is
// removed once a container step of the bot under way has ended. Nothing later
// readies it again but a start.
boost::asio::awaitable<Result<void>> stop_managed_bot(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                                      std::string bot_id);
// Every door's stop (the page's command, the bot tool server): `stop_managed_bot`,
// then the bot's saved row says "stopped", so a restart brings it back stopped.
// Fails when the row cannot be saved (the bot is stopped for this run all the same).
boost::asio::awaitable<Result<void>> stop_and_save_bot(std::reference_wrapper<App> app, std::string bot_id);
// A stopped or failed bot is readied again, its container started first.
boost::asio::awaitable<Result<BotInfo>> start_managed_bot(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                                          std::string bot_id);
boost::asio::awaitable<Result<void>> delete_managed_bot(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                                        std::string bot_id);
boost::asio::awaitable<Result<BotInfo>> update_managed_bot(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                                           std::string bot_id, CreateBotParams params);

// BotManager::check_workspace of the app's bot registry; nothing to check without one.
Result<void> check_bot_workspace(const App& app, const std::string& bot_id, const std::string& folder);

// The bot and sender-group commands.
void register_commands(CommandRegistry& registry);

}  // namespace vt::bot_commands
