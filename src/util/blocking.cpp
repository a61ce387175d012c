#include "util/blocking.h"

#include <system_error>

#include "util/log.h"

namespace vt {

BlockingPool::BlockingPool(unsigned threads, StartThread start)
    : work_(boost::asio::make_work_guard(context_)), wanted_(threads), start_(std::move(start)) {}

BlockingPool::~BlockingPool() {
    work_.reset();
    context_.stop();
    std::lock_guard lock(mutex_);
    for (auto& thread : threads_) thread.join();
}

bool BlockingPool::ready(std::string& why) {
    std::lock_guard lock(mutex_);
    while (threads_.size() < wanted_) {
        try {
            threads_.push_back(start_([this] { context_.run(); }));
        } catch (const std::exception& e) {
            // Said once a refusal, not at every job that finds a thread missing.
            if (refusal_.empty()) {
                log::get("vaxo_trel_lib::util::blocking")
                    ->warn("[blocking] {} of {} threads for blocking work run; the system refused another: {}", threads_.size(), wanted_,
                           e.what());
            }
            refusal_ = e.what();
            break;
        }
    }
    if (!threads_.empty()) return true;
    why = "VaxoTrel could not start a thread for its work (" + refusal_ +
          "): the system's limit on memory, address space or threads for it is reached";
    return false;
}

BlockingPool& blocking_threads() {
    // Never destroyed: tasks may still hold it while the process exits.
    static auto* pool = new BlockingPool(kBlockingThreads);
    return *pool;
}

boost::asio::io_context& blocking_pool() {
    std::string why;
    (void)blocking_threads().ready(why);
    return blocking_threads().context();
}

void BlockingShare::enqueue(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(mutex_);
        if (running_ >= limit_) {
            waiting_.push_back(std::move(job));
            return;
        }
        ++running_;
    }
    start(std::move(job));
}

void BlockingShare::start(std::unique_ptr<Job> job) {
    BlockingPool& pool = pool_ ? *pool_ : blocking_threads();
    std::string why;
    if (pool.ready(why)) {
        // The job passes to the pool only once it has taken it: a hand-over that fails keeps it here.
        Job* handed = job.get();
        try {
            boost::asio::post(pool.context(), [this, handed] { std::unique_ptr<Job>(handed)->run(*this); });
            (void)job.release();
            return;
        } catch (const std::exception& e) {
            // The job stays with the caller when its hand-over could not be made.
            why = std::string("Internal error: ") + e.what();
        }
    }
    // Refused on this thread: its place goes to the next waiting job, as after a run.
    job->refuse(*this, why);
}

void BlockingShare::finished() {
    std::unique_ptr<Job> next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            --running_;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    start(std::move(next));
}

}  // namespace vt
