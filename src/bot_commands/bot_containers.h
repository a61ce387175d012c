#pragma once
// What bot creation, update, stop and delete need of the container runtime:
// start a container bot's container and remove it again. The runtime registers
// its implementation with the app (`app.manage<BotContainers>(...)`).

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app.h"
#include "util/result.h"

namespace vt::bot_commands {

class BotContainers {
public:
    virtual ~BotContainers() = default;

    // Starts the bot's container from the default image with `workspace_path`
    // mounted and the allowed roots beside it (from the current mount
    // allow-list); reports its progress with "trel:bot-startup".
    virtual boost::asio::awaitable<Result<void>> start(std::string bot_id, std::string workspace_path, bool network_enabled,
                                                       bool web_access_enabled) = 0;

    // Forgets and force-removes the bot's container; a bot without one succeeds.
    virtual boost::asio::awaitable<Result<void>> stop(std::string bot_id) = 0;

    // Ends a start of the bot's container that is under way, so a stop or a
    // removal need not wait for a slow engine; nothing when none is.
    virtual void abandon_start(const std::string& bot_id) { (void)bot_id; }
};

inline constexpr const char* kNoContainerRuntimeError = "No container runtime found. Install Docker or Podman.";

// The registered container control, or nullptr while the app has none: then no
// container can be started and none exists to be removed.
inline std::shared_ptr<BotContainers> containers_of(const App& app) {
    return app.has_state<BotContainers>() ? app.state_ptr<BotContainers>() : nullptr;
}

}  // namespace vt::bot_commands
