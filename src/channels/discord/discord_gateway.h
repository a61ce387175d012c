#pragma once
// Our Discord gateway client for one bot (a single shard): hello, identify,
// heartbeats with acknowledgement checks, dispatch of READY and MESSAGE_CREATE,
// and reconnect with resume when the gateway asks for it or drops.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "channels/discord/discord_handler.h"
#include "channels/net/websocket_client.h"
#include "util/async_mutex.h"
#include "channels/types/channel_types.h"
#include "util/result.h"

namespace vt::channels::discord {

class DiscordGateway : public std::enable_shared_from_this<DiscordGateway> {
public:
    // Fails when the gateway address is unusable.
    static Result<std::shared_ptr<DiscordGateway>> create(boost::asio::any_io_executor executor, std::string token, std::uint32_t intents,
                                                          std::shared_ptr<DiscordHandler> handler, const ChannelSettings& settings);

    // Runs until shut down (success) or until the gateway refuses us for good
    // (its reason as the error). Call at most once.
    boost::asio::awaitable<Result<void>> run();
    // Closes the connection and waits, at most the shutdown time-out, for run to end.
    boost::asio::awaitable<void> shutdown();
    // Whether shutdown was asked for.
    bool stopping() const { return stopping_; }

    // Private to create(); public for make_shared.
    struct Private {};
    DiscordGateway(Private, boost::asio::any_io_executor executor, std::string token, std::uint32_t intents,
                   std::shared_ptr<DiscordHandler> handler, const ChannelSettings& settings);

private:
    enum class Next { Reconnect, ReconnectNow, Fatal, Stop };
    struct SessionEnd {
        Next next;
        std::string error;
        bool established = false;  // READY or RESUMED was seen
    };

    boost::asio::awaitable<Result<void>> run_on_strand();
    boost::asio::awaitable<SessionEnd> session();
    boost::asio::awaitable<std::optional<SessionEnd>> dispatch(std::string frame, std::shared_ptr<net::WebSocketClient> ws,
                                                               bool* established);
    boost::asio::awaitable<Result<void>> send(std::shared_ptr<net::WebSocketClient> ws, std::string frame);
    boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<DiscordGateway> self, std::shared_ptr<net::WebSocketClient> ws,
                                                std::uint64_t generation, std::chrono::milliseconds interval);
    boost::asio::awaitable<void> shutdown_on_strand();
    boost::asio::awaitable<void> close_gracefully(std::shared_ptr<DiscordGateway> self, std::shared_ptr<net::WebSocketClient> ws);
    std::string with_query(const std::string& base) const;
    std::string heartbeat_frame() const;

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::string token_;
    std::uint32_t intents_;
    std::shared_ptr<DiscordHandler> handler_;
    ChannelSettings settings_;

    // Everything below is touched on the strand only.
    std::string gateway_url_;
    std::optional<std::string> resume_url_;
    std::optional<std::string> session_id_;
    std::optional<std::int64_t> sequence_;
    bool acknowledged_ = true;
    std::uint64_t generation_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    std::shared_ptr<net::WebSocketClient> ws_;
    AsyncMutex write_mutex_;
    boost::asio::steady_timer backoff_timer_;
    boost::asio::steady_timer heartbeat_timer_;
    boost::asio::steady_timer done_timer_;
};

}  // namespace vt::channels::discord
