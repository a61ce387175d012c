#pragma once
// Collects every event the app sends, in order, for tests to inspect, and lets
// a test sleep until the events it waits for have come.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/app.h"
#include "support/app_event_contract.h"

namespace vt::test {

class EventLog {
public:
    using Events = std::vector<std::pair<std::string, Json>>;

    explicit EventLog(App& app) {
        app.add_event_sink([this](const std::string& event, const Json& payload) {
            // Every event a test sees sent keeps to the table the page reads too.
            if (auto breach = app_event_contract_breach(event, payload)) ADD_FAILURE() << *breach;
            // Told under the lock: once it is released, the sink touches the log no more.
            std::lock_guard lock(mutex_);
            events_.emplace_back(event, payload);
            arrived_.notify_all();
        });
    }

    Events all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Payloads of one event name, in order.
    std::vector<Json> of(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return of_locked(name);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Sleeps until `holds` is true of the events sent so far, asking again at
    // each new one; false after `limit`, a guard against a hang that a passing
    // run never comes near, even on a heavily loaded machine. `holds` runs
    // under the log's lock: it looks at the events only and calls nothing of
    // the app (whose threads may be sending the next event).
    [[nodiscard]] bool wait_until(const std::function<bool(const Events&)>& holds,
                                  std::chrono::seconds limit = std::chrono::seconds(120)) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return holds(events_); });
    }
    // Sleeps until `name` has been sent `count` times, and answers whether it
    // was sent exactly that often then (false after `limit` too).
    [[nodiscard]] bool wait_for(const std::string& name, std::size_t count, std::chrono::seconds limit = std::chrono::seconds(120)) const {
        std::unique_lock lock(mutex_);
        const bool reached = arrived_.wait_for(lock, limit, [&] { return count_locked(name) >= count; });
        return reached && count_locked(name) == count;
    }
    // Sleeps until `name` has been sent at least `count` times (false after `limit`).
    [[nodiscard]] bool wait_for_at_least(const std::string& name, std::size_t count,
                                         std::chrono::seconds limit = std::chrono::seconds(120)) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return count_locked(name) >= count; });
    }

private:
    std::vector<Json> of_locked(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& [event, payload] : events_) {
            if (event == name) out.push_back(payload);
        }
        return out;
    }
    std::size_t count_locked(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& entry : events_) n += entry.first == name ? 1 : 0;
        return n;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Events events_;
};

}  // namespace vt::test
