/*
 * Keeps one Discord gateway WebSocket session alive on a strand of its own: run loops over
 * session, which connects, waits for the hello, starts a heartbeat loop, identifies or resumes,
 * and feeds each frame to dispatch until the connection ends. The SessionEnd it returns decides
 * whether run stops, fails, or reconnects after a backoff. Session id, sequence and resume address
 * outlive a session so the next one can resume, and generation_ retires the heartbeat loops of
 * ended sessions. shutdown sets stopping_, cancels the timers and gives a graceful close a bounded
 * time before forcing the socket shut.
 */
#include "channels/discord/discord_gateway.h"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels/discord/discord_rest.h"
#include "util/detached_task.h"
#include "util/json_strict.h"
#include "util/log.h"
#include "util/url.h"
#include "util/log_safe.h"

namespace vt::channels::discord {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

auto logger() { return log::get(log::kDiscordClientTarget); }

// Upper bound for the doubling reconnect delay in run_on_strand.
constexpr std::chrono::milliseconds kMaxReconnectDelay{60000};

enum Opcode : int {
    kDispatch = 0,
    kHeartbeat = 1,
    kIdentify = 2,
    kResume = 6,
    kReconnect = 7,
    kInvalidSession = 9,
    kHello = 10,
    kHeartbeatAck = 11,
};

// Close codes after which reconnecting cannot help.
std::optional<std::string> fatal_close_reason(std::uint16_t code) {
    // A code not listed returns none, and session treats it as reconnectable.
    switch (code) {
        case 4004:
            return "authentication failed";
        case 4010:
            return "invalid shard";
        case 4011:
            return "sharding required";
        case 4012:
            return "invalid API version";
        case 4013:
            return "invalid intents";
        case 4014:
            return "disallowed intents";
        default:
            return std::nullopt;
    }
}

double jitter() {
    // One engine per thread, seeded once, so gateways running on different threads share no
    // generator state.
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

Result<std::shared_ptr<DiscordGateway>> DiscordGateway::create(asio::any_io_executor executor, std::string token, std::uint32_t intents,
                                                               std::shared_ptr<DiscordHandler> handler, const ChannelSettings& settings) {
    auto url = Url::parse(settings.discord_gateway_url);
    if (!url) return fail("invalid address: " + url.error());
    // An unparsable address, or one whose scheme is neither ws nor wss, fails before any gateway
    // object exists.
    if (url->scheme() != "ws" && url->scheme() != "wss") return fail("the gateway address is not a WebSocket address");
    return std::make_shared<DiscordGateway>(Private{}, std::move(executor), std::move(token), intents, std::move(handler), settings);
}

DiscordGateway::DiscordGateway(Private, asio::any_io_executor executor, std::string token, std::uint32_t intents,
                               std::shared_ptr<DiscordHandler> handler, const ChannelSettings& settings)
    : strand_(asio::make_strand(executor)),
      token_(std::move(token)),
      intents_(intents),
      handler_(std::move(handler)),
      settings_(settings),
      gateway_url_(settings.discord_gateway_url),
      backoff_timer_(strand_),
      heartbeat_timer_(strand_),
      done_timer_(strand_) {}

// Appends the API version and encoding query; a base with no path and no query first gets "/", and
// a base that already has a query is extended with "&" instead of "?".
std::string DiscordGateway::with_query(const std::string& base) const {
    std::string url = base;
    auto scheme_end = url.find("://");
    if (url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3) == std::string::npos && url.find('?') == std::string::npos) {
        url += "/";
    }
    url += url.find('?') == std::string::npos ? "?" : "&";
    return url + "v=10&encoding=json";
}

// Runs the whole loop on the strand, keeping the member state it shares with the heartbeat loop
// and shutdown on one strand.
awaitable<Result<void>> DiscordGateway::run() { co_return co_await asio::co_spawn(strand_, run_on_strand(), use_awaitable); }

awaitable<Result<void>> DiscordGateway::run_on_strand() {
    // Keeps the gateway alive for the whole loop even if every other owner lets go.
    auto self = shared_from_this();
    // A shutdown that arrived before run makes run return success at once.
    if (stopping_) co_return Result<void>{};
    running_ = true;
    Result<void> outcome;
    auto delay = settings_.discord_reconnect_delay;
    while (!stopping_) {
        auto end = co_await session();
        // Bumped again after the session so that session's heartbeat loop, which compares
        // generations, exits on its next wake.
        ++generation_;
        heartbeat_timer_.cancel();
        ws_.reset();
        if (stopping_ || end.next == Next::Stop) break;
        if (end.next == Next::Fatal) {
            outcome = fail(end.error);
            break;
        }
        // With a configured delay of 1 s, sessions that fail before READY or RESUMED wait 1, 2, 4
        // s and so on up to 60 s; an established session resets the delay, and a gateway-requested
        // reconnect after one waits nothing.
        if (end.established) delay = settings_.discord_reconnect_delay;
        auto wait = (end.next == Next::ReconnectNow && end.established) ? std::chrono::milliseconds(0) : delay;
        if (!end.established) delay = std::min(delay * 2, kMaxReconnectDelay);
        if (!end.error.empty()) logger()->warn("[discord] gateway connection lost: {}", util::log_safe(end.error));
        if (wait.count() > 0) {
            backoff_timer_.expires_after(wait);
            boost::system::error_code ec;
            // A shutdown cancels this timer; the error is swallowed and the loop condition then
            // sees stopping_.
            co_await backoff_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
        }
    }
    // Cancelling done_timer_ wakes a shutdown that is waiting for the loop to end, before its
    // timeout.
    running_ = false;
    done_timer_.cancel();
    co_return outcome;
}

awaitable<DiscordGateway::SessionEnd> DiscordGateway::session() {
    // This session's generation, handed to its heartbeat loop.
    auto generation = ++generation_;
    auto ws = std::make_shared<net::WebSocketClient>(strand_);
    ws_ = ws;
    // Resuming needs both a session id and a sequence; only then is the stored resume address
    // used.
    bool resuming = session_id_ && sequence_;
    std::string url = with_query(resuming && resume_url_ ? *resume_url_ : gateway_url_);
    auto connected = co_await ws->connect(url, settings_.request_timeout);
    if (!connected) co_return SessionEnd{Next::Reconnect, connected.error()};
    // A shutdown during the connect ends the session without an error.
    if (stopping_) co_return SessionEnd{Next::Stop, {}};

    // The gateway speaks first: its hello gives the heartbeat interval.
    auto hello_frame = co_await ws->read();
    if (!hello_frame) co_return SessionEnd{Next::Reconnect, hello_frame.error()};
    std::chrono::milliseconds interval{0};
    try {
        auto hello = read_json_or_throw(*hello_frame);
        // A malformed or non-hello first frame leaves the interval at zero and is treated like a
        // missing hello.
        if (hello.value("op", -1) == kHello) interval = std::chrono::milliseconds(hello["d"]["heartbeat_interval"].get<std::int64_t>());
    } catch (const std::exception&) {}
    if (interval.count() <= 0) {
        ws->force_close();
        co_return SessionEnd{Next::Reconnect, "the gateway did not say hello"};
    }
    // Starts as acknowledged so the first beat is sent rather than counted as a missed
    // acknowledgement.
    acknowledged_ = true;
    // The heartbeat runs as its own task on the same strand while this coroutine keeps reading.
    asio::co_spawn(strand_, heartbeat_loop(shared_from_this(), ws, generation, interval), detached_logged("discord heartbeat"));

    Json greeting;
    if (resuming) {
        greeting = {{"op", kResume}, {"d", {{"token", token_}, {"session_id", *session_id_}, {"seq", *sequence_}}}};
    } else {
        greeting = {{"op", kIdentify},
                    {"d",
                     {{"token", token_},
                      {"intents", intents_},
                      {"properties", {{"os", "linux"}, {"browser", "vaxo-trel"}, {"device", "vaxo-trel"}}}}}};
    }
    // Identify or resume goes through send, which serializes it with heartbeats and the graceful
    // close.
    if (auto sent = co_await send(ws, greeting.dump()); !sent) co_return SessionEnd{Next::Reconnect, sent.error()};

    // Becomes true on READY or RESUMED; run uses it to decide whether the backoff resets.
    bool established = false;
    for (;;) {
        auto frame = co_await ws->read();
        if (!frame) {
            if (stopping_) co_return SessionEnd{Next::Stop, {}, established};
            // The peer's close code decides: listed codes end the loop for good, 4007 and 4009
            // force a fresh identify, and any other code reconnects with the resume state kept.
            if (auto code = ws->close_code()) {
                if (auto reason = fatal_close_reason(*code)) {
                    co_return SessionEnd{Next::Fatal, "gateway closed the connection: " + *reason + " (" + std::to_string(*code) + ")",
                                         established};
                }
                // An invalid sequence or a timed-out session cannot be resumed.
                if (*code == 4007 || *code == 4009) {
                    session_id_.reset();
                    sequence_.reset();
                }
            }
            co_return SessionEnd{Next::Reconnect, frame.error(), established};
        }
        // dispatch returns a SessionEnd only when the session must end; none means read the next
        // frame.
        if (auto end = co_await dispatch(std::move(*frame), ws, &established)) {
            end->established = established;
            co_return *end;
        }
    }
}

awaitable<std::optional<DiscordGateway::SessionEnd>> DiscordGateway::dispatch(std::string frame, std::shared_ptr<net::WebSocketClient> ws,
                                                                              bool* established) {
    Json payload;
    try {
        payload = read_json_or_throw(frame);
    } catch (const std::exception&) {
        logger()->warn("[discord] unreadable gateway frame skipped");
        co_return std::nullopt;
    }
    if (!payload.is_object()) co_return std::nullopt;
    // Every payload carrying an integer s updates the sequence used by heartbeats and resume,
    // whatever its op.
    if (payload.contains("s") && payload["s"].is_number_integer()) sequence_ = payload["s"].get<std::int64_t>();
    int op = payload.contains("op") && payload["op"].is_number_integer() ? payload["op"].get<int>() : -1;
    switch (op) {
        case kDispatch: {
            std::string type = payload.contains("t") && payload["t"].is_string() ? payload["t"].get<std::string>() : "";
            const Json& d = payload.contains("d") ? payload["d"] : Json();
            // READY marks the session established and stores what a later resume needs before
            // telling the handler the bot's id and name.
            if (type == "READY" && d.is_object()) {
                *established = true;
                if (d.contains("session_id") && d["session_id"].is_string()) session_id_ = d["session_id"].get<std::string>();
                if (d.contains("resume_gateway_url") && d["resume_gateway_url"].is_string()) {
                    resume_url_ = d["resume_gateway_url"].get<std::string>();
                }
                if (d.contains("user") && d["user"].is_object() && d["user"].contains("id")) {
                    if (auto id = read_snowflake(d["user"]["id"])) {
                        std::string name = d["user"].value("username", std::string());
                        co_await handler_->ready(*id, std::move(name));
                    }
                }
            } else if (type == "RESUMED") {
                *established = true;
                logger()->info("[discord] session resumed");
            } else if (type == "MESSAGE_CREATE") {
                // The read loop waits for the handler before it reads the next frame.
                if (auto message = read_message(d)) {
                    co_await handler_->message(std::move(*message));
                } else {
                    logger()->warn("[discord] unreadable message event skipped");
                }
            }
            co_return std::nullopt;
        }
        // The gateway's own heartbeat request is answered at once, outside the heartbeat timer's
        // schedule.
        case kHeartbeat:
            // The gateway asks for a heartbeat now.
            if (auto sent = co_await send(ws, heartbeat_frame()); !sent) co_return SessionEnd{Next::Reconnect, sent.error()};
            co_return std::nullopt;
        case kReconnect:
            logger()->info("[discord] gateway asked to reconnect");
            // ReconnectNow skips the backoff only when this session was established.
            ws->force_close();
            co_return SessionEnd{Next::ReconnectNow, {}};
        case kInvalidSession: {
            // A d of true means the session may still be resumed; otherwise the stored id and
            // sequence are dropped so the next session identifies anew.
            bool resumable = payload.contains("d") && payload["d"].is_boolean() && payload["d"].get<bool>();
            if (!resumable) {
                session_id_.reset();
                sequence_.reset();
            }
            logger()->info("[discord] gateway invalidated the session");
            ws->force_close();
            co_return SessionEnd{Next::Reconnect, {}};
        }
        case kHeartbeatAck:
            // Lets the heartbeat loop send its next beat.
            acknowledged_ = true;
            co_return std::nullopt;
        default:
            co_return std::nullopt;
    }
}

std::string DiscordGateway::heartbeat_frame() const {
    // d carries the last sequence seen, or null before any has arrived.
    Json frame = {{"op", kHeartbeat}, {"d", optional_json(sequence_)}};
    return frame.dump();
}

awaitable<Result<void>> DiscordGateway::send(std::shared_ptr<net::WebSocketClient> ws, std::string frame) {
    // Frame writes and the graceful close take this lock, so they do not interleave on the socket.
    auto guard = co_await write_mutex_.lock();
    co_return co_await ws->write(frame);
}

awaitable<void> DiscordGateway::heartbeat_loop(std::shared_ptr<DiscordGateway> self, std::shared_ptr<net::WebSocketClient> ws,
                                               std::uint64_t generation, std::chrono::milliseconds interval) {
    // Owns the gateway: the session that started this loop may end before it first runs.
    auto first = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(interval.count()) * jitter()));
    // The first beat comes after a random fraction of the interval: with an interval of 40000 ms
    // and a jitter of 0.25 it waits 10000 ms, then the full interval each time after.
    auto wait = first;
    for (;;) {
        self->heartbeat_timer_.expires_after(wait);
        boost::system::error_code ec;
        co_await self->heartbeat_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
        // A newer session or a shutdown retires this loop, so a wait cancelled for either reason
        // exits here rather than beating.
        if (stopping_ || generation != generation_) co_return;
        // Any other timer error rearms with the same wait.
        if (ec) continue;
        if (!acknowledged_) {
            // No acknowledgement since the last beat: the connection is a zombie.
            logger()->warn("[discord] heartbeat not acknowledged, reconnecting");
            // Closing the socket makes the session's pending read fail, which ends the session.
            ws->force_close();
            co_return;
        }
        acknowledged_ = false;
        // A failed write ends only this loop.
        if (auto sent = co_await send(ws, heartbeat_frame()); !sent) co_return;
        wait = interval;
    }
}

