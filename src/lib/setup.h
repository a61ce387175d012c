#pragma once

#include "lib/app.h"
#include "util/result.h"

namespace vt {

// Creates and registers the shared service objects in start-up order and
// starts the background tasks. Runs on the main thread before any call is served.
Result<void> setup(App& app);

// The folder of managed bot workspaces: the data folder (else the configuration
// folder) joined with "workspaces".
Result<std::filesystem::path> managed_workspace_root(const App& app);

}  // namespace vt
