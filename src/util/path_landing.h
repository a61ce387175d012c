#pragma once
// Where a path really lands, and opening exactly that place. A path that
// outside input names is judged by its landing (every symbolic link followed,
// a dangling final one too); the file is then opened by walking the landing
// from the root one folder at a time without following any link, so a link
// swapped in after the check is refused instead of followed.

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/result.h"

namespace vt::util {

// Links followed while resolving one path: the kernel's own limit.
inline constexpr int kMaxLinkHops = 40;

struct PathLanding {
    // Absolute and free of links, "." and "..": each existing link is replaced
    // by its target (also a final one whose target is missing), ".." leaves
    // the folder really reached, and missing components stay as written. Ends
    // in "/" when the path names a folder ("a/", "a/.").
    std::string path;
    // A missing component was reached through a link: making folders there
    // would build a link's target, which a plain write never does.
    bool missing_behind_link = false;
};

// The landing of `path` (relative to the process's folder), or the system's
// error text: an empty path, a NUL, more than kMaxLinkHops links.
Result<PathLanding> path_landing(std::string_view path);

// The folder holding the landing's last component, reached from "/" without
// following links; missing folders are made (0777 less the umask) when
// `create` is set. A link met on the way fails with ELOOP's text.
Result<Fd> open_landing_folder(std::string_view landing, bool create);

// The folder `relative` names below `start`, reached one name at a time
// without following links, as open_landing_folder does from "/"; missing
// folders are made when `create` is set. An empty `relative` gives `start`.
Result<Fd> open_folder_below(const Fd& start, std::string_view relative, bool create);

// Opens the existing `relative` (names separated by "/", no "." or "..")
// below `start` with `flags` plus O_NOFOLLOW and O_CLOEXEC, following no link
// on the way: a link at any step fails with ELOOP's text.
Result<Fd> open_below(const Fd& start, std::string_view relative, int flags);

// Opens the landing's last component in `folder` (from open_landing_folder)
// with `flags` plus O_NOFOLLOW and O_CLOEXEC: a link there fails with ELOOP's text.
Result<Fd> open_landing_file(const Fd& folder, std::string_view landing, int flags, mode_t mode = 0666);

// Like open_landing_file, for a file whose bytes are read or written: a
// FIFO, device or socket there is refused with kNotRegularFile before it is
// opened, and again on the descriptor (opened without blocking) should one
// take the file's place meanwhile, so no such file can hold the caller. A
// folder opened for reading fails with EISDIR's text.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";
Result<Fd> open_landing_regular(const Fd& folder, std::string_view landing, int flags, mode_t mode = 0666);

// True when `landing` (a path_landing) is `folder` (another) or lies below it.
bool landing_within(std::string_view landing, std::string_view folder);

// Removes `name` in `folder` and everything below it without following any
// link: a link is removed itself, never what it points at. A missing name is
// no error.
Result<void> remove_tree_no_follow(const Fd& folder, const std::string& name);

}  // namespace vt::util
