#pragma once
// Shared state of one WhatsApp channel's adapter, its status report and chat ids.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/async_mutex.h"

namespace vt::channels::whatsapp {

// Status of one chat channel as the bridge lists it.
struct ChannelStatus {
    std::string id;
    std::string name;
    std::string platform;
    bool connected = false;
    std::optional<std::string> bot_name;
    std::optional<std::string> error;
    bool operator==(const ChannelStatus&) const = default;
};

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
    AsyncMutex mutex;
    T value{};
};

template <class T>
using Cell = std::shared_ptr<SharedCell<T>>;

class WhatsAppClient;      // the multi-device client of one channel
class ClientRunHandle;     // handle of the client's running connection
class ShutdownSender;      // fires the session task's one-shot shutdown signal

class WhatsAppAdapter {
public:
    WhatsAppAdapter();

    // Id and name are left empty; the bridge fills them in.
    boost::asio::awaitable<ChannelStatus> status() const;

    Cell<bool> connected;
    Cell<std::optional<std::string>> last_error;
    Cell<std::optional<std::shared_ptr<ClientRunHandle>>> bot_handle;
    Cell<std::optional<std::shared_ptr<WhatsAppClient>>> client;
    Cell<std::deque<RecentOutboundMessage>> recent_outbound;
    Cell<std::optional<std::shared_ptr<ShutdownSender>>> shutdown_tx;
};

ChannelStatus scoped_status(std::string channel_id, std::string channel_name, bool connected,
                            std::optional<std::string> bot_name, std::optional<std::string> error);

// Canonical chat id: exactly one "wa:" in front of the address text.
std::string normalize_whatsapp_chat_id(std::string_view chat_id);

}  // namespace vt::channels::whatsapp
