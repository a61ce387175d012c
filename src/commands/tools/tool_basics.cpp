/*
 * Judges where a path lands against the workspace and the home folder, using util::path_landing
 * and util::landing_within, and builds the reading tools' answers and refusal text.
 * lands_in_hidden_home relies on home_landing trimming trailing slashes so that it can cut the
 * home prefix off a landing.
 */
#include "commands/tools/tool_basics.h"

#include "util/app_folders.h"
#include "util/blocking.h"
#include "util/home_folder.h"
#include "util/path_landing.h"

namespace vt::commands::tools {

// A workspace that lands nowhere counts as outside, so every path is refused.
bool lands_outside_workspace(std::string_view landing, const std::string& workspace) {
    const auto root = util::path_landing(workspace);
    return !root || !util::landing_within(landing, root->path);
}

std::optional<std::string> home_landing() {
    auto home = util::user_home_dir();
    if (!home) return std::nullopt;
    auto landing = util::path_landing(home->string());
    if (!landing) return std::nullopt;
    std::string place = std::move(landing->path);
    while (place.size() > 1 && place.back() == '/') place.pop_back();
    return place;
}

bool lands_in_hidden_home(std::string_view landing) {
    const auto home = home_landing();
    if (!home || !util::landing_within(landing, *home)) return false;
    // For home "/home/u" and landing "/home/u/.ssh/id", the rest is "/.ssh/id", which becomes
    // ".ssh/id" once its slashes are dropped.
    std::string_view below = landing.substr(std::min(landing.size(), home->size()));
    while (!below.empty() && below.front() == '/') below.remove_prefix(1);
    if (!below.starts_with('.')) return false;
    // The application's own folder, where the agent's skills live, is no one else's.
    auto own = util::users_own_folder();
    // With no own folder, every hidden entry asks first.
    if (!own) return true;
    auto own_landing = util::path_landing(own->string());
    return !own_landing || !util::landing_within(landing, own_landing->path);
}

Json reading_answer(const ToolResult& result) {
    Json answer = result.to_json();
    // Only the hidden-home refusal, matched by its exact text, gets "needs_yes".
    if (!result.success && result.output == kHiddenHomeText) answer["needs_yes"] = true;
    return answer;
}

std::string access_denied_text(const std::string& path) { return "Access denied: path '" + path + "' is blocked for security reasons"; }

BlockingShare& host_tool_share() {
    // Never destroyed, as the pool: jobs may still run while the process exits.
    static auto* share = new BlockingShare(kHostToolThreads);
    return *share;
}

}  // namespace vt::commands::tools
