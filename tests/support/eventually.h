#pragma once
// The one polling wait of the tests: for state that another thread or process
// changes and that announces itself by no event the test could wait on (what
// the app sends, a test waits for with EventLog::wait_until, fakes/event_log.h).

#include <chrono>
#include <functional>
#include <thread>

namespace vt::test {

// Checks `done` every 5 ms until it holds; false after `limit`, a guard against
// a hang that a passing run never comes near, even on a machine so loaded that
// each test gets a small share of a core. The caller checks the answer.
[[nodiscard]] inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vt::test
