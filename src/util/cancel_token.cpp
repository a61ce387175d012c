/*
 * Runs the registered hooks once on cancel, under the one mutex that also guards adding and
 * removing hooks, and builds an awaitable wait on top of that.
 */
#include "util/cancel_token.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt {

void CancelToken::cancel() {
    std::lock_guard lock(mutex_);
    // exchange lets only the first call run the hooks; running them under the mutex is what makes
    // ~Hook wait for a run under way.
    if (cancelled_.exchange(true)) return;
    for (auto& [id, hook] : hooks_) hook();
    hooks_.clear();
}

CancelToken::Hook CancelToken::on_cancel(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    if (cancelled_.load()) {
        hook();
        return Hook();
    }
    const auto id = ++next_id_;
    hooks_.emplace(id, std::move(hook));
    return Hook(this, id);
}

CancelToken::Hook::Hook(Hook&& other) noexcept : token_(other.token_), id_(other.id_) { other.token_ = nullptr; }

CancelToken::Hook::~Hook() {
    if (!token_) return;
    std::lock_guard lock(token_->mutex_);
    token_->hooks_.erase(id_);
}

boost::asio::awaitable<void> until_cancelled(std::shared_ptr<CancelToken> token) {
    // A channel is the one waitable object safe to signal from another thread.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal(co_await boost::asio::this_coro::executor, 1);
    // hook is declared after signal, so it is destroyed first and takes the callback off before
    // the channel it sends to goes away.
    auto hook = token->on_cancel([&signal] { signal.try_send(boost::system::error_code{}); });
    co_await signal.async_receive(boost::asio::use_awaitable);
}

}  // namespace vt
