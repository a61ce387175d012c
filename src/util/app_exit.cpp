#include "util/app_exit.h"

#include <mutex>
#include <vector>

#include "util/child_process.h"

namespace vt {

namespace {

std::mutex steps_mutex;
std::vector<std::function<void()>>& steps() {
    // Never destroyed: a way out may be taken while static objects go.
    static auto* all = new std::vector<std::function<void()>>();
    return *all;
}

std::mutex exit_mutex;
bool exited = false;  // guarded by exit_mutex

}  // namespace

void add_exit_step(std::function<void()> step) {
    std::lock_guard lock(steps_mutex);
    steps().push_back(std::move(step));
}

void before_exit() {
    std::lock_guard once(exit_mutex);
    if (exited) return;
    exited = true;
    end_all_children();
    std::vector<std::function<void()>> now;
    {
        std::lock_guard lock(steps_mutex);
        now = steps();
    }
    for (auto& step : now) step();
}

}  // namespace vt
