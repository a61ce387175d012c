#pragma once
// tool_grep's read-ahead pool: worker threads search the files the walk
// queues, ahead of it, and hand the lines back strictly in the order the files
// were queued.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/tools/grep_file.h"

namespace vt::commands::tools {

// Files travel in batches of consecutive files, so threads meet once per batch
// rather than once per file; at most `slots` batches are queued or in progress
// at once, and each holds lines within what the answer can still take, so
// memory stays bounded.
class ReadAhead {
public:
    // Takes the lines of the files of one batch; false once no more are wanted.
    using Take = std::function<bool(std::vector<std::string>&&)>;

    ReadAhead(const FileSearch& search, unsigned workers, std::size_t batch, std::size_t slots, GrepBudget budget, Take take);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();

    void push(FileJob job);

    // Hands over every queued file's lines, in order, until none is left or no
    // more are wanted; files may be pushed again afterwards.
    void drain();

private:
    struct Slot {
        std::vector<FileJob> files;
        std::vector<std::string> lines;
        bool done = false;
    };

    Slot& slot(std::uint64_t sequence) { return slots_[sequence % slots_.size()]; }
    void submit();
    void hand_over();
    void work();

    const FileSearch& search_;
    const std::size_t batch_size_;
    std::vector<FileJob> batch_;  // files not yet queued, on the walking thread
    std::vector<Slot> slots_;
    GrepBudget budget_;  // what the answer can take after the lines handed over
    Take take_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable head_done_;
    std::uint64_t queued_ = 0, claimed_ = 0, taken_ = 0;
    std::atomic<bool> stopped_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vt::commands::tools
