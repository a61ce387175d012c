#include "mcp_server/mcp_server.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mcp_server/json_rpc.h"
#include "mcp_server/tools.h"
#include "util/accept_loop.h"
#include "util/detached_task.h"
#include "util/log.h"
#include "util/peer_owner.h"
#include "util/text_trim.h"
#include "util/log_safe.h"
#include "util/utf8.h"

namespace vt::mcp_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vaxo_trel_lib::mcp_server"); }

// The reply to a line that is no request; its id cannot be told, so it is null.
std::string error_reply(int code, const std::string& message) {
    Json error = sorted(SortedJson{{"code", code}, {"message", message}});
    return write_response(Json(nullptr), nullptr, &error);
}
std::string parse_error_reply() { return error_reply(-32700, "Parse error"); }
std::string invalid_request_reply() { return error_reply(-32600, "Invalid Request"); }

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What a connection that has sent no request is told when its place is taken
// back: a notification, as there is no request to answer.
std::string place_taken_back_notice() {
    SortedJson params = {{"data",
                          "Connection closed: it sent no request in time, or all places were taken and a newer connection "
                          "needed its place; connect again and send a request at once"},
                         {"level", "error"},
                         {"logger", "VaxoTrel"}};
    return to_compact_text(sorted(SortedJson{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", params}})) + "\n";
}

Json initialize_result() {
    SortedJson result = {{"capabilities", {{"tools", SortedJson::object()}}},
                         {"protocolVersion", "2024-11-05"},
                         {"serverInfo", {{"name", "VaxoTrel"}, {"version", kAppVersion}}}};
    return sorted(result);
}

Json method_not_found(const std::string& method) {
    return sorted(SortedJson{{"code", -32601}, {"message", "Method not found: " + method}});
}

// A request of the connection, queued or under way, that the client may cancel.
struct Running {
    Json id;
    bool cancelled = false;  // by the client: answered with nothing
    // Stops the tool's outbound work at once: cancelled by the client, or when the connection ends.
    std::shared_ptr<CancelToken> stop = std::make_shared<CancelToken>();
    // Wakes the connection's writer: the reply, or nothing once cancelled.
    using Done = asio::experimental::channel<void(boost::system::error_code, std::optional<std::string>)>;
    std::shared_ptr<Done> done;
};

// One line of a connection, read ahead of the replies: a request to carry out,
// a reply decided when it was read (an error), or the end of the connection.
struct Job {
    std::optional<JsonRpcRequest> request;
    std::shared_ptr<Running> running;  // with the request
    std::optional<std::string> reply;
    bool last = false;  // the connection closes after this one
    // The client may still be sending: the close waits a moment after the reply,
    // so that the unread rest does not reset the connection before the reply is read.
    bool linger = false;
};

// How long a connection that is closed after an error reply stays to let it be read.
constexpr std::chrono::seconds kCloseLinger{1};

using JobQueue = asio::experimental::channel<void(boost::system::error_code, Job)>;

// Requests read ahead while one is under way, so a cancellation is seen during a call.
constexpr std::size_t kQueuedRequests = 4;
// Tool calls of one connection running at once, given-up ones included.
constexpr std::size_t kToolCallsInFlight = 4;

// The tool calls of one connection still running, those the client gave up
// included until they have stopped (a tool stops its outbound request at once,
// and ends at its next step). Past kToolCallsInFlight the next call waits until
// one has ended, so a client that calls and cancels in a loop holds a few calls'
// work at a time, not thousands.
struct Flight {
    explicit Flight(asio::any_io_executor executor) : changed(std::move(executor)) {}
    std::size_t running = 0;
    // Wakes a call waiting for its place (cancelled, as a condition): a call ended, or the waiting one was cancelled.
    asio::steady_timer changed;
};

// Queues the connection's last job: its end, after `reply` when given.
asio::awaitable<void> end_with(std::reference_wrapper<JobQueue> queue, std::optional<std::string> reply, bool linger = false) {
    // A named local moved in: GCC 12 (docs/ARCHITECTURE.md).
    Job end{std::nullopt, nullptr, std::move(reply), true, linger};
    (void)co_await queue.get().async_send(boost::system::error_code{}, std::move(end), kAwait);
}

// Stops the work of every request of the connection not yet answered when the
// reader ends: the client has gone, or stopped sending (a reply it may still
// read then says the call was cancelled).
struct StopLiveOnEnd {
    std::deque<std::shared_ptr<Running>>& live;
    ~StopLiveOnEnd() {
        for (const auto& running : live) running->stop->cancel();
    }
};

// Reads the connection's lines and queues them for the writer; handles cancellations at once.
asio::awaitable<void> read_requests(std::reference_wrapper<tcp::socket> socket_ref, std::reference_wrapper<util::ConnectionSlot> slot_ref,
                                    std::reference_wrapper<JobQueue> queue_ref,
                                    std::reference_wrapper<std::deque<std::shared_ptr<Running>>> live_ref,
                                    std::reference_wrapper<std::shared_ptr<Flight>> flight_ref) {
    tcp::socket& socket = socket_ref.get();
    Flight& flight = *flight_ref.get();
    util::ConnectionSlot& slot = slot_ref.get();
    JobQueue& queue = queue_ref.get();
    std::deque<std::shared_ptr<Running>>& live = live_ref.get();
    StopLiveOnEnd stop_live{live};
    std::string buffer;
    bool first_line = true;
    for (;;) {
        auto [ec, length] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxLineBytes + 1), '\n', kAwait);
        if (!ec || ec == asio::error::eof) slot.begin();
        std::string line;
        bool last = false;
        if (ec == asio::error::operation_aborted) {
            // Closed by the listener, which has said why, or by the writer.
            co_return co_await end_with(queue, std::nullopt);
        } else if (ec == asio::error::eof) {
            // A last line without a line feed is still served.
            if (buffer.empty()) co_return co_await end_with(queue, std::nullopt);
            line = std::move(buffer);
            buffer.clear();
            last = true;
        } else if (ec == asio::error::not_found) {
            logger()->error("[mcp-server] read error: request line longer than {} bytes", kMaxLineBytes);
            std::optional<std::string> too_long =
                error_reply(-32600, "Invalid Request: line longer than " + std::to_string(kMaxLineBytes) + " bytes");
            co_await end_with(queue, std::move(too_long), true);
            // What the client still sends is read and dropped until the close.
            std::array<char, 8192> scratch;
            for (;;) {
                auto [drop_ec, dropped] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
                (void)dropped;
                if (drop_ec) co_return;
            }
        } else if (ec) {
            logger()->error("[mcp-server] read error: {}", ec.message());
            co_return co_await end_with(queue, std::nullopt);
        } else {
            line = buffer.substr(0, length);
            buffer.erase(0, length);
        }
        if (!utf8::is_valid(line)) {
            logger()->error("[mcp-server] read error: stream did not contain valid UTF-8");
            co_return co_await end_with(queue, std::nullopt);
        }
        std::string_view trimmed = text::trim(line);
        if (trimmed.empty()) {
            if (last) co_return co_await end_with(queue, std::nullopt);
            continue;
        }
        // Each line is read once, here.
        auto parsed = parse_json_text(trimmed);
        if (first_line) {
            first_line = false;
            // A browser reaching the loopback port sends an HTTP request line first; a
            // client of this server always starts with a JSON-RPC object.
            if (!parsed || !parsed->value.is_object()) {
                logger()->warn("[mcp-server] closing a connection that does not open with a JSON-RPC message");
                co_return co_await end_with(queue, std::nullopt);
            }
        }
        Job job;
        job.last = last;
        if (!parsed) {
            job.reply = parse_error_reply();
        } else if (auto request = read_request(std::move(*parsed)); !request) {
            job.reply = invalid_request_reply();
        } else if (!request->has_id) {
            // A notification: answered with nothing; a cancellation stops its request.
            if (request->method == "notifications/cancelled" && request->params.is_object()) {
                auto target = request->params.find("requestId");
                for (const auto& running : live) {
                    if (target == request->params.end() || running->cancelled || running->id != *target) continue;
                    running->cancelled = true;
                    running->stop->cancel();
                    if (running->done) running->done->try_send(boost::system::error_code{}, std::nullopt);
                    flight.changed.cancel();
                }
            }
        } else {
            job.running = std::make_shared<Running>();
            job.running->id = request->id;
            live.push_back(job.running);
            job.request = std::move(request);
        }
        if (job.request || job.reply || job.last) {
            auto [send_ec] = co_await queue.async_send(boost::system::error_code{}, std::move(job), kAwait);
            if (send_ec) co_return;
        }
        if (last) co_return;
    }
}

// Carries out the queued lines one after another and writes their replies in order.
asio::awaitable<void> write_replies(std::reference_wrapper<App> app, std::reference_wrapper<tcp::socket> socket_ref,
                                    std::reference_wrapper<JobQueue> queue_ref,
                                    std::reference_wrapper<std::deque<std::shared_ptr<Running>>> live_ref,
                                    std::reference_wrapper<std::shared_ptr<Flight>> flight_ref) {
    tcp::socket& socket = socket_ref.get();
    std::shared_ptr<Flight> flight = flight_ref.get();
    JobQueue& queue = queue_ref.get();
    std::deque<std::shared_ptr<Running>>& live = live_ref.get();
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, job] = co_await queue.async_receive(kAwait);
        if (ec) break;
        std::optional<std::string> reply = std::move(job.reply);
        if (job.request) {
            auto running = job.running;
            if (!running->cancelled && job.request->method == "tools/call") {
                while (flight->running >= kToolCallsInFlight && !running->cancelled) {
                    flight->changed.expires_at(asio::steady_timer::time_point::max());
                    (void)co_await flight->changed.async_wait(kAwait);
                }
            }
            if (!running->cancelled) {
                if (job.request->method == "tools/call") {
                    // The tool runs on its own, so a cancellation ends the wait at once.
                    running->done = std::make_shared<Running::Done>(executor, 1);
                    ++flight->running;
                    // The handler runs on the connection's strand.
                    asio::co_spawn(executor, handle_request(app, std::move(job.request), running->stop),
                                   [running, flight](std::exception_ptr, std::optional<std::string> out) {
                                       --flight->running;
                                       flight->changed.cancel();
                                       running->done->try_send(boost::system::error_code{}, std::move(out));
                                   });
                    auto [done_ec, out] = co_await running->done->async_receive(kAwait);
                    if (!done_ec) reply = std::move(out);
                } else {
                    reply = co_await handle_request(app, std::move(job.request));
                }
            }
            std::erase(live, running);
            // A cancelled request answers nothing, whatever it had come to.
            if (running->cancelled) reply.reset();
        }
        if (reply) {
            auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(*reply), kAwait);
            (void)written;
            if (write_ec) break;
        }
        if (job.last) {
            if (job.linger) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                asio::steady_timer linger(executor, kCloseLinger);
                (void)co_await linger.async_wait(kAwait);
            }
            break;
        }
    }
    // The reader may wait on the socket or on room in the queue.
    boost::system::error_code ignored;
    socket.close(ignored);
    queue.close();
}

