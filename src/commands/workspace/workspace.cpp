/*
 * Keeps the backend's single workspace folder behind a mutex and offers it through three
 * synchronous shell commands. set_workspace checks the text, makes it canonical with realpath,
 * confirms with stat that it is a directory, and only then stores it. A failed call therefore
 * leaves the previous workspace in place. get hands back a copy taken under the same lock.
 */
#include "commands/workspace/workspace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "core/command_registry.h"
#include "util/home_folder.h"
#include "util/os_error.h"
#include "util/path_text.h"
#include "util/utf8.h"

namespace vt {

// Copies the value under the lock, so a reader never sees a path that set is halfway through
// writing; nullopt until set has run.
std::optional<std::string> WorkspaceState::get() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void WorkspaceState::set(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

namespace commands::workspace {

Result<void> set_workspace(const std::string& path, WorkspaceState& state) {
    // Relative paths resolve against the process's folder; links and ".." are resolved too.
    char resolved[PATH_MAX];
    if (auto checked = util::check_path_text(path); !checked) return fail("Invalid path: " + checked.error());
    // realpath fails when any part of the path is missing, so a folder that does not exist is
    // refused here with the system's error text before stat runs.
    if (!::realpath(path.c_str(), resolved)) return fail("Invalid path: " + os_error_text(errno));
    struct stat info {};
    if (::stat(resolved, &info) != 0) return fail("Invalid path: " + os_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail("Path is not a directory");
    // Reached only when every check passed, so a refused path never replaces the stored one.
    state.set(utf8::lossy(resolved));
    return {};
}

std::optional<std::string> get_workspace(const WorkspaceState& state) { return state.get(); }

void register_commands(CommandRegistry& registry) {
    registry.add_sync("get_home_dir", [](CommandContext&) -> Result<Json> {
        VT_TRY(auto home, util::user_home_dir());
        return Json(home.string());
    });
    registry.add_sync("set_workspace", [](CommandContext& ctx) -> Result<Json> {
        VT_TRY(auto path, ctx.args.text("path"));
        VT_TRY_VOID(set_workspace(path, ctx.app.state<WorkspaceState>()));
        // Success answers null; a failure from either step returns early through the VT_TRY
        // macros.
        return Json(nullptr);
    });
    registry.add_sync("get_workspace", [](CommandContext& ctx) -> Result<Json> {
        auto path = get_workspace(ctx.app.state<WorkspaceState>());
        return optional_json(path);
    });
}

}  // namespace commands::workspace
}  // namespace vt
