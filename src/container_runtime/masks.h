#pragma once
// What a bot's container must not see although a folder mounted into it holds
// it: the places the host tools block (the built-in list and the allow-list's
// patterns) and the app's own folders (its configuration and data folders and
// the managed workspace root). Each is covered inside the container by a
// read-only mount of an empty folder (for a folder) or of the empty device
// file (for anything else), found by walking the mounted folders before the
// start, and again once their watch saw a change (workspace_watch.h), or
// before each call where they cannot all be watched (cover_fingerprint).

#include <dirent.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "container_runtime/engine.h"
#include "core/app.h"
#include "policies/mount/mount_policy.h"
#include "util/result.h"

namespace vt::container_runtime {

// Entries one start may look at in all its mounted folders together (the
// folders left unread past it are covered whole), and covers one container
// gets at most: past that, folders holding many places to cover are covered whole.
inline constexpr std::size_t kMaskWalkLimit = 1000000;
inline constexpr std::size_t kMaskLimit = 1000;
// The covers inside one folder that may stand apart when there are too many:
// past it the folder is covered whole (fewer while still too many).
inline constexpr std::size_t kFolderCoverLimit = 64;
// What covers a file.
inline constexpr const char* kEmptyFile = "/dev/null";

// The app's own folders: landings (util::path_landing) of its configuration
// and data folders and of the managed workspace root. Missing ones are left out.
struct AppFolders {
    std::vector<std::string> hidden;
    // The managed workspace root: a bot's own workspace may lie inside it.
    std::string managed_root;
};

// The app's configuration and data folders and `managed_root`.
AppFolders app_folders(const App& app, std::string_view managed_root);

// `folder` and `name` joined by one slash.
std::string joined(const std::string& folder, std::string_view name);

// A folder listing, closed when it goes.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The type of `entry` of the listing `dir` (DT_DIR, DT_LNK, DT_REG for anything
// else), asked of the file system where the listing does not say; DT_UNKNOWN
// when it is gone meanwhile.
unsigned char entry_type(DIR* dir, const dirent& entry);

// True when a container must not see the host place `host_path` (a path free
// of links): the host tools refuse it, or it is one of the app's own folders.
bool place_to_cover(const std::string& host_path, const AppFolders& folders, const policies::mount::MountAllowlist& allowlist);

// The empty folder that covers hidden folders: "empty" in `parent` (made, 0700,
// when missing), an empty folder of this account's that nobody may write to,
// made again when something else is found there.
Result<std::string> prepare_empty_folder(const std::filesystem::path& parent);

struct MaskPlan {
    // The mounts kept: a mount that lies wholly in a hidden place is left out.
    std::vector<ContainerMount> mounts;
    // The read-only mounts that cover the hidden places, in order of their container paths.
    std::vector<ContainerMount> covers;
    // What the covers stand over, file by file (cover_fingerprint).
    std::string fingerprint;
};

// Each cover's container path with the identity (device and inode) of the host
// place under it: a host that replaces a covered file (the engine then drops
// the cover) or makes a new place to cover gives another text.
std::string cover_fingerprint(const std::string& workspace_host, const std::vector<ContainerMount>& mounts,
                              const std::vector<ContainerMount>& covers);

// Walks the workspace (mounted at "/workspace") and each mount, without
// following links, and lists the covers: `empty_folder` over a folder,
// kEmptyFile over anything else. A workspace in one of the app's folders
// (other than a bot's own folder within the managed root) is refused. More
// than `mask_limit` places are covered by fewer covers over the folders that
// hold them (kFolderCoverLimit), a place a mount cannot name (its path holds a
// ':') by one over a folder holding it, and what is left unread past
// `walk_limit` entries by covers over the folders left; a cover over
// "/workspace" itself stands in place of the workspace. A folder the walk may
// not read but the container could pass through is covered whole. Blocks on
// the disk: run it on the blocking pool.
Result<MaskPlan> plan_masks(const std::string& workspace_host, std::vector<ContainerMount> mounts, const AppFolders& folders,
                            const policies::mount::MountAllowlist& allowlist, const std::string& empty_folder,
                            std::size_t walk_limit = kMaskWalkLimit, std::size_t mask_limit = kMaskLimit);

}  // namespace vt::container_runtime