asio::awaitable<void> serve_connection(std::reference_wrapper<App> app, tcp::socket socket, util::ConnectionSlot slot) {
    // `slot` is held for the connection's life: its end frees the place.
    slot.until_begun([&socket] {
        // Told why first. Nothing was written to it yet, so the line goes at once, without a wait.
        static const std::string notice = place_taken_back_notice();
        boost::system::error_code ignored;
        asio::write(socket, asio::buffer(notice), ignored);
        socket.close(ignored);
    });
    auto executor = co_await asio::this_coro::executor;
    JobQueue queue(executor, kQueuedRequests);
    std::deque<std::shared_ptr<Running>> live;
    // Shared with the tools it starts, which may end after the connection.
    auto flight = std::make_shared<Flight>(executor);
    co_await (read_requests(std::ref(socket), std::ref(slot), std::ref(queue), std::ref(live), std::ref(flight)) &&
              write_replies(app, std::ref(socket), std::ref(queue), std::ref(live), std::ref(flight)));
    logger()->info("[mcp-server] client disconnected");
}

}  // namespace

std::uint16_t configured_port() {
    if (const char* value = std::getenv("VT_MCP_SERVER_PORT"); value && *value) {
        char* end = nullptr;
        long port = std::strtol(value, &end, 10);
        if (*end == '\0' && port >= 0 && port <= 65535) return static_cast<std::uint16_t>(port);
    }
    return kDefaultPort;
}

