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
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/result.h"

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

// Threads for blocking work. They start one at a time when work first needs
// them, so a thread the system refuses (its limit on threads, memory or address
// space) leaves the others running: the pool goes on with the threads it has
// and tries the missing ones again with later work. While it has none, work is
// refused with the reason (`ready`), never left waiting for a thread.
class BlockingPool {
public:
    // Starts a thread running `body`; throws (std::system_error) when the system refuses one.
    using StartThread = std::function<std::thread(std::function<void()> body)>;

    explicit BlockingPool(unsigned threads, StartThread start = default_start);
    // Stops the threads and waits for them (the process's own pool is never destroyed).
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Starts the threads not running yet; false, with the reason in `why`, while none runs.
    bool ready(std::string& why);
    boost::asio::io_context& context() { return context_; }

private:
    static std::thread default_start(std::function<void()> body) { return std::thread(std::move(body)); }

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    const unsigned wanted_;
    const StartThread start_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;  // guarded by mutex_
    std::string refusal_;               // guarded by mutex_: why the last thread could not start
};

// The process's pool for blocking work, its threads started; lives until the process ends.
BlockingPool& blocking_threads();
boost::asio::io_context& blocking_pool();

// A share of the blocking pool for one kind of work: at most `limit` of its jobs
// hold pool threads at once, the others wait their turn in the order they came,
// holding no thread, so that kind of work never takes a thread the pool keeps
// for another kind.
class BlockingShare {
public:
    // `pool`: the process's pool when none is given.
    explicit BlockingShare(unsigned limit, BlockingPool* pool = nullptr) : limit_(limit == 0 ? 1 : limit), pool_(pool) {}
    BlockingShare(const BlockingShare&) = delete;
    BlockingShare& operator=(const BlockingShare&) = delete;

    unsigned limit() const { return limit_; }

    // One job: it does its work, gives its place up (`finished`) and only then
    // hands its result back, so whoever awaits the result may let the share go.
    // A job the pool cannot take (it has no thread) is refused instead, on the
    // caller's thread: it gives its place up and answers the failure, or, when its
    // result cannot tell one, does its work there.
    struct Job {
        virtual ~Job() = default;
        virtual void run(BlockingShare& share) = 0;
        virtual void refuse(BlockingShare& share, const std::string& why) = 0;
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
        void refuse(BlockingShare& share, const std::string&) override { run(share); }
        F work;
    };

    void start(std::unique_ptr<Job> job);

    const unsigned limit_;
    BlockingPool* const pool_;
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

// As hand_back, for a caller still inside its own call: resumed later, never from within it.
template <class Handler, class Guard, class Value>
void hand_back_later(Handler handler, Guard guard, Value value) {
    namespace asio = boost::asio;
    auto executor = asio::prefer(guard.get_executor(), asio::execution::outstanding_work.untracked);
    asio::post(executor, [handler = std::move(handler), value = std::move(value), guard = std::move(guard)]() mutable {
        std::move(handler)(std::move(value));
    });
}

// A result that can tell a failure (a `Result`) carries one that escaped the work
// (memory that could not be had) and a job the pool could not take.
template <class R>
inline constexpr bool kCanTellFailure = std::is_constructible_v<R, Error>;

template <class F>
std::invoke_result_t<F> attempt(F& work) {
    using R = std::invoke_result_t<F>;
    if constexpr (kCanTellFailure<R>) {
        try {
            return work();
        } catch (const std::exception& e) {
            return R(fail(std::string("Internal error: ") + e.what()));
        }
    } else {
        return work();
    }
}

template <class F, class Handler, class Guard>
struct SharedJob final : BlockingShare::Job {
    SharedJob(F w, Handler h, Guard g) : work(std::move(w)), handler(std::move(h)), guard(std::move(g)) {}
    void run(BlockingShare& share) override {
        auto value = attempt(work);
        share.finished();
        hand_back(std::move(handler), std::move(guard), std::move(value));
    }
    void refuse(BlockingShare& share, const std::string& why) override {
        using R = std::invoke_result_t<F>;
        if constexpr (kCanTellFailure<R>) {
            R value(fail(why));
            share.finished();
            hand_back_later(std::move(handler), std::move(guard), std::move(value));
        } else {
            auto value = work();
            share.finished();
            hand_back_later(std::move(handler), std::move(guard), std::move(value));
        }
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
// own executor with the value. `work` must not throw, unless its result can tell
// a failure (a `Result`): the exception is then its failure. While the pool has
// no thread, such a result is the failure to start one. A plain function, not a
// coroutine: GCC 12 (docs/ARCHITECTURE.md).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingShare& share, F work) {
    using R = std::invoke_result_t<F>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(detail::RunBlocking<F>{std::move(work), &share},
                                                                                      boost::asio::use_awaitable);
}

}  // namespace vt
