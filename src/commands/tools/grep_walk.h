#pragma once
// tool_grep's walk: the tree below the searched path, depth-first, each
// folder's entries in the order the file system lists them, entered through
// descriptors and never through a link.

#include <string>
#include <vector>

#include "commands/tools/grep_file.h"
#include "commands/tools/search_tools.h"

namespace vt::commands::tools {

// The answer lines for the searched `root`, in the order found.
std::vector<std::string> walk_and_search(const FileSearch& search, const std::string& root, const GrepTuning& tuning);

}  // namespace vt::commands::tools
