#pragma once
// Tells running work that whoever asked for it has gone (a page's connection
// closed): the work stops at its next step, or is stopped through a hook.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace vt {

class CancelToken {
public:
    class Hook;

    bool cancelled() const { return cancelled_.load(); }

    // Cancels once, from any thread: the hooks run here, in the order they came.
    void cancel();

    // Runs `hook` when the token is cancelled, at once (here) when it already is.
    // The hook must be quick and must not touch the token. Destroying the
    // returned handle takes the hook off, and waits for a run of it under way.
    [[nodiscard]] Hook on_cancel(std::function<void()> hook);

    class Hook {
    public:
        Hook() = default;
        ~Hook();
        Hook(Hook&& other) noexcept;
        Hook& operator=(Hook&&) = delete;
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;

    private:
        friend class CancelToken;
        Hook(CancelToken* token, std::uint64_t id) : token_(token), id_(id) {}
        CancelToken* token_ = nullptr;
        std::uint64_t id_ = 0;
    };

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> hooks_;
};

// Completes once `token` is cancelled. Meant as one side of `||` (Asio's
// awaitable operators): when the other side ends first, this wait is cancelled
// and ends without holding anything.
boost::asio::awaitable<void> until_cancelled(std::shared_ptr<CancelToken> token);

}  // namespace vt
