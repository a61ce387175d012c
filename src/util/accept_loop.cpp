#include "util/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <optional>

#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/detached_task.h"
#include "util/peer_owner.h"

namespace vt::util {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kLogPeriod{1};

boost::system::error_code last_error() { return {errno, asio::error::get_system_category()}; }

// Why a new connection is closed at once whoever else is connected, or nothing.
std::optional<std::string> foreign(const tcp::socket& socket) {
    auto owner = loopback_peer_owner(socket);
    if (!owner) return "its owner cannot be told (" + owner.error() + ")";
    if (*owner != ::geteuid()) return "it belongs to another user (uid " + std::to_string(*owner) + ")";
    return std::nullopt;
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// How long a connection turned away for want of places may take to read why.
constexpr std::chrono::seconds kRefusalLinger{2};
// How long, and for how many bytes, its first line is waited for.
constexpr std::chrono::milliseconds kRefusalFirstLine{1000};
constexpr std::size_t kRefusalFirstLineBytes = 64 * 1024;

// Writes what `refusal` makes of the first line to a connection turned away,
// then closes it once the peer has read it and closed too, or after
// kRefusalLinger: closing with the peer's request unread would reset the
// connection and lose the answer.
asio::awaitable<void> refuse_with(tcp::socket socket, Refusal refusal, std::shared_ptr<std::atomic<std::size_t>> lingering) {
    asio::steady_timer deadline(socket.get_executor(), kRefusalLinger);
    deadline.async_wait([&socket](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec) socket.close(ignored);
    });
    asio::steady_timer first_line_due(socket.get_executor(), kRefusalFirstLine);
    first_line_due.async_wait([&socket](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec) socket.cancel(ignored);
    });
    std::string received;
    auto [read_ec, length] = co_await asio::async_read_until(socket, asio::dynamic_buffer(received, kRefusalFirstLineBytes), '\n', kAwait);
    first_line_due.cancel();
    std::string line = refusal(read_ec ? std::string_view() : std::string_view(received).substr(0, length));
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(line), kAwait);
    (void)written;
    boost::system::error_code ec;
    if (!write_ec) socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> scratch;
    while (!write_ec && socket.is_open()) {
        auto [drain_ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
        (void)n;
        if (drain_ec) break;
    }
    deadline.cancel();
    socket.close(ec);
    --*lingering;
}

}  // namespace

namespace detail {

// A listener's places: how many are taken, and the connections that have not
// begun yet, oldest first. Guarded by `mutex`.
struct Places {
    std::mutex mutex;
    std::size_t open = 0;
    std::list<std::weak_ptr<SlotState>> waiting;
};

struct SlotState : std::enable_shared_from_this<SlotState> {
    SlotState(std::shared_ptr<Places> places_in, asio::any_io_executor strand_in, std::string peer_in)
        : places(std::move(places_in)), strand(std::move(strand_in)), timer(strand), peer(std::move(peer_in)) {}

    // Takes the place back when the connection has not begun; true when it did so.
    // Under the places' lock.
    bool take_back_locked() {
        if (begun || taken_back) return false;
        taken_back = true;
        --places->open;
        places->waiting.erase(in_waiting);
        return true;
    }

    // On the strand: closes the connection once its way to close it is known.
    void close_now() {
        if (auto how = std::exchange(close, nullptr)) how();
        else close_due = true;
    }

    const std::shared_ptr<Places> places;
    const asio::any_io_executor strand;
    asio::steady_timer timer;  // the first request's deadline, on the strand
    const std::string peer;
    // Under the places' lock.
    bool begun = false;
    bool taken_back = false;
    std::list<std::weak_ptr<SlotState>>::iterator in_waiting;
    // On the strand.
    std::function<void()> close;
    bool close_due = false;
};

}  // namespace detail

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

ConnectionSlot::ConnectionSlot(std::shared_ptr<detail::SlotState> state) : state_(std::move(state)) {}

