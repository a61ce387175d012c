#pragma once
// The backend's record of one workspace folder, and the three shell commands.

#include <mutex>
#include <optional>
#include <string>

#include "util/result.h"

namespace vt {

class CommandRegistry;

class WorkspaceState {
public:
    std::optional<std::string> get() const;
    void set(std::string path);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> path_;
};

namespace commands::workspace {

// Stores the canonical form of `path` when it names a folder.
Result<void> set_workspace(const std::string& path, WorkspaceState& state);
std::optional<std::string> get_workspace(const WorkspaceState& state);

void register_commands(CommandRegistry& registry);

}  // namespace commands::workspace
}  // namespace vt
