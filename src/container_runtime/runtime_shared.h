#pragma once
// What the files of ContainerRuntime share and no one outside this folder uses.

#include <string>

#include "core/app.h"
#include "policies/mount/mount_policy.h"

namespace vt::container_runtime {

inline constexpr const char* kStartAbandoned = "The bot was stopped while its container was starting";

// The managed workspace root of the app's mount policy ("" without one).
inline std::string managed_root_of(const App* app) {
    if (app && app->has_state<policies::mount::MountPolicyState>()) return app->state<policies::mount::MountPolicyState>().managed_root();
    return {};
}

}  // namespace vt::container_runtime
