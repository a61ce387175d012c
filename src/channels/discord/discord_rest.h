#pragma once
// The Discord REST calls a bot channel needs: the current user, sending a
// message and the typing indicator. Rate-limit answers (429) are waited out
// and retried while the wait fits the request time-out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "channels/discord/discord_events.h"
#include "util/cancel_token.h"
#include "util/json.h"
#include "util/result.h"

namespace vt::channels::discord {

struct DiscordUser {
    std::uint64_t id = 0;
    std::string name;
};

class DiscordRest {
public:
    DiscordRest(std::string api_base, std::string token, std::chrono::milliseconds timeout);

    // A cancelled `cancel` stops the call's request at once.
    boost::asio::awaitable<Result<DiscordUser>> current_user(std::shared_ptr<CancelToken> cancel = nullptr);
    boost::asio::awaitable<Result<void>> send_message(std::uint64_t channel_id, std::string content);
    boost::asio::awaitable<Result<void>> trigger_typing(std::uint64_t channel_id);

private:
    struct Answer {
        int status = 0;
        std::string body;
    };
    boost::asio::awaitable<Result<Answer>> call(const char* method, std::string path, std::string body,
                                                std::shared_ptr<CancelToken> cancel = nullptr);

    std::string api_base_;
    std::string token_;
    std::chrono::milliseconds timeout_;
};

}  // namespace vt::channels::discord
