#pragma once
// Window mode: the GTK window "main" with a WebKitGTK view showing the embedded
// front end through the app's own secure URI scheme.

#include <functional>
#include <string>

#include "lib/app.h"
#include "lib/command_registry.h"
#include "util/result.h"

namespace vt::shell {

inline constexpr const char* kAppScheme = "vaxotrel";
inline constexpr const char* kAppOrigin = "vaxotrel://app";

struct WindowOptions {
    std::string title = "VaxoTrel";
    int width = 1440;
    int height = 900;
    int min_width = 800;
    int min_height = 600;
};

// Opens http(s) links outside the app; set by the opener plugin.
void set_external_link_opener(std::function<void(const std::string& url)> opener);

// Runs the window and the GTK loop on the calling (main) thread. `setup` runs on
// the main thread once the window exists; its failure ends the loop with that text.
// Returns the process exit status.
int run_window(App& app, const CommandRegistry& registry, const WindowOptions& options,
               const std::function<Result<void>()>& setup);

}  // namespace vt::shell
