#pragma once
// Container control for bot tests: records every start and stop and fails the
// ones it is told to, so the registry's transitions and rollbacks can be seen.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bot_commands/bot_containers.h"

namespace vt::test {

class FakeBotContainers : public bot_commands::BotContainers {
public:
    struct Call {
        std::string op;  // "start" or "stop"
        std::string bot_id;
        std::string workspace_path;
        bool network_enabled = false;
        bool web_access_enabled = false;
    };

    boost::asio::awaitable<Result<void>> start(std::string bot_id, std::string workspace_path, bool network_enabled,
                                               bool web_access_enabled) override;
    boost::asio::awaitable<Result<void>> stop(std::string bot_id) override;

    // The next start (or stop) fails with `message`; queued failures are used in order.
    void fail_next_start(std::string message);
    void fail_next_stop(std::string message);
    // While held, a start is recorded and then waits (as an image pull does)
    // until `release_starts`; `held_starts` counts the starts waiting.
    void hold_starts();
    void release_starts();
    std::size_t held_starts() const;

    std::vector<Call> calls() const;
    // Bots whose container is running now.
    std::vector<std::string> running() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> start_failures_;
    std::deque<std::string> stop_failures_;
    std::vector<Call> calls_;
    std::vector<std::string> running_;
    bool hold_ = false;
    std::size_t held_ = 0;
};

}  // namespace vt::test
