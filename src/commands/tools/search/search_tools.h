#pragma once
// glob and grep; tool_grep with a say in how it spreads the reading of files
// over threads (its answer is the same whatever the setting), both search tools with hooks
// into their walks, and both as their commands run them: a slice of the walk
// at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/tools/search/read_ahead_limits.h"
#include "commands/tools/tool_basics.h"
#include "policies/mount/mount_policy.h"
#include "util/cancel_token.h"
#include "util/tool_result.h"

namespace vt {

class BlockingShare;

namespace commands::tools {

using policies::mount::MountAllowlist;

// With a `workspace`, the search starts only where `cwd` (glob) or `path`
// (grep) lands inside it, refused with kOutsideWorkspaceText otherwise, and no
// link met on the walk is followed out of it. Without one, a start that is
// itself a link is followed wherever the policy allows, but into a hidden
// place of the home only with the tuning's `hidden_allowed` (kHiddenHomeText).
ToolResult glob(const std::string& pattern, const std::string& cwd, const MountAllowlist& allowlist,
                const std::optional<std::string>& workspace = std::nullopt);
ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist, const std::optional<std::string>& workspace = std::nullopt);

// The read-ahead's limits (read_ahead_limits.h), and the walk's own settings and hooks.
struct GrepTuning : ReadAheadLimits {
    // Files searched on the calling thread before the readers take over, so a small search waits for no other thread.
    std::size_t inline_files = 64;
    // Called on the walking thread after each folder is listed, before any of its files is read.
    std::function<void(const std::string& folder)> listed;
    // Called on the walking thread with each file to be searched, before it is read.
    std::function<void(const std::string& file)> queued;
    // Called on the walking thread once the searched path's place is judged, before it is opened.
    AfterCheck after_check;
    // The user said yes to a search in a hidden place of the home.
    bool hidden_allowed = false;
};

ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist, const GrepTuning& tuning, const std::optional<std::string>& workspace = std::nullopt);

struct GlobTuning {
    // Called after each folder's entries are read (listed, or the one name a
    // component spells looked up), before any of them is opened.
    std::function<void(const std::string& folder)> listed;
    // Called once the base folder's place is judged, before it is opened.
    AfterCheck after_check;
    // The user said yes to a search in a hidden place of the home. Without it
    // (and with no workspace), a wildcard matches none of the home's hidden
    // entries, and a base or a pattern that names one stops the walk.
    bool hidden_allowed = false;
};

ToolResult glob(const std::string& pattern, const std::string& cwd, const MountAllowlist& allowlist, const GlobTuning& tuning,
                const std::optional<std::string>& workspace = std::nullopt);

// A search whose walk goes on a slice at a time, on any thread, one slice at a time.
class SlicedSearch {
public:
    virtual ~SlicedSearch() = default;
    // Goes on for at most `steps` steps of the walk (an entry, a folder
    // entered or left); true once the answer is ready.
    virtual bool advance(std::size_t steps) = 0;
    // The tool's answer, once advance said it is ready.
    virtual ToolResult answer() = 0;
};

// `workspace` confines the search as for glob and grep above.
std::shared_ptr<SlicedSearch> sliced_grep(std::string pattern, std::string path, std::optional<std::string> include_glob,
                                          bool case_insensitive, MountAllowlist allowlist, GrepTuning tuning,
                                          std::optional<std::string> workspace = std::nullopt);
std::shared_ptr<SlicedSearch> sliced_glob(std::string pattern, std::string cwd, MountAllowlist allowlist, GlobTuning tuning,
                                          std::optional<std::string> workspace = std::nullopt);

// The steps of a walk one slice takes: enough that going from slice to slice
// costs little next to the walk itself.
inline constexpr std::size_t kSearchSlice = 1024;

// Runs `search` to its answer on the blocking pool within `share`, a slice of
// `slice` steps at a time. Between slices the walk holds no thread and the
// share's other work takes its turn, so a walk over a huge tree keeps no other
// tool waiting for its end; the walk goes on only while the awaiting task does,
// and stops before its next slice once `cancel` is cancelled (`kStoppedText`).
boost::asio::awaitable<ToolResult> search_in_slices(std::reference_wrapper<BlockingShare> share, std::shared_ptr<SlicedSearch> search,
                                                    std::size_t slice = kSearchSlice, std::shared_ptr<CancelToken> cancel = nullptr);

}  // namespace commands::tools
}  // namespace vt
