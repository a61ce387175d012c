#pragma once
// tool_glob's walk: the paths below a base folder that match a pattern,
// depth-first, each folder's entries in ascending byte order of their names.
// Folders are entered through descriptors; a link is followed only where it
// lands inside the base folder, and nothing outside the base folder is answered.

#include <cstddef>
#include <string>
#include <vector>

#include "commands/tools/glob_pattern.h"
#include "commands/tools/search_tools.h"

namespace vt::commands::tools {

// The matching paths relative to `base` (the folder `pattern` was compiled
// below), at most `limit` of them, leaving out what the policy blocks.
std::vector<std::string> walk_glob(const GlobPattern& pattern, const std::string& base, const MountAllowlist& allowlist, std::size_t limit,
                                   const GlobTuning& tuning);

}  // namespace vt::commands::tools
