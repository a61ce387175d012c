/*
 * Builds a WhatsApp adapter whose shared state lives in separately allocated cells, each with its
 * own lock, so the session task and the adapter's methods can hold them independently. It also
 * makes the adapter's status record and puts chat ids in their canonical prefixed form.
 */
#include "channels/whatsapp/adapter_state.h"

#include "channels/types/platforms.h"

namespace vt::channels::whatsapp {

WhatsAppAdapter::WhatsAppAdapter(std::shared_ptr<ClientPlatform> platform)
    : connected(std::make_shared<SharedCell<bool>>()),
      last_error(std::make_shared<SharedCell<std::optional<std::string>>>()),
      bot_handle(std::make_shared<SharedCell<std::optional<std::shared_ptr<ClientRunHandle>>>>()),
      client(std::make_shared<SharedCell<std::optional<std::shared_ptr<WhatsAppClient>>>>()),
      recent_outbound(std::make_shared<SharedCell<std::deque<RecentOutboundMessage>>>()),
      shutdown_tx(std::make_shared<SharedCell<std::optional<std::shared_ptr<ShutdownSender>>>>()),
      platform_(std::move(platform)) {}

boost::asio::awaitable<ChannelStatus> WhatsAppAdapter::status() {
    // One cell at a time: the two reads may straddle a change.
    bool is_connected = false;
    {
        // Each lock is dropped before the next is taken, so status never holds two cells at once.
        auto guard = co_await connected->mutex.lock();
        is_connected = connected->value;
    }
    std::optional<std::string> error;
    {
        auto guard = co_await last_error->mutex.lock();
        error = last_error->value;
    }
    // The bot name is reported only while connected.
    co_return scoped_status("", "", is_connected, is_connected ? std::optional<std::string>("WhatsApp") : std::nullopt, std::move(error));
}

ChannelStatus scoped_status(std::string channel_id, std::string channel_name, bool connected, std::optional<std::string> bot_name,
                            std::optional<std::string> error) {
    return ChannelStatus{std::move(channel_id), std::move(channel_name), "whatsapp", connected, std::move(bot_name), std::move(error)};
}

std::string normalize_whatsapp_chat_id(std::string_view chat_id) {
    constexpr auto prefix = chat_id_prefix(kWhatsApp);
    // Examples: "wa:123" and "123" both give "wa:123"; only one leading prefix is removed, so
    // "wa:wa:1" stays as it is.
    if (chat_id.substr(0, prefix.size()) == prefix) chat_id.remove_prefix(prefix.size());
    return std::string(prefix) + std::string(chat_id);
}

}  // namespace vt::channels::whatsapp
