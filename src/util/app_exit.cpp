#include "util/app_exit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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

void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // A report is marked present before its first line is written, and the
    // reporting thread ends the process once it is written (bounded: one minute).
    for (int waited = 0; __asan_report_present() && waited < 600; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
    std::_Exit(status);
}

}  // namespace vt
