#include "bot_manager/bot_manager.h"

#include <system_error>

#include "util/app_folders.h"
#include "util/path_landing.h"
#include "util/path_text.h"
#include "util/text_trim.h"

// Where a bot works: its workspace folder, made owner-only, and the check that
// no two bots' workspaces overlap nor hold the managed ones.
namespace vt::bot_manager {

namespace fs = std::filesystem;

Result<fs::path> BotManager::managed_workspace_root(const App& app) {
    auto data = app.app_data_dir();
    if (data) return data.value() / "workspaces";
    auto config = app.app_config_dir();
    if (config) return config.value() / "workspaces";
    return fail("Failed to resolve app data directory: " + config.error());
}

Result<std::string> BotManager::resolve_workspace_path(const std::string& bot_id, const std::optional<std::string>& requested) const {
    fs::path folder;
    bool managed = false;
    if (requested) {
        if (auto checked = util::check_path_text(*requested); !checked) {
            return fail("Failed to create workspace directory: " + checked.error());
        }
    }
    if (requested && !text::is_blank(*requested)) {
        folder = fs::path(std::string(text::trim(*requested)));
    } else {
        VT_TRY(auto root, managed_workspace_root());
        folder = root / bot_id;
        managed = true;
    }
    VT_TRY_VOID(check_workspace(bot_id, folder.string()));
    // A bot's files are its owner's alone: folders made here are owner-only.
    // A managed folder made open by an earlier version is narrowed, the root
    // with it; a link a bot put in its place is not followed.
    const auto existing = managed ? util::Existing::NarrowedUnlessALink : util::Existing::Kept;
    if (auto ec = util::make_owner_only_folder(folder, existing)) {
        return fail("Failed to create workspace directory: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    if (managed) (void)util::make_owner_only_folder(folder.parent_path(), util::Existing::NarrowedUnlessALink);
    return folder.string();
}

Result<void> BotManager::check_workspace(const std::string& bot_id, const std::string& folder) const {
    auto trimmed_landing = [](std::string_view path) -> std::optional<std::string> {
        auto landing = util::path_landing(path);
        if (!landing) return std::nullopt;
        std::string text = std::move(landing->path);
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    const auto place = trimmed_landing(folder);
    if (!place) return fail("Cannot resolve path '" + folder + "': " + util::path_landing(folder).error());
    if (auto root = managed_workspace_root()) {
        const auto managed = trimmed_landing(root->string());
        if (managed && util::landing_within(*managed, *place)) {
            return fail("Workspace '" + *place + "' is or holds the folder of the managed bot workspaces ('" + *managed + "')");
        }
    }
    for (const auto& bot : list_bots()) {
        if (bot.id == bot_id || !bot.workspace_path) continue;
        const auto other = trimmed_landing(*bot.workspace_path);
        if (other && (util::landing_within(*other, *place) || util::landing_within(*place, *other))) {
            return fail("Workspace '" + *place + "' overlaps the workspace '" + *other + "' of bot '" + bot.id + "'");
        }
    }
    return {};
}

}  // namespace vt::bot_manager