asio::awaitable<std::optional<std::string>> handle_line(std::reference_wrapper<App> app, std::string line) {
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) co_return std::nullopt;
    auto parsed = parse_json_text(trimmed);
    if (!parsed) co_return parse_error_reply();
    // A named local: GCC 12 (docs/ARCHITECTURE.md).
    auto request = read_request(std::move(*parsed));
    if (!request) co_return invalid_request_reply();
    co_return co_await handle_request(app, std::move(request));
}

asio::awaitable<std::optional<std::string>> handle_request(std::reference_wrapper<App> app, std::optional<JsonRpcRequest> request,
                                                           std::shared_ptr<CancelToken> cancel) {
    if (!request) co_return std::nullopt;
    // A notification (no id) is answered with nothing, as is any "notifications/" method.
    if (!request->has_id || request->method.rfind("notifications/", 0) == 0) co_return std::nullopt;
    if (request->method == "ping") {
        // Clients ping to keep a connection alive.
        Json result = Json::object();
        co_return write_response(request->id, &result, nullptr);
    }
    if (request->method == "initialize") {
        Json result = initialize_result();
        co_return write_response(request->id, &result, nullptr);
    }
    if (request->method == "tools/list") {
        Json result = get_tools();
        co_return write_response(request->id, &result, nullptr);
    }
    if (request->method == "tools/call") {
        std::string name;
        Json arguments = Json::object();
        std::vector<DuplicateKey> duplicates;
        if (request->params.is_object()) {
            if (auto it = request->params.find("name"); it != request->params.end() && it->is_string()) {
                name = it->get<std::string>();
            }
            if (auto it = request->params.find("arguments"); it != request->params.end()) {
                arguments = std::move(*it);
                duplicates = duplicates_below(request->duplicates, {std::string("arguments")});
            }
        }
        Json result;
        try {
            result = co_await handle_tool_call(app, std::move(name), std::move(arguments), std::move(duplicates), std::move(cancel));
        } catch (const std::exception& e) {
            // A tool never fails at the protocol level, not even on a fault of its own.
            logger()->error("[mcp-server] tool call failed unexpectedly: {}", util::log_safe(e.what()));
            result = err_text(std::string("Internal error: ") + e.what());
        }
        co_return write_response(request->id, &result, nullptr);
    }
    Json error = method_not_found(request->method);
    co_return write_response(request->id, nullptr, &error);
}

