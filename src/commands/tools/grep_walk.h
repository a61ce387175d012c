#pragma once
// tool_grep's walk: the tree below the searched path, depth-first, each
// folder's entries in the order the file system lists them, entered through
// descriptors and never through a link.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/tools/grep_file.h"
#include "commands/tools/search_tools.h"

namespace vt::commands::tools {

// A walk that can go on a few steps at a time, from any thread, one at a time.
// With a `workspace`, the walk starts only where `root` lands inside it.
// `search`, `tuning` and `workspace` must outlive it.
class GrepWalk {
public:
    GrepWalk(const FileSearch& search, std::string root, const GrepTuning& tuning, const std::optional<std::string>& workspace);
    ~GrepWalk();
    GrepWalk(const GrepWalk&) = delete;
    GrepWalk& operator=(const GrepWalk&) = delete;

    // Goes on for at most `steps` entries; true once the walk is over (its
    // files all searched, or the answer full).
    bool advance(std::size_t steps);
    // The answer lines for the searched path, in the order found; all of them once the walk is over.
    std::vector<std::string>& found();
    // True when the walk did not start: the searched path lands outside the workspace.
    bool outside_workspace() const;

private:
    class Walker;
    std::unique_ptr<Walker> walker_;
};

}  // namespace vt::commands::tools
