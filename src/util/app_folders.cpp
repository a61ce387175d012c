#include "util/app_folders.h"

#include <sys/stat.h>

#include <cstdlib>

#include "util/home_folder.h"
#include "util/make_folders.h"

namespace vt::util {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsersOwn = ".vaxotrel";

Result<fs::path> xdg_folder(const char* variable, const char* fallback_under_home) {
    if (const char* value = std::getenv(variable); value && *value && value[0] == '/') return fs::path(value) / kAppFolderName;
    VT_TRY(auto home, user_home_dir());
    return home / fallback_under_home / kAppFolderName;
}

}  // namespace

Result<fs::path> config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> users_own_folder() {
    VT_TRY(auto home, user_home_dir());
    return home / kUsersOwn;
}

fs::path skills_folder_in(const fs::path& base) { return base / kUsersOwn / "skills"; }

Result<fs::path> mcp_servers_folder() {
    VT_TRY(auto own, users_own_folder());
    return own / "mcp_servers";
}

Result<fs::path> local_ai_folder() {
    VT_TRY(auto own, users_own_folder());
    return own / "local-ai";
}

std::error_code make_owner_only_folder(const fs::path& folder, Existing existing) {
    if (auto error = make_folders(folder, 0700)) return error;
    // Set exactly, on a folder made just now too (the umask may have taken bits away); a link is followed.
    if (existing == Existing::Narrowed) ::chmod(folder.c_str(), 0700);
    return {};
}

}  // namespace vt::util
