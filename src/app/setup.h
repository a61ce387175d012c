#pragma once

#include "core/app.h"
#include "util/result.h"

namespace vt {

// When the setup step's two background tasks (the stale-container clean-up and
// the bot tool server) start: at once, or when the caller says so. The window
// holds both until its page has loaded, so they do not compete with the first
// paint; headless mode starts the tool server at once and holds only the
// clean-up, whose engine processes would compete with the first call. Container
// starts wait for the clean-up either way.
enum class SetupTasks { StartNow, Hold, HoldCleanup };

// Creates and registers the shared service objects in start-up order and
// starts the background tasks. Runs on the main thread before any call is served.
Result<void> setup(App& app, SetupTasks tasks = SetupTasks::StartNow);

// Starts the tasks that a setup step with SetupTasks::Hold left waiting.
void start_setup_tasks(App& app);

// Starts the stale-container clean-up alone (SetupTasks::HoldCleanup). It runs
// once per process however often this is called.
void start_stale_container_cleanup(App& app);

// The folder of managed bot workspaces: the data folder (else the configuration
// folder) joined with "workspaces".
Result<std::filesystem::path> managed_workspace_root(const App& app);

}  // namespace vt
