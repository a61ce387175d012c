#include "util/blocking.h"

namespace vt {

boost::asio::thread_pool& blocking_pool() {
    // Never destroyed: tasks may still hold it while the process exits.
    static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
    return *pool;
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
    boost::asio::post(blocking_pool(), [this, job = std::move(job)]() mutable { job->run(*this); });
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
