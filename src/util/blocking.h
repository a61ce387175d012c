#pragma once
// Blocking work (system calls that may wait: name resolution, large file
// copies, the agent's file tools and searches) runs on a separate pool so it
// never stalls the runtime's threads.
//
// Every kind of work on the pool has a share of its own, and the shares add up
// to the pool's threads: however long one kind's jobs wait on the system (a
// name server that never answers, a search of a huge tree, a credential prompt
// left open), every other kind still finds its threads free.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt {

// The shares of the blocking pool, by kind of work.
// The agent's file tools, glob and grep (`host_tool_share`).
inline constexpr unsigned kHostToolThreads = 4;
// Name resolution (`lookup_share`).
inline constexpr unsigned kLookupThreads = 2;
// The page's SQL statements, which run one at a time anyway.
inline constexpr unsigned kSqlThreads = 1;
// Calls to the credential store, which may wait minutes on a prompt.
inline constexpr unsigned kCredentialThreads = 1;
// The WhatsApp session store (its file and its key in the credential store).
inline constexpr unsigned kSessionStoreThreads = 1;
// The walks for the places a container must not see, before its start.
inline constexpr unsigned kContainerMaskThreads = 1;

// The threads of the blocking pool: one for each place of every share.
inline constexpr unsigned kBlockingThreads =
    kHostToolThreads + kLookupThreads + kSqlThreads + kCredentialThreads + kSessionStoreThreads + kContainerMaskThreads;

// The process-wide pool for blocking work; lives until the process ends.
boost::asio::thread_pool& blocking_pool();

// A share of the blocking pool for one kind of work: at most `limit` of its jobs
// hold pool threads at once, the others wait their turn in the order they came,
// holding no thread, so that kind of work never takes a thread the pool keeps
// for another kind.
class BlockingShare {
public:
    explicit BlockingShare(unsigned limit) : limit_(limit == 0 ? 1 : limit) {}
    BlockingShare(const BlockingShare&) = delete;
    BlockingShare& operator=(const BlockingShare&) = delete;

    unsigned limit() const { return limit_; }

    // One job: it does its work, gives its place up (`finished`) and only then
    // hands its result back, so whoever awaits the result may let the share go.
    struct Job {
        virtual ~Job() = default;
        virtual void run(BlockingShare& share) = 0;
    };

    // Runs `job` on the blocking pool in its turn.
    void enqueue(std::unique_ptr<Job> job);
    // Runs `work` on the blocking pool in its turn. The share must outlive it.
    template <class F>
    void submit(F work) {
        enqueue(std::make_unique<Plain<F>>(std::move(work)));
    }
    // Called by a running job: its place goes to the next waiting job.
    void finished();

private:
    template <class F>
    struct Plain final : Job {
        explicit Plain(F f) : work(std::move(f)) {}
        void run(BlockingShare& share) override {
            work();
            share.finished();
        }
        F work;
    };

    void start(std::unique_ptr<Job> job);

    const unsigned limit_;
    std::mutex mutex_;
    unsigned running_ = 0;
    std::deque<std::unique_ptr<Job>> waiting_;
};

namespace detail {

// Resumes the awaiting caller with `value` on its own executor. The work guard
// travels with the value: once the caller may resume, nothing here touches its
// executor, which may end with the caller.
template <class Handler, class Guard, class Value>
void hand_back(Handler handler, Guard guard, Value value) {
    namespace asio = boost::asio;
    auto executor = asio::prefer(guard.get_executor(), asio::execution::outstanding_work.untracked);
    asio::dispatch(executor, [handler = std::move(handler), value = std::move(value), guard = std::move(guard)]() mutable {
        std::move(handler)(std::move(value));
    });
}

template <class F, class Handler, class Guard>
struct SharedJob final : BlockingShare::Job {
    SharedJob(F w, Handler h, Guard g) : work(std::move(w)), handler(std::move(h)), guard(std::move(g)) {}
    void run(BlockingShare& share) override {
        auto value = work();
        share.finished();
        hand_back(std::move(handler), std::move(guard), std::move(value));
    }
    F work;
    Handler handler;
    Guard guard;
};

template <class F>
struct RunBlocking {
    F work;
    BlockingShare* share;

    template <class Handler>
    void operator()(Handler handler) {
        namespace asio = boost::asio;
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        share->enqueue(std::make_unique<SharedJob<F, Handler, decltype(guard)>>(std::move(work), std::move(handler), std::move(guard)));
    }
};

}  // namespace detail

// Runs `work` on the blocking pool within `share` and resumes the caller on its
// own executor with the value. `work` must not throw. A plain function, not a
// coroutine: GCC 12 (docs/ARCHITECTURE.md).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingShare& share, F work) {
    using R = std::invoke_result_t<F>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(detail::RunBlocking<F>{std::move(work), &share},
                                                                                      boost::asio::use_awaitable);
}

}  // namespace vt
