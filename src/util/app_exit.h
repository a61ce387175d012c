#pragma once
// The app's clean ways out (window closed, SIGINT, SIGTERM, the end of headless
// mode, the page's exit or restart) all pass through before_exit.

#include <functional>

namespace vt {

// A step of the app's way out (the database folds its log into its file). Safe from any thread.
void add_exit_step(std::function<void()> step);

// The app is about to end: every child process it started (and its group) is
// ended, then the exit steps run, once. Safe from any thread; a later call
// waits for the first and does nothing.
void before_exit();

// Ends the process with `status` at once, after flushing standard output and error;
// nothing is torn down (tasks may still be running). In a build under AddressSanitizer,
// a fault report another thread has begun is let finish first: the sanitizer then
// ends the process itself, and the report is whole, not cut after its first lines.
[[noreturn]] void exit_now(int status);

}  // namespace vt
