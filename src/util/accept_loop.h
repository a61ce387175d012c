#pragma once
// The listening sockets of the app and their accept loops. Every listener is on
// the loopback interface, where any account of the machine can connect; each
// serves the app's own user alone, and no more connections than it allows.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/logger.h>

#include "util/result.h"

namespace vt::util {

// A TCP socket listening on `endpoint` with room for `backlog` pending
// connections, closed on exec from its creation on. Fails with the system's text
// (e.g. "Address already in use").
Result<boost::asio::ip::tcp::acceptor> listen_on(const boost::asio::any_io_executor& executor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint, bool reuse_address, int backlog);

// The log lines of one listener, each starting with its tag. Refusals come in
// floods when someone opens connections by the thousand, so they are written
// at most once a second: a refusal after a quiet second is written at once as
// "TAG refused WHAT"; those within the second after a written line are counted,
// and when that second is over one line sums them up:
// "TAG refused N more connection(s) in the last second (the latest: WHAT)".
class ListenerLog : public std::enable_shared_from_this<ListenerLog> {
public:
    // Made shared only (its timer holds it weakly).
    static std::shared_ptr<ListenerLog> make(boost::asio::any_io_executor executor, std::shared_ptr<spdlog::logger> logger,
                                             std::string tag);

    // Called from any thread.
    void refused(const std::string& what);

    spdlog::logger& logger() const { return *logger_; }
    const std::string& tag() const { return tag_; }

    ListenerLog(boost::asio::any_io_executor executor, std::shared_ptr<spdlog::logger> logger, std::string tag);

private:
    void sum_up();

    std::shared_ptr<spdlog::logger> logger_;
    std::string tag_;
    std::mutex mutex_;
    boost::asio::steady_timer timer_;
    bool written_once_ = false;
    bool summing_ = false;
    std::chrono::steady_clock::time_point last_line_;
    std::size_t unwritten_ = 0;
    std::string latest_;
};

namespace detail {
struct Places;
struct SlotState;
}  // namespace detail

// One of a listener's connection places: held by a connection for its life.
// Until the connection has begun (its first request has come whole) the place
// is only lent: it is taken back, and the connection closed, when the first
// request has not come within the listener's deadline, or when all places are
// taken and a newer connection needs one (the oldest such connection gives way).
// An idle connection that sends nothing, as a browser's preconnect does, so never
// keeps the app's own clients out. A connection that has begun keeps its place
// while idle.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<detail::SlotState> state);
    ~ConnectionSlot();
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // How to close the connection should its place be taken back; called once, at
    // the start of serving, on the connection's strand, where `close` then runs.
    void until_begun(std::function<void()> close);
    // The first request has come whole: the place is the connection's now. On the
    // connection's strand.
    void begin();

private:
    std::shared_ptr<detail::SlotState> state_;
};

// How long every listener of the app gives a new connection to send its first
// request (or line) whole, when the caller sets no other deadline.
inline constexpr std::chrono::milliseconds kFirstRequestDeadline{10000};

// What a connection turned away for want of places is told, made from its first
// line, which is waited for a moment (empty when none came whole by then).
using Refusal = std::function<std::string(std::string_view first_line)>;

// Accepts connections on `acceptor` until it is closed. Each connection is made
// close-on-exec and given a strand of its own (its socket's executor, on which its
// work must run: a deadline's handler and the connection's coroutine then never
// run at once). A connection from a process of another user, or one whose owner
// cannot be told, is closed at once, as a refusal "the connection from
// ADDRESS:PORT: REASON" on `log`; so is one past `max_connections` open at once
// when every open one has begun (it is first written what `refusal` makes of its
// first line, when given, and given a moment to read it). Any other is handed to
// `serve` with its place, which it holds until `first_request_deadline` has passed
// unless it begins first (see ConnectionSlot); a connection closed so is logged
// as a refusal too.
// A failed accept (most often: the process has no descriptor left) is logged as
// "TAG accept error: MESSAGE" and tried again after a pause of 10 ms that doubles
// up to 1 s while the failures go on, so the listener neither gives up nor spins.
// The caller keeps the acceptor alive until the loop ends.
boost::asio::awaitable<void> accept_connections(std::reference_wrapper<boost::asio::ip::tcp::acceptor> acceptor,
                                                std::function<void(boost::asio::ip::tcp::socket, ConnectionSlot)> serve,
                                                std::shared_ptr<ListenerLog> log, std::size_t max_connections,
                                                std::chrono::milliseconds first_request_deadline, Refusal refusal = {});

}  // namespace vt::util
