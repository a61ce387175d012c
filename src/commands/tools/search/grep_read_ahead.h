#pragma once
// tool_grep's read-ahead: the app's one shared set of reader threads searches
// the files that every call's walk queues, ahead of it, and hands each call
// its lines strictly in the order its files were queued. Threads and buffers
// are bounded for the whole app, whatever the number of calls in flight.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/tools/search/grep_file.h"
#include "commands/tools/search/read_ahead_limits.h"

namespace vt::commands::tools {

class GrepReaders;

// One call's files travel in batches of consecutive files, so threads meet
// once per batch rather than once per file; at most `slots` batches are queued
// or in progress at once, and each holds lines within what the answer can
// still take, so memory stays bounded. The shared readers take the calls'
// batches in turn.
class ReadAhead {
public:
    // Takes the lines of the files of one batch; false once no more are wanted.
    using Take = std::function<bool(std::vector<std::string>&&)>;

    using Limits = ReadAheadLimits;

    ReadAhead(const FileSearch& search, const Limits& limits, GrepBudget budget, Take take);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Drops the batches no reader took yet and waits for those in progress.
    ~ReadAhead();

    void push(FileJob job);

    // Hands over every queued file's lines, in order, until none is left or no
    // more are wanted; files may be pushed again afterwards.
    void drain();

private:
    friend class GrepReaders;

    struct Slot {
        std::vector<FileJob> files;
        std::vector<std::string> lines;
        std::size_t line_bytes = 0;  // of `lines` in the answer, each with its line feed
        bool done = false;
    };

    Slot& slot(std::uint64_t sequence) { return slots_[sequence % slots_.size()]; }
    void submit();
    void hand_over();
    // Called by the readers with their lock held.
    bool has_work() const { return !stopped_ && claimed_ < queued_ && active_ < workers_; }
    void search_batch(std::unique_lock<std::mutex>& lock, GrepBuffer& buffer);

    GrepReaders& readers_;
    const FileSearch& search_;
    const unsigned workers_;
    std::size_t batch_size_;  // of the batch being gathered
    const std::size_t largest_batch_;
    const std::size_t files_ahead_;
    std::vector<FileJob> batch_;  // files not yet queued, on the walking thread
    std::vector<Slot> slots_;
    GrepBudget budget_;  // what the answer can take after the lines handed over
    Take take_;
    // What follows is guarded by the readers' lock.
    std::condition_variable head_done_;  // the head batch done (or any, see room_wanted_; once stopped, the last one in progress)
    std::uint64_t queued_ = 0, claimed_ = 0, taken_ = 0;
    std::size_t files_queued_ = 0;  // in the batches queued and not yet searched
    bool room_wanted_ = false;      // the walking thread waits for room to queue a batch
    GrepBudget held_;               // the lines of the batches done and not yet handed over
    unsigned active_ = 0;           // batches being searched
    std::atomic<bool> stopped_ = false;
};

// A read buffer lent to a walking thread for the files it searches itself,
// from the few the app keeps for that; waits while all are lent.
class LentBuffer {
public:
    LentBuffer();
    ~LentBuffer();
    LentBuffer(const LentBuffer&) = delete;
    LentBuffer& operator=(const LentBuffer&) = delete;

    GrepBuffer& get() { return *buffer_; }

private:
    GrepReaders& readers_;
    GrepBuffer* buffer_;
};

}  // namespace vt::commands::tools
