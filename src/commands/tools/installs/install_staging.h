#pragma once
// Where an installer puts an install: the managed folder, reached where it
// really lands and then without following a link; the install folder in it;
// the hidden folder a new install is built in; and the private folder a
// repository is cloned into.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "policies/mount/mount_policy.h"
#include "util/fd.h"
#include "util/result.h"

namespace vt::commands::tools {

using policies::mount::MountAllowlist;

// An install folder is the user's to write, readable by others (umask permitting).
inline constexpr mode_t kInstalledFolderMode = 0755;

// An installer's own folder for one install: "<base>/<managed>/<slug>", where
// <base> is the workspace or the home folder. The user's own links on the way
// to <managed> (app data kept on another disk, a linked skills folder) are
// followed once to where that path really lands; the landing is judged like
// any path the agent names, and from then on every step goes through the
// opened managed folder without following a link, so one swapped in later
// leads nowhere else. The install folder itself is never a link.
struct InstallDestination {
    Fd managed;
    std::string slug;
    std::string refusal;  // the answer when the install folder is a link
};

// Where the managed folder really is, and whether a missing part of it lies
// behind a link (making it there would build the link's target).
struct ManagedLanding {
    std::string path;  // absolute, no link, no trailing separator
    bool missing_behind_link = false;
};

Result<ManagedLanding> managed_landing(const std::filesystem::path& managed, std::string_view create_error);

// `given` as the user's paths name it, judged also where it lands.
Result<void> refuse_blocked(const std::filesystem::path& given, std::string landing, const MountAllowlist& allowlist);

// Opens the managed folder at its landing from "/" without following a link,
// making the missing folders on the way.
Result<Fd> open_managed_folder(const ManagedLanding& landing, std::string_view create_error);

// A workspace and the links in it belong to its repository: the skills folder
// is followed through them only where it stays inside that same workspace
// (where the workspace itself lands, the user's own links to it followed).
// `given` names the install folder in the refusal.
Result<void> refuse_leaving_workspace(const std::filesystem::path& workspace, const ManagedLanding& landing,
                                      const std::filesystem::path& given, std::string_view create_error);

std::string child_landing(const ManagedLanding& landing, const std::string& slug);

bool install_folder_exists(const InstallDestination& d);

// A link in place of the install folder itself is refused, never removed or followed.
Result<void> refuse_linked_install_folder(const InstallDestination& d);

// Removes an earlier install without following any link in it.
Result<void> clear_install_folder(const InstallDestination& d, std::string_view error);

Result<void> make_install_folder(const InstallDestination& d);

// A hidden folder beside the installs in which a new install is built; it
// takes the install folder's place only once complete, so a failure on the way
// leaves an earlier install as it was. The new folder is one level down in it,
// where a listing of "*/SKILL.md" does not see a half-made skill.
class StagingFolder {
public:
    explicit StagingFolder(const InstallDestination& d);
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder();

    Result<void> make();

    // Where the copy goes.
    const Fd& inner() const { return inner_; }

    // Puts the new folder in the install folder's place; with `replace`, the
    // earlier install moves here first, and back when the new one cannot follow.
    Result<void> put_in_place(bool replace, std::string_view clear_error);

    // Removes the staging folder with the earlier install in it.
    Result<void> remove(std::string_view clear_error);

private:
    static constexpr const char* kNew = "new";
    static constexpr const char* kOld = "old";
    inline static const std::string kCreateError = "Failed to create destination directory: ";

    const InstallDestination& d_;
    std::string name_;
    bool made_ = false;
    Fd folder_;
    Fd inner_;
};

// Removes the temporary clone whatever the outcome of the steps that use it.
struct CloneFolder {
    std::filesystem::path path;
    ~CloneFolder();
};

// The private folder for one clone, removed again when the command is done.
Result<void> make_clone_folder(CloneFolder& clone, std::string_view prefix);

}  // namespace vt::commands::tools
