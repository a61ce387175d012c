#pragma once
// How far tool_grep's read-ahead may go: the part of GrepTuning that
// grep_read_ahead reads, apart so that it needs nothing of the search tools.

#include <cstddef>

namespace vt::commands::tools {

// The number of worker threads tool_grep uses on this machine.
unsigned default_grep_workers();

struct ReadAheadLimits {
    // The app's shared reader threads that may search this call's files at
    // once, ahead of the walk; 0 searches on the calling thread alone.
    unsigned workers = default_grep_workers();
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
};

}  // namespace vt::commands::tools
