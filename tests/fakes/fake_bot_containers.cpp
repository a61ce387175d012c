/*
 * Test double for bot container control. Each start and stop is appended to a call log, and queued
 * failure messages are used one per call, oldest first. Successful calls update a list of running
 * bot ids. A start can be parked by hold_starts: it polls every 5 ms until release_starts clears
 * the flag. One mutex guards all state and is not held while a start is parked, so other calls and
 * the accessors keep working.
 */
#include "fakes/fake_bot_containers.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt::test {

boost::asio::awaitable<Result<void>> FakeBotContainers::start(std::string bot_id, std::string workspace_path, bool network_enabled,
                                                              bool web_access_enabled) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({"start", bot_id, workspace_path, network_enabled, web_access_enabled});
        // held_ counts starts that arrive while holding. Parked starts never decrement it; only
        // release_starts resets it to zero.
        if (hold_) ++held_;
    }
    // The loop polls the flag on a timer instead of blocking, so the coroutine gives back its
    // executor between checks; the lock is dropped before each wait.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!hold_) break;
        }
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock(mutex_);
    // Failures are checked after the hold, so a failure queued while a start is parked still
    // applies to it. A failed start leaves running_ unchanged.
    if (!start_failures_.empty()) {
        std::string message = std::move(start_failures_.front());
        start_failures_.pop_front();
        co_return fail(std::move(message));
    }
    // Erasing before pushing keeps each bot id in the list at most once; a repeated start moves
    // the id to the end.
    running_.erase(std::remove(running_.begin(), running_.end(), bot_id), running_.end());
    running_.push_back(bot_id);
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> FakeBotContainers::stop(std::string bot_id) {
    std::lock_guard lock(mutex_);
    // A stop has no workspace or flags, so it records an empty path and false. A failed stop
    // leaves the bot in running_.
    calls_.push_back({"stop", bot_id, "", false, false});
    if (!stop_failures_.empty()) {
        std::string message = std::move(stop_failures_.front());
        stop_failures_.pop_front();
        co_return fail(std::move(message));
    }
    running_.erase(std::remove(running_.begin(), running_.end(), bot_id), running_.end());
    co_return Result<void>{};
}

void FakeBotContainers::fail_next_start(std::string message) {
    std::lock_guard lock(mutex_);
    start_failures_.push_back(std::move(message));
}

void FakeBotContainers::fail_next_stop(std::string message) {
    std::lock_guard lock(mutex_);
    stop_failures_.push_back(std::move(message));
}

void FakeBotContainers::hold_starts() {
    std::lock_guard lock(mutex_);
    hold_ = true;
}

void FakeBotContainers::release_starts() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    held_ = 0;
}

std::size_t FakeBotContainers::held_starts() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::vector<FakeBotContainers::Call> FakeBotContainers::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeBotContainers::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace vt::test
