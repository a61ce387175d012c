#include "commands/tools/grep_read_ahead.h"

#include <algorithm>
#include <iterator>

namespace vt::commands::tools {

ReadAhead::ReadAhead(const FileSearch& search, unsigned workers, std::size_t batch, std::size_t slots, GrepBudget budget, Take take)
    : search_(search),
      batch_size_(std::max<std::size_t>(batch, 1)),
      slots_(std::max<std::size_t>(slots, 1)),
      budget_(budget),
      take_(std::move(take)) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    work_ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void ReadAhead::push(FileJob job) {
    batch_.push_back(std::move(job));
    if (batch_.size() >= batch_size_) submit();
}

void ReadAhead::drain() {
    if (!batch_.empty()) submit();
    std::unique_lock lock(mutex_);
    while (true) {
        hand_over();
        if (stopped_ || taken_ == queued_) return;
        head_done_.wait(lock, [&] { return slot(taken_).done; });
    }
}

// Queues the batch, first handing over the finished results at the head and
// waiting while the queue is full.
void ReadAhead::submit() {
    std::unique_lock lock(mutex_);
    while (true) {
        hand_over();
        if (stopped_) {
            batch_.clear();
            return;
        }
        if (queued_ - taken_ < slots_.size()) break;
        head_done_.wait(lock, [&] { return slot(taken_).done; });
    }
    Slot& s = slot(queued_++);
    s.files.swap(batch_);
    batch_.clear();
    s.lines.clear();
    s.done = false;
    work_ready_.notify_one();
}

// Called with the lock held.
void ReadAhead::hand_over() {
    while (!stopped_ && taken_ < queued_ && slot(taken_).done) {
        Slot& s = slot(taken_++);
        for (const auto& line : s.lines) {
            if (!budget_.take(line)) break;
        }
        s.files.clear();
        if (!take_(std::move(s.lines))) {
            // Enough lines: the files still queued or in progress are not needed.
            stopped_ = true;
            work_ready_.notify_all();
        }
    }
}

void ReadAhead::work() {
    std::vector<char> buffer;
    std::unique_lock lock(mutex_);
    while (true) {
        work_ready_.wait(lock, [&] { return stopped_ || claimed_ < queued_; });
        if (stopped_) return;
        const std::uint64_t sequence = claimed_++;
        Slot& s = slot(sequence);
        // Lines are only ever added, so the answer can take no more than this when this batch's turn comes.
        GrepBudget budget = budget_;
        lock.unlock();
        std::vector<std::string> lines;
        for (const auto& file : s.files) {
            if (budget.spent() || stopped_) break;
            auto found = search_(file, budget, buffer);
            for (const auto& line : found) budget.take(line);
            std::move(found.begin(), found.end(), std::back_inserter(lines));
        }
        lock.lock();
        s.lines = std::move(lines);
        s.done = true;
        if (sequence == taken_) head_done_.notify_one();
    }
}

}  // namespace vt::commands::tools
