#pragma once
// The WhatsApp adapter as the channel bridge drives it. The WhatsApp channel
// module implements it; the bridge obtains one through make_whatsapp_adapter().

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "channels/types/inbound_queue.h"
#include "channels/types/channel_types.h"
#include "util/result.h"

namespace vt {
class App;
}

namespace vt::channels {

class WhatsAppChannel {
public:
    virtual ~WhatsAppChannel() = default;
    // Starts the session in the background and returns without waiting for pairing.
    virtual boost::asio::awaitable<Result<ChannelStatus>> start(std::reference_wrapper<App> app, std::string channel_id, std::string name,
                                                                InboundSender inbound) = 0;
    virtual boost::asio::awaitable<ChannelStatus> status() = 0;
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual boost::asio::awaitable<Result<void>> send_message(std::string chat_id, std::string text) = 0;
};

}  // namespace vt::channels
