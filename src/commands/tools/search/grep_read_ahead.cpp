#include "commands/tools/search/grep_read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <thread>

namespace vt::commands::tools {

// The app's readers: one thread per core (at most the grep workers' bound),
// each with its own buffer, and as many buffers again to lend to walking
// threads. They live as long as the process.
class GrepReaders {
public:
    static GrepReaders& shared() {
        static std::mutex creating;
        static GrepReaders* readers = nullptr;
        static pid_t owner = 0;
        static std::vector<GrepReaders*> parents;
        std::lock_guard lock(creating);
        // A child made by fork has none of its parent's threads: it starts its own.
        if (!readers || owner != ::getpid()) {
            if (readers) parents.push_back(readers);
            readers = new GrepReaders(default_grep_workers());
            owner = ::getpid();
        }
        return *readers;
    }

    std::mutex mutex;

    // The calls in flight; with the lock held.
    std::size_t calls() const { return calls_.size(); }

    // With the lock held.
    void join(ReadAhead* call) { calls_.push_back(call); }
    void leave(ReadAhead* call) { calls_.erase(std::find(calls_.begin(), calls_.end(), call)); }
    void wake() { work_ready_.notify_one(); }

    GrepBuffer* lend() {
        std::unique_lock lock(mutex);
        buffer_free_.wait(lock, [&] { return !spare_.empty(); });
        GrepBuffer* buffer = spare_.back();
        spare_.pop_back();
        return buffer;
    }

    void give_back(GrepBuffer* buffer) {
        {
            std::lock_guard lock(mutex);
            spare_.push_back(buffer);
        }
        buffer_free_.notify_one();
    }

private:
    explicit GrepReaders(unsigned threads) : buffers_(threads) {
        for (auto& buffer : buffers_) spare_.push_back(&buffer);
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }

    // The next call, in turn, with a batch to search and a reader to spare; with the lock held.
    ReadAhead* next_call() {
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            ReadAhead* call = calls_[(turn_ + i) % calls_.size()];
            if (call->has_work()) {
                turn_ = (turn_ + i + 1) % calls_.size();
                return call;
            }
        }
        return nullptr;
    }

    void work() {
        GrepBuffer buffer;
        std::unique_lock lock(mutex);
        while (true) {
            ReadAhead* call = nullptr;
            work_ready_.wait(lock, [&] { return (call = next_call()) != nullptr; });
            call->search_batch(lock, buffer);
        }
    }

    std::condition_variable work_ready_;
    std::condition_variable buffer_free_;
    std::vector<ReadAhead*> calls_;
    std::size_t turn_ = 0;
    std::vector<GrepBuffer> buffers_;  // to lend
    std::vector<GrepBuffer*> spare_;
    std::vector<std::thread> threads_;
};

LentBuffer::LentBuffer() : readers_(GrepReaders::shared()), buffer_(readers_.lend()) {}

LentBuffer::~LentBuffer() { readers_.give_back(buffer_); }

ReadAhead::ReadAhead(const FileSearch& search, const Limits& limits, GrepBudget budget, Take take)
    : readers_(GrepReaders::shared()),
      search_(search),
      workers_(std::max(limits.workers, 1u)),
      batch_size_(std::max<std::size_t>(limits.batch, 1)),
      largest_batch_(std::max(limits.largest_batch, batch_size_)),
      files_ahead_(limits.files_ahead),
      slots_(std::max<std::size_t>(limits.read_ahead, 1)),
      budget_(budget),
      take_(std::move(take)) {
    std::lock_guard lock(readers_.mutex);
    readers_.join(this);
}

ReadAhead::~ReadAhead() {
    std::unique_lock lock(readers_.mutex);
    stopped_ = true;
    head_done_.wait(lock, [&] { return active_ == 0; });
    readers_.leave(this);
}

void ReadAhead::push(FileJob job) {
    if (batch_.empty()) batch_.reserve(batch_size_);
    batch_.push_back(std::move(job));
    if (batch_.size() >= batch_size_) submit();
}

void ReadAhead::drain() {
    if (!batch_.empty()) submit();
    std::unique_lock lock(readers_.mutex);
    while (true) {
        hand_over();
        if (stopped_ || taken_ == queued_) return;
        head_done_.wait(lock, [&] { return slot(taken_).done; });
    }
}

// Queues the batch, first handing over the finished results at the head and
// waiting while the queue is full.
void ReadAhead::submit() {
    std::unique_lock lock(readers_.mutex);
    while (true) {
        hand_over();
        if (stopped_) {
            batch_.clear();
            return;
        }
        // Room for one batch always; past that, within this call's share of the files queued ahead.
        const std::size_t share = files_ahead_ / std::max<std::size_t>(readers_.calls(), 1);
        if (queued_ == taken_ || (queued_ - taken_ < slots_.size() && files_queued_ + batch_.size() <= share)) break;
        // Woken when the head batch is done, or any batch while this waits for room.
        room_wanted_ = true;
        head_done_.wait(lock);
        room_wanted_ = false;
    }
    Slot& s = slot(queued_++);
    files_queued_ += batch_.size();
    s.files.swap(batch_);
    batch_.clear();
    // Few batches for a search of few files, few meetings of threads for one of many.
    batch_size_ = std::min(batch_size_ * 2, largest_batch_);
    s.lines.clear();
    s.done = false;
    readers_.wake();
}

// Called with the lock held.
void ReadAhead::hand_over() {
    while (!stopped_ && taken_ < queued_ && slot(taken_).done) {
        Slot& s = slot(taken_++);
        held_.lines -= s.lines.size();
        held_.bytes -= s.line_bytes;
        for (const auto& line : s.lines) {
            if (!budget_.take(line)) break;
        }
        // Enough lines: the files still queued or in progress are not needed.
        if (!take_(std::move(s.lines))) stopped_ = true;
    }
}

void ReadAhead::search_batch(std::unique_lock<std::mutex>& lock, GrepBuffer& buffer) {
    const std::uint64_t sequence = claimed_++;
    ++active_;
    Slot& s = slot(sequence);
    // Lines are only ever added, so the answer can take no more than this when
    // this batch's turn comes; nor more than is left after the lines of the
    // batches done ahead of it (batches are taken in their order), so the lines
    // held at once stay within about one answer per batch in progress.
    GrepBudget budget = budget_;
    budget.lines -= std::min(budget.lines, held_.lines);
    budget.bytes -= std::min(budget.bytes, held_.bytes);
    lock.unlock();
    std::vector<std::string> lines;
    {
        // A batch holds runs of files of one folder: each run is opened from its folder.
        HeldFolder held;
        for (const auto& file : s.files) {
            if (budget.spent() || stopped_) break;
            auto found = search_(file, budget, buffer, &held);
            for (const auto& line : found) budget.take(line);
            std::move(found.begin(), found.end(), std::back_inserter(lines));
        }
    }
    // The jobs end here rather than on the walking thread, which has enough to
    // do, and so does their room: a slot waiting for its turn holds only lines.
    const std::size_t files = s.files.size();
    std::vector<FileJob>().swap(s.files);
    lock.lock();
    files_queued_ -= files;
    s.line_bytes = 0;
    for (const auto& line : lines) s.line_bytes += line.size() + 1;
    held_.lines += lines.size();
    held_.bytes += s.line_bytes;
    s.lines = std::move(lines);
    s.done = true;
    --active_;
    // The walking thread waits for the head batch, or, once stopped, for the last one in progress.
    if (sequence == taken_ || room_wanted_ || (stopped_ && active_ == 0)) head_done_.notify_all();
}

}  // namespace vt::commands::tools