ConnectionSlot::~ConnectionSlot() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->places->mutex);
        if (!state_->taken_back) {
            --state_->places->open;
            if (!state_->begun) state_->places->waiting.erase(state_->in_waiting);
        }
        state_->taken_back = true;
    }
    state_->close = nullptr;
    state_->timer.cancel();
}

void ConnectionSlot::until_begun(std::function<void()> close) {
    if (state_->close_due) close();
    else state_->close = std::move(close);
}

void ConnectionSlot::begin() {
    {
        std::lock_guard lock(state_->places->mutex);
        if (state_->begun || state_->taken_back) return;
        state_->begun = true;
        state_->places->waiting.erase(state_->in_waiting);
    }
    state_->close = nullptr;
    state_->timer.cancel();
}

asio::awaitable<void> accept_connections(std::reference_wrapper<tcp::acceptor> acceptor_ref,
                                         std::function<void(tcp::socket, ConnectionSlot)> serve, std::shared_ptr<ListenerLog> log,
                                         std::size_t max_connections, std::chrono::milliseconds first_request_deadline, Refusal refusal) {
    tcp::acceptor& acceptor = acceptor_ref.get();
    // Connections turned away that are still being told why; past as many as the
    // places, the next are closed at once (a flood must not take the descriptors).
    auto lingering = std::make_shared<std::atomic<std::size_t>>(0);
    auto executor = co_await asio::this_coro::executor;
    auto places = std::make_shared<detail::Places>();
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
        // Answers are written whole, in one write each: none may wait for the peer's delayed acknowledgement.
        socket.set_option(tcp::no_delay(true), ec);
        auto peer_endpoint = socket.remote_endpoint(ec);
        const std::string peer = "the connection from " + peer_endpoint.address().to_string() + ":" + std::to_string(peer_endpoint.port());
        auto reason = foreign(socket);
        std::shared_ptr<detail::SlotState> state;
        std::shared_ptr<detail::SlotState> gives_way;
        if (!reason) {
            state = std::make_shared<detail::SlotState>(places, socket.get_executor(), peer);
            std::lock_guard lock(places->mutex);
            // Every place taken: the oldest connection that has not begun gives way.
            while (places->open >= max_connections && !places->waiting.empty()) {
                gives_way = places->waiting.front().lock();
                if (gives_way && gives_way->take_back_locked()) break;
                // Only a connection whose serving never began could be left here.
                places->waiting.pop_front();
                gives_way.reset();
            }
            if (places->open >= max_connections) {
                reason = std::to_string(max_connections) + " connections are open already";
            } else {
                ++places->open;
                state->in_waiting = places->waiting.insert(places->waiting.end(), state);
            }
        }
        if (gives_way) {
            log->refused(gives_way->peer + ": it had sent no request when a newer connection needed its place");
            asio::post(gives_way->strand, [gives_way] { gives_way->close_now(); });
        }
        if (reason) {
            log->refused(peer + ": " + *reason);
            // Only the app's own user's clients are told why (the places were all taken).
            if (state && refusal && lingering->load() < max_connections) {
                ++*lingering;
                auto strand = socket.get_executor();
                asio::co_spawn(strand, refuse_with(std::move(socket), refusal, lingering), detached_logged("refusal of a connection"));
                continue;
            }
            socket.close(ec);
            continue;
        }
        state->timer.expires_after(first_request_deadline);
        state->timer.async_wait(
            [weak = std::weak_ptr<detail::SlotState>(state), log, first_request_deadline](const boost::system::error_code& error) {
                if (error) return;
                auto slot = weak.lock();
                if (!slot) return;
                {
                    std::lock_guard lock(slot->places->mutex);
                    if (!slot->take_back_locked()) return;
                }
                log->refused(slot->peer + ": no request came within " + seconds_text(first_request_deadline));
                slot->close_now();
            });
        serve(std::move(socket), ConnectionSlot(std::move(state)));
    }
}

}  // namespace vt::util
