#pragma once
// Window mode: the window "main" with a web view showing the embedded front end
// through the app's own secure URI scheme. The toolkit code lives in the window
// module beside the executable (shell/window_module.h), opened only here.

#include <functional>
#include <string>

#include "core/app.h"
#include "core/command_registry.h"
#include "shell/window_module.h"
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

// Opens the window module beside the executable. Call once, before run_window;
// the failure is one sentence saying why no window can be shown.
Result<void> load_window_module();

// The loaded module, or null (headless mode, or before it is loaded).
const vt_window_module* window_module();

// Runs the window and its loop on the calling (main) thread. `setup` runs on the
// main thread once the window exists and the page is loading; a non-zero answer
// ends start-up with that exit status. `after_first_load` runs once the page has
// loaded. Returns the process exit status.
int run_window(App& app, const CommandRegistry& registry, const WindowOptions& options, const std::function<int()>& setup,
               const std::function<void()>& after_first_load);

}  // namespace vt::shell
