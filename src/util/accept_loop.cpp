#include "util/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/peer_owner.h"

namespace vt::util {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kLogPeriod{1};

boost::system::error_code last_error() { return {errno, asio::error::get_system_category()}; }

// Why a new connection is closed at once, or nothing when it may be served.
std::optional<std::string> refusal(const tcp::socket& socket, std::size_t open, std::size_t max_connections) {
    if (open >= max_connections) return std::to_string(max_connections) + " connections are open already";
    auto owner = loopback_peer_owner(socket);
    if (!owner) return "its owner cannot be told (" + owner.error() + ")";
    if (*owner != ::geteuid()) return "it belongs to another user (uid " + std::to_string(*owner) + ")";
    return std::nullopt;
}

}  // namespace

Result<tcp::acceptor> listen_on(const asio::any_io_executor& executor, const tcp::endpoint& endpoint, bool reuse_address, int backlog) {
    // Asio opens sockets without SOCK_CLOEXEC: the descriptor is made here, so that
    // no program started meanwhile by another thread can inherit it.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(last_error().message());
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail(ec.message());
    }
    if (reuse_address) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(backlog, ec);
    if (ec) return fail(ec.message());
    return acceptor;
}

std::shared_ptr<ListenerLog> ListenerLog::make(asio::any_io_executor executor, std::shared_ptr<spdlog::logger> logger, std::string tag) {
    return std::make_shared<ListenerLog>(std::move(executor), std::move(logger), std::move(tag));
}

ListenerLog::ListenerLog(asio::any_io_executor executor, std::shared_ptr<spdlog::logger> logger, std::string tag)
    : logger_(std::move(logger)), tag_(std::move(tag)), timer_(std::move(executor)) {}

void ListenerLog::refused(const std::string& what) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!summing_ && (!written_once_ || now - last_line_ >= kLogPeriod)) {
        logger_->warn("{} refused {}", tag_, what);
        written_once_ = true;
        last_line_ = now;
        return;
    }
    ++unwritten_;
    latest_ = what;
    if (summing_) return;
    summing_ = true;
    timer_.expires_at(last_line_ + kLogPeriod);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->sum_up();
    });
}

void ListenerLog::sum_up() {
    std::lock_guard lock(mutex_);
    summing_ = false;
    if (unwritten_ == 0) return;
    logger_->warn("{} refused {} more connection{} in the last second (the latest: {})", tag_, unwritten_, unwritten_ == 1 ? "" : "s",
                  latest_);
    last_line_ = std::chrono::steady_clock::now();
    unwritten_ = 0;
    latest_.clear();
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) { ++*open_; }

ConnectionSlot::~ConnectionSlot() {
    if (open_) --*open_;
}

asio::awaitable<void> accept_connections(std::reference_wrapper<tcp::acceptor> acceptor_ref,
                                         std::function<void(tcp::socket, ConnectionSlot)> serve, std::shared_ptr<ListenerLog> log,
                                         std::size_t max_connections) {
    tcp::acceptor& acceptor = acceptor_ref.get();
    auto executor = co_await asio::this_coro::executor;
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    boost::system::error_code ec;
    const auto protocol = acceptor.local_endpoint(ec).protocol();
    // Accepting is done here with accept4, the one call that makes the connection
    // close-on-exec as it is made; waiting for it is left to the reactor.
    acceptor.native_non_blocking(true, ec);
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
        if (!acceptor.is_open()) co_return;
        int fd = -1;
        if (!wait_ec) {
            fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            // Gone before it was taken: the next one is waited for.
            if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)) continue;
            if (fd < 0) wait_ec = last_error();
        }
        if (wait_ec) {
            log->logger().error("{} accept error: {}", log->tag(), wait_ec.message());
            // Waiting lets other connections close and give their descriptors back.
            backoff = std::min(std::chrono::milliseconds(1000), std::max(std::chrono::milliseconds(10), backoff * 2));
            asio::steady_timer timer(executor, backoff);
            co_await timer.async_wait(kAwait);
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        tcp::socket socket(asio::make_strand(acceptor.get_executor()));
        socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            log->logger().error("{} accept error: {}", log->tag(), ec.message());
            continue;
        }
        if (auto reason = refusal(socket, open->load(), max_connections)) {
            auto peer = socket.remote_endpoint(ec);
            log->refused("the connection from " + peer.address().to_string() + ":" + std::to_string(peer.port()) + ": " + *reason);
            socket.close(ec);
            continue;
        }
        serve(std::move(socket), ConnectionSlot(open));
    }
}

}  // namespace vt::util
