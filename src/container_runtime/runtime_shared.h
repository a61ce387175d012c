#pragma once
// What the files of ContainerRuntime share and no one outside this folder uses.

#include <chrono>
#include <string>

#include "core/app.h"
#include "util/child_process.h"
#include "policies/mount/mount_policy.h"

namespace vt::container_runtime {

inline constexpr const char* kStartAbandoned = "The bot was stopped while its container was starting";

// The sentence for an engine that did not answer within `limit`.
std::string engine_timed_out(std::chrono::milliseconds limit);
// True when the engine's error text says it has no container by the name asked for.
bool refuses_as_missing(const Output& out);

// The managed workspace root of the app's mount policy ("" without one).
inline std::string managed_root_of(const App* app) {
    if (app && app->has_state<policies::mount::MountPolicyState>()) return app->state<policies::mount::MountPolicyState>().managed_root();
    return {};
}

}  // namespace vt::container_runtime