// Runs on the gateway's strand, so it is ordered with run's state changes.
awaitable<void> DiscordGateway::shutdown() { co_await asio::co_spawn(strand_, shutdown_on_strand(), use_awaitable); }

awaitable<void> DiscordGateway::close_gracefully(std::shared_ptr<DiscordGateway> self, std::shared_ptr<net::WebSocketClient> ws) {
    // Owns the gateway: shutdown may give up on this close and let go of it first.
    auto guard = co_await self->write_mutex_.lock();
    co_await ws->close(1000);
}

awaitable<void> DiscordGateway::shutdown_on_strand() {
    auto self = shared_from_this();
    // Set first: run's loop, the heartbeat loop and session all check it after their waits.
    stopping_ = true;
    backoff_timer_.cancel();
    heartbeat_timer_.cancel();
    // There is nothing to close when run never started or has already finished.
    if (!running_) co_return;
    // The close runs as its own task; this coroutine only waits for run to end or for the timeout.
    if (ws_) asio::co_spawn(strand_, close_gracefully(self, ws_), detached_logged("discord close"));
    done_timer_.expires_after(settings_.discord_shutdown_timeout);
    boost::system::error_code ec;
    // run cancels this timer when its loop ends; otherwise it expires after
    // discord_shutdown_timeout.
    co_await done_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    // The peer did not finish the close in time: drop the connection.
    if (running_ && ws_) ws_->force_close();
}

}  // namespace vt::channels::discord
