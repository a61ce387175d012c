#pragma once
// tool_grep with a say in how it spreads the reading of files over threads
// (its answer is the same whatever the setting), both search tools with hooks
// into their walks, and both as their commands run them: a slice of the walk
// at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/tools/host_tools.h"

namespace vt {

class BlockingShare;

namespace commands::tools {

// The number of worker threads tool_grep uses on this machine.
unsigned default_grep_workers();

struct GrepTuning {
    // The app's shared reader threads that may search this call's files at
    // once, ahead of the walk; 0 searches on the calling thread alone.
    unsigned workers = default_grep_workers();
    // Files searched on the calling thread before the readers take over, so a small search waits for no other thread.
    std::size_t inline_files = 64;
    // Consecutive files handed to a worker at once: this many in the first
    // batch, twice as many in each next one, up to `largest_batch`.
    std::size_t batch = 16;
    std::size_t largest_batch = 128;
    // Batches queued or being searched ahead of the one whose lines come next.
    std::size_t read_ahead = 64;
    // Files queued ahead of the walks of all calls in flight, shared out
    // evenly among them (always room for one batch): one call gets far enough
    // ahead that a long file does not hold up the readers, many calls together
    // keep no more files waiting than one.
    std::size_t files_ahead = 8192;
    // Called on the walking thread after each folder is listed, before any of its files is read.
    std::function<void(const std::string& folder)> listed;
    // Called on the walking thread with each file to be searched, before it is read.
    std::function<void(const std::string& file)> queued;
    // Called on the walking thread once the searched path's place is judged, before it is opened.
    AfterCheck after_check;
};

ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist, const GrepTuning& tuning, const std::optional<std::string>& workspace = std::nullopt);

struct GlobTuning {
    // Called after each folder's entries are read (listed, or the one name a
    // component spells looked up), before any of them is opened.
    std::function<void(const std::string& folder)> listed;
    // Called once the base folder's place is judged, before it is opened.
    AfterCheck after_check;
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

// `workspace` confines the search as for glob and grep in host_tools.h.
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
