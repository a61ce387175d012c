#pragma once
// tool_grep's walk: the tree below the searched path, depth-first, each
// folder's entries in the order the file system lists them, entered through
// descriptors and never through a link.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "commands/tools/search/folder_stack.h"
#include "commands/tools/search/grep_file.h"
#include "commands/tools/search/search_tools.h"

namespace vt::commands::tools {

// A walk whose steps are entries, answering the lines for the searched path in
// the order found; it is over once its files are all searched or the answer is
// full. With a `workspace`, the walk starts only where `root` lands inside it.
// `search`, `tuning` and `workspace` must outlive it.
std::unique_ptr<SteppedWalk> grep_walk(const FileSearch& search, std::string root, const GrepTuning& tuning,
                                       const std::optional<std::string>& workspace);

}  // namespace vt::commands::tools
