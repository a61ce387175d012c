#pragma once
// tool_grep with a say in how it spreads the reading of files over threads
// (its answer is the same whatever the setting), and both search tools with
// hooks into their walks.

#include <cstddef>
#include <functional>
#include <string>

#include "commands/tools/host_tools.h"

namespace vt::commands::tools {

// The number of worker threads tool_grep uses on this machine.
unsigned default_grep_workers();

struct GrepTuning {
    // Threads that read and match files ahead of the walk; 0 searches on the calling thread alone.
    unsigned workers = default_grep_workers();
    // Files searched on the calling thread before any worker starts, so a small search starts no thread.
    std::size_t inline_files = 64;
    // Consecutive files handed to a worker at once.
    std::size_t batch = 16;
    // Batches queued or being searched ahead of the one whose lines come next.
    std::size_t read_ahead = 32;
    // Called on the walking thread after each folder is listed, before any of its files is read.
    std::function<void(const std::string& folder)> listed;
    // Called on the walking thread with each file to be searched, after its check, before it is read.
    std::function<void(const std::string& file)> queued;
    // Called on the walking thread once the searched path's place is judged, before it is opened.
    AfterCheck after_check;
};

ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist, const GrepTuning& tuning);

struct GlobTuning {
    // Called after each folder's entries are read (listed, or the one name a
    // component spells looked up), before any of them is opened.
    std::function<void(const std::string& folder)> listed;
};

ToolResult glob(const std::string& pattern, const std::string& cwd, const MountAllowlist& allowlist, const GlobTuning& tuning);

}  // namespace vt::commands::tools
