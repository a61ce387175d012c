#include "util/app_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "util/home_folder.h"
#include "util/path_landing.h"

namespace vt::util {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsersOwn = ".vaxotrel";

Result<fs::path> xdg_folder(const char* variable, const char* fallback_under_home) {
    if (const char* value = std::getenv(variable); value && *value && value[0] == '/') return fs::path(value) / kAppFolderName;
    VT_TRY(auto home, user_home_dir());
    return home / fallback_under_home / kAppFolderName;
}

// Makes `path` and every missing parent with mode 0700 (less the umask). An
// existing folder is no failure; the error is that of the folder that could
// not be made (a file in the way gives "File exists").
std::error_code make_folders(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    int err = errno;
    if (err == ENOENT && path.has_parent_path() && path.parent_path() != path) {
        if (auto parent = make_folders(path.parent_path())) return parent;
        if (::mkdir(path.c_str(), 0700) == 0) return {};
        err = errno;
    }
    std::error_code ignored;
    if (fs::is_directory(path, ignored)) return {};
    return std::error_code(err, std::generic_category());
}

std::string landing_text(const fs::path& path) {
    auto landing = path_landing(path.native());
    if (!landing) return {};
    std::string text = std::move(landing->path);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The user's own folder when it is `folder` or holds it, as written or where both land.
std::optional<fs::path> users_own_folder_holding(const fs::path& folder) {
    auto own = users_own_folder();
    if (!own) return std::nullopt;
    const fs::path written = folder.lexically_normal();
    if (std::mismatch(own->begin(), own->end(), written.begin(), written.end()).first == own->end()) return *own;
    const std::string own_landing = landing_text(*own);
    const std::string landing = landing_text(folder);
    if (!own_landing.empty() && !landing.empty() && landing_within(landing, own_landing)) return *own;
    return std::nullopt;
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
    if (auto error = make_folders(folder)) return error;
    // Set exactly, on a folder made just now too (the umask may have taken bits away); a link is followed.
    if (existing == Existing::Narrowed) ::chmod(folder.c_str(), 0700);
    if (existing == Existing::NarrowedUnlessALink) {
        if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
            ::fchmod(fd, 0700);
            ::close(fd);
        }
    }
    if (auto own = users_own_folder_holding(folder)) ::chmod(own->c_str(), 0700);
    return {};
}

}  // namespace vt::util
