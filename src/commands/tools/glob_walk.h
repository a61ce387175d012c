#pragma once
// tool_glob's walk: the paths below a base folder that match a pattern,
// depth-first, each folder's entries in ascending byte order of their names.
// Folders are entered through descriptors; a link is followed only where it
// lands inside the base folder, and nothing outside the base folder is answered.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/tools/glob_pattern.h"
#include "commands/tools/search_tools.h"

namespace vt::commands::tools {

// A walk below `base` (the folder `pattern` was compiled below) that can go on
// a few steps at a time, from any thread, one at a time. With a `workspace`,
// the walk starts only where `base` lands inside it. `pattern`, `allowlist`,
// `tuning` and `workspace` must outlive it.
class GlobWalk {
public:
    GlobWalk(const GlobPattern& pattern, std::string base, const MountAllowlist& allowlist, std::size_t limit, const GlobTuning& tuning,
             const std::optional<std::string>& workspace);
    ~GlobWalk();
    GlobWalk(const GlobWalk&) = delete;
    GlobWalk& operator=(const GlobWalk&) = delete;

    // Goes on for at most `steps` steps (an entry matched, a folder entered or
    // left); true once the walk is over.
    bool advance(std::size_t steps);
    // The matching paths relative to the base folder, at most `limit` of them,
    // leaving out what the policy blocks; all of them once the walk is over.
    std::vector<std::string>& found();
    // True when the walk did not start: the base folder lands outside the workspace.
    bool outside_workspace() const;

private:
    class Walker;
    std::unique_ptr<Walker> walker_;
};

}  // namespace vt::commands::tools