Result<tcp::acceptor> bind_mcp_server(asio::any_io_executor executor, std::uint16_t port) {
    return util::listen_on(executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), true, 128);
}

asio::awaitable<void> serve_mcp_server(std::reference_wrapper<App> app, tcp::acceptor acceptor,
                                       std::chrono::milliseconds first_line_deadline) {
    auto executor = co_await asio::this_coro::executor;
    // Named locals moved in: GCC 12 (docs/ARCHITECTURE.md).
    std::function<void(tcp::socket, util::ConnectionSlot)> serve = [app](tcp::socket socket, util::ConnectionSlot slot) {
        boost::system::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        logger()->info("[mcp-server] connection from {}:{}", peer.address().to_string(), peer.port());
        auto strand = socket.get_executor();
        asio::co_spawn(strand, serve_connection(app, std::move(socket), std::move(slot)), detached_logged("bot tool server connection"));
    };
    auto log = util::ListenerLog::make(executor, logger(), "[mcp-server]");
    // A client turned away is told why, in the protocol it speaks: as the answer
    // to its first request, which a client reads only when the id is its own.
    util::Refusal refusal = [](std::string_view first_line) {
        Json error = sorted(SortedJson{{"code", -32000}, {"message", "Too many connections; try again"}});
        Json id = nullptr;
        if (auto parsed = parse_json_text(text::trim(first_line))) {
            if (auto request = read_request(std::move(*parsed)); request && request->has_id) id = request->id;
        }
        return write_response(id, nullptr, &error);
    };
    co_await util::accept_connections(acceptor, std::move(serve), std::move(log), kMaxConnections, first_line_deadline, std::move(refusal));
}

asio::awaitable<void> start_mcp_server(std::reference_wrapper<App> app, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = bind_mcp_server(executor, port);
    if (!acceptor) {
        logger()->error("[mcp-server] failed to bind port {}: {}{}", port, util::log_safe(acceptor.error()),
                        util::log_safe(util::port_holder_note(port)));
        co_return;
    }
    logger()->info("[mcp-server] listening on 127.0.0.1:{}", acceptor->local_endpoint().port());
    co_await serve_mcp_server(app, std::move(*acceptor));
}

}  // namespace vt::mcp_server
