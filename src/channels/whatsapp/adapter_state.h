#pragma once
// Shared state of one WhatsApp channel's adapter, its status report and chat ids.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "channels/types/channel_types.h"
#include "channels/types/whatsapp_channel.h"
#include "util/async_mutex.h"
#include "util/result.h"

namespace vt {
class App;
}

namespace vt::channels::whatsapp {

using ChannelStatus = channels::ChannelStatus;

// One outbound text kept for a short while so its echo can be recognised.
struct RecentOutboundMessage {
    std::string chat_id;
    std::string text;
    std::optional<std::string> message_id;  // absent while the send is in flight
    std::chrono::steady_clock::time_point sent_at;
};

// A value behind its own asynchronous lock, shared by the adapter and its tasks.
template <class T>
struct SharedCell {
    vt::AsyncMutex mutex;
    T value{};
};

template <class T>
using Cell = std::shared_ptr<SharedCell<T>>;

class WhatsAppClient;   // the multi-device client of one channel
class ClientRunHandle;  // handle of the client's running connection
class ClientPlatform;   // builds clients
class ShutdownSender;   // fires the session task's one-shot shutdown signal

class WhatsAppAdapter : public WhatsAppChannel {
public:
    // Without a client platform the session task fails to build a client.
    explicit WhatsAppAdapter(std::shared_ptr<ClientPlatform> platform = nullptr);

    // Spawns the session task and returns without waiting for pairing.
    boost::asio::awaitable<Result<ChannelStatus>> start(std::reference_wrapper<App> app, std::string channel_id, std::string name,
                                                        InboundSender inbound) override;
    boost::asio::awaitable<void> stop() override;
    boost::asio::awaitable<Result<void>> send_message(std::string chat_id, std::string text) override;
    // Id and name are left empty; the bridge fills them in.
    boost::asio::awaitable<ChannelStatus> status() override;

    Cell<bool> connected;
    Cell<std::optional<std::string>> last_error;
    Cell<std::optional<std::shared_ptr<ClientRunHandle>>> bot_handle;
    Cell<std::optional<std::shared_ptr<WhatsAppClient>>> client;
    Cell<std::deque<RecentOutboundMessage>> recent_outbound;
    Cell<std::optional<std::shared_ptr<ShutdownSender>>> shutdown_tx;

private:
    std::shared_ptr<ClientPlatform> platform_;
};

ChannelStatus scoped_status(std::string channel_id, std::string channel_name, bool connected, std::optional<std::string> bot_name,
                            std::optional<std::string> error);

// Canonical chat id: exactly one "wa:" in front of the address text.
std::string normalize_whatsapp_chat_id(std::string_view chat_id);

// The application database file, in the configuration folder (created owner-only).
Result<std::filesystem::path> app_database_path(const App& app);

}  // namespace vt::channels::whatsapp
