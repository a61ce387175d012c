#pragma once
// tool_glob's walk: the paths below a base folder that match a pattern,
// depth-first, each folder's entries in ascending byte order of their names.
// Folders are entered through descriptors; a link is followed only where it
// lands inside the base folder, and nothing outside the base folder is answered.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "commands/tools/search/folder_stack.h"
#include "commands/tools/search/glob_pattern.h"
#include "commands/tools/search/search_tools.h"

namespace vt::commands::tools {

// A walk below `base` (the folder `pattern` was compiled below); its steps are
// an entry matched, a folder entered or left, and it answers the matching paths
// relative to the base folder, at most `limit` of them, leaving out what the
// policy blocks. With a `workspace`, the walk starts only where `base` lands
// inside it. `pattern`, `allowlist`, `tuning` and `workspace` must outlive it.
std::unique_ptr<SteppedWalk> glob_walk(const GlobPattern& pattern, std::string base, const MountAllowlist& allowlist, std::size_t limit,
                                       const GlobTuning& tuning, const std::optional<std::string>& workspace);

}  // namespace vt::commands::tools
