#pragma once
// Collects every event the app sends, in order, for tests to inspect.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"

namespace vt::test {

class EventLog {
public:
    explicit EventLog(App& app) {
        app.add_event_sink([this](const std::string& event, const Json& payload) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(event, payload);
        });
    }

    std::vector<std::pair<std::string, Json>> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Payloads of one event name, in order.
    std::vector<Json> of(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& [event, payload] : events_) {
            if (event == name) out.push_back(payload);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace vt::test
