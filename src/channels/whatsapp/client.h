#pragma once
// The WhatsApp multi-device client as this channel uses it: built from the
// session store and its transports, run in the background, reporting events
// to one handler. The client itself is a platform component; the shipped
// program registers none (see make_whatsapp_adapter).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "channels/net/websocket_client.h"
#include "channels/whatsapp_backend/client_store.h"
#include "channels/whatsapp_backend/session_state.h"
#include "util/http_client.h"
#include "util/result.h"

namespace vt::channels::whatsapp_backend {
class AppDbBackedMemoryBackend;
}

namespace vt::channels::whatsapp {

using whatsapp_backend::JidAddress;

// What connecting a WhatsApp channel reports when no client platform is registered.
inline constexpr const char* kNotAvailable = "WhatsApp channels are not available in this version of VaxoTrel";

// A message's content, as far as this channel reads it: the two text fields
// and the wrapper messages the text may sit in. Every other kind (image,
// video, document, voice note, sticker, reaction, ...) is named in `kind` and
// carries no prompt text, caption or not.
struct MessageContent {
    std::optional<std::string> conversation;   // plain text
    std::optional<std::string> extended_text;  // text with link preview, quote or mentions
    std::optional<std::string> kind;           // a non-text content, e.g. "image"
    std::optional<std::string> caption;        // of that content; never a prompt

    std::shared_ptr<const MessageContent> device_sent;  // copy sent by another device of the account
    std::shared_ptr<const MessageContent> ephemeral;    // disappearing message
    std::shared_ptr<const MessageContent> view_once;
    std::shared_ptr<const MessageContent> view_once_v2;
    std::shared_ptr<const MessageContent> document_with_caption;
    std::shared_ptr<const MessageContent> edited;
};

// The message's text the way the client's text accessor takes it; none for
// a message without text.
std::optional<std::string> message_text(const MessageContent& content);

struct MessageInfo {
    JidAddress chat;    // the group, or the other party without device part
    JidAddress sender;  // the participant in a group; may carry a device part
    bool is_from_me = false;
    std::string id;
    std::string push_name;
};

struct ConnectedEvent {};
struct DisconnectedEvent {};
struct LoggedOutEvent {};
struct PairingQrEvent {
    std::string code;
};
struct PairingCodeEvent {
    std::string code;
};
struct MessageEvent {
    MessageInfo info;
    MessageContent content;
};
// Any event this channel does not act on.
struct OtherEvent {
    std::string kind;
};

using ClientEvent =
    std::variant<ConnectedEvent, DisconnectedEvent, LoggedOutEvent, PairingQrEvent, PairingCodeEvent, MessageEvent, OtherEvent>;

class WhatsAppClient;

// Called by the client once per event, each call as a task of its own.
using ClientEventHandler = std::function<boost::asio::awaitable<void>(ClientEvent, std::shared_ptr<WhatsAppClient>)>;

// Handle of a running client; aborting stops its background work at once.
class ClientRunHandle {
public:
    virtual ~ClientRunHandle() = default;
    virtual void abort() = 0;
};

struct OwnAddresses {
    std::optional<JidAddress> phone_number;
    std::optional<JidAddress> lid;
};

class WhatsAppClient {
public:
    virtual ~WhatsAppClient() = default;
    // Starts connecting, pairing and receiving in the background.
    virtual boost::asio::awaitable<Result<std::shared_ptr<ClientRunHandle>>> run() = 0;
    // Writes the device record through the store when it changed since the last write.
    virtual boost::asio::awaitable<Result<void>> flush_persisted_state() = 0;
    // The account's own addresses from the device record (absent before pairing).
    virtual boost::asio::awaitable<OwnAddresses> own_addresses() = 0;
    virtual Result<JidAddress> parse_jid(std::string_view text) const = 0;
    // The new message's id, or the client's error text.
    virtual boost::asio::awaitable<Result<std::string>> send_message(JidAddress to, MessageContent message) = 0;
};

using WebSocketFactory = std::function<std::unique_ptr<net::WebSocketClient>(boost::asio::any_io_executor)>;

// The five things a client is built from.
struct ClientCollaborators {
    std::shared_ptr<whatsapp_backend::AppDbBackedMemoryBackend> store;
    WebSocketFactory websocket;
    std::shared_ptr<const http::Client> http;
    boost::asio::any_io_executor executor;
    ClientEventHandler handler;
};

// The client implementation: builds clients and supplies the records the
// store makes on the client's behalf.
class ClientPlatform {
public:
    virtual ~ClientPlatform() = default;
    // Reads (and if need be creates) the device record through the store.
    virtual boost::asio::awaitable<Result<std::shared_ptr<WhatsAppClient>>> build(ClientCollaborators collaborators) = 0;
    virtual whatsapp_backend::ClientRecordMakers record_makers() = 0;
};

// The text form of an address: user, ".agent" when not 0, ":device" when
// not 0, "@", server; the server alone when the user is empty.
std::string jid_to_string(const JidAddress& jid);

}  // namespace vt::channels::whatsapp
