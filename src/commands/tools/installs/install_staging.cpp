#include "commands/tools/installs/install_staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "commands/tools/tool_basics.h"
#include "util/app_folders.h"
#include "util/os_error.h"
#include "util/path_landing.h"
#include "util/path_text.h"
#include "util/temp_folder.h"
#include "util/uuid.h"

namespace vt::commands::tools {

namespace fs = std::filesystem;
using util::path_text;

Result<ManagedLanding> managed_landing(const fs::path& managed, std::string_view create_error) {
    auto landing = util::path_landing(managed.native());
    if (!landing) return fail(std::string(create_error) + landing.error());
    std::string path = std::move(landing->path);
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return ManagedLanding{std::move(path), landing->missing_behind_link};
}

// `given` as the user's paths name it, judged also where it lands.
Result<void> refuse_blocked(const fs::path& given, std::string landing, const MountAllowlist& allowlist) {
    Result<util::PathLanding> place = util::PathLanding{std::move(landing)};
    if (policies::mount::is_path_blocked_by_policy(path_text(given), place, allowlist)) {
        return fail(access_denied_text(path_text(given)));
    }
    return {};
}

// Opens the managed folder at its landing from "/" without following a link,
// making the missing folders on the way.
Result<Fd> open_managed_folder(const ManagedLanding& landing, std::string_view create_error) {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(std::string(create_error) + os_error_text(errno));
    // The app's own folders (those in ~/.vaxotrel) are made owner-only; a workspace's stay as the user makes them.
    if (!landing.missing_behind_link) {
        auto own = util::users_own_folder();
        auto own_landing = own ? util::path_landing(own->native()) : Result<util::PathLanding>(fail("no home"));
        if (own_landing && util::landing_within(landing.path, own_landing->path)) {
            (void)util::make_owner_only_folder(landing.path, util::Existing::Kept);
        }
    }
    auto opened = util::open_folder_below(root, landing.path, !landing.missing_behind_link);
    if (!opened) return fail(std::string(create_error) + opened.error());
    return std::move(*opened);
}

// A workspace and the links in it belong to its repository: the skills folder
// is followed through them only where it stays inside that same workspace
// (where the workspace itself lands, the user's own links to it followed).
// `given` names the install folder in the refusal.
Result<void> refuse_leaving_workspace(const fs::path& workspace, const ManagedLanding& landing, const fs::path& given,
                                      std::string_view create_error) {
    auto place = util::path_landing(workspace.native());
    if (!place) return fail(std::string(create_error) + place.error());
    std::string root = std::move(place->path);
    if (root.size() > 1 && root.ends_with('/')) root.pop_back();
    const bool inside = root == "/" || landing.path == root || landing.path.starts_with(root + "/");
    if (!inside) return fail(access_denied_text(path_text(given)));
    return {};
}

std::string child_landing(const ManagedLanding& landing, const std::string& slug) {
    return (landing.path == "/" ? "" : landing.path) + "/" + slug;
}

bool install_folder_exists(const InstallDestination& d) {
    struct stat info {};
    return ::fstatat(d.managed.get(), d.slug.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A link in place of the install folder itself is refused, never removed or followed.
Result<void> refuse_linked_install_folder(const InstallDestination& d) {
    struct stat info {};
    if (::fstatat(d.managed.get(), d.slug.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return fail(d.refusal);
    }
    return {};
}

// Removes an earlier install without following any link in it.
Result<void> clear_install_folder(const InstallDestination& d, std::string_view error) {
    VT_TRY_VOID(refuse_linked_install_folder(d));
    auto cleared = util::remove_tree_no_follow(d.managed, d.slug);
    if (!cleared) return fail(std::string(error) + cleared.error());
    return {};
}

Result<void> make_install_folder(const InstallDestination& d) {
    if (::mkdirat(d.managed.get(), d.slug.c_str(), kInstalledFolderMode) == 0) return {};
    if (errno != EEXIST) return fail("Failed to create destination directory: " + os_error_text(errno));
    struct stat info {};
    if (::fstatat(d.managed.get(), d.slug.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
        return fail(d.refusal);
    }
    return {};
}

StagingFolder::StagingFolder(const InstallDestination& d) : d_(d), name_(".install-" + util::new_uuid_v4()) {}

StagingFolder::~StagingFolder() {
    if (made_) (void)util::remove_tree_no_follow(d_.managed, name_);
}

Result<void> StagingFolder::make() {
    if (::mkdirat(d_.managed.get(), name_.c_str(), 0700) != 0) return fail(kCreateError + os_error_text(errno));
    made_ = true;
    auto folder = util::open_folder_below(d_.managed, name_, false);
    if (!folder) return fail(kCreateError + folder.error());
    folder_ = std::move(*folder);
    if (::mkdirat(folder_.get(), kNew, kInstalledFolderMode) != 0) return fail(kCreateError + os_error_text(errno));
    auto inner = util::open_folder_below(folder_, kNew, false);
    if (!inner) return fail(kCreateError + inner.error());
    inner_ = std::move(*inner);
    return {};
}

Result<void> StagingFolder::put_in_place(bool replace, std::string_view clear_error) {
    bool moved = false;
    if (replace) {
        VT_TRY_VOID(refuse_linked_install_folder(d_));
        if (::renameat(d_.managed.get(), d_.slug.c_str(), folder_.get(), kOld) == 0) moved = true;
        else if (errno != ENOENT) return fail(std::string(clear_error) + os_error_text(errno));
    }
    if (::renameat2(folder_.get(), kNew, d_.managed.get(), d_.slug.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        if (moved) (void)::renameat(folder_.get(), kOld, d_.managed.get(), d_.slug.c_str());
        return fail(kCreateError + os_error_text(error));
    }
    return {};
}

Result<void> StagingFolder::remove(std::string_view clear_error) {
    made_ = false;
    auto removed = util::remove_tree_no_follow(d_.managed, name_);
    if (!removed) return fail(std::string(clear_error) + removed.error());
    return {};
}

CloneFolder::~CloneFolder() {
    if (!path.empty()) util::remove_tree_quietly(path);
}

// The private folder for one clone, removed again when the command is done.
Result<void> make_clone_folder(CloneFolder& clone, std::string_view prefix) {
    auto made = util::tempfile_path(prefix);
    if (!made) return fail("Failed to create a folder for the clone: " + made.error());
    clone.path = std::move(*made);
    return {};
}

}  // namespace vt::commands::tools
