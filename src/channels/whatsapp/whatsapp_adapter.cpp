// The WhatsApp adapter's start and stop, its session task, the client event
// handler and outbound sends.

#include <sys/stat.h>

#include <system_error>

#include <boost/asio/co_spawn.hpp>

#include "channels/whatsapp/adapter_state.h"
#include "channels/whatsapp/client.h"
#include "channels/whatsapp/outbound_echo.h"
#include "channels/whatsapp/shutdown_signal.h"
#include "channels/whatsapp_backend/session_store.h"
#include "core/app.h"
#include "core/app_events.h"
#include "shell/credential_store.h"
#include "util/detached_task.h"
#include "util/app_folders.h"
#include "util/log.h"
#include "util/utf8.h"
#include "util/log_safe.h"

namespace vt::channels::whatsapp {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

auto logger() { return log::get("vaxo_trel_lib::channels::whatsapp"); }

constexpr const char* kChannelStatusEvent = events::kChannelStatus;
constexpr const char* kQrEvent = events::kWhatsAppQr;
constexpr const char* kPairingCodeEvent = events::kWhatsAppPairingCode;
constexpr const char* kLoggedOut = "Logged out - re-pair required";
constexpr const char* kBotName = "WhatsApp";

template <class T>
awaitable<void> set_cell(Cell<T> cell, T value) {
    auto guard = co_await cell->mutex.lock();
    cell->value = std::move(value);
}

template <class T>
awaitable<T> take_cell(Cell<T> cell) {
    auto guard = co_await cell->mutex.lock();
    co_return std::exchange(cell->value, T{});
}

// What the client event handler holds; the client arrives with each event.
struct HandlerState {
    App* app;
    std::string channel_id;
    std::string channel_name;
    Cell<bool> connected;
    Cell<std::optional<std::string>> last_error;
    Cell<std::deque<RecentOutboundMessage>> recent_outbound;
    InboundSender inbound;
};

awaitable<void> handle_connection(std::shared_ptr<HandlerState> h, bool connected, std::optional<std::string> error) {
    co_await set_cell(h->connected, connected);
    co_await set_cell(h->last_error, error);
    auto status = scoped_status(h->channel_id, h->channel_name, connected, connected ? std::optional<std::string>(kBotName) : std::nullopt,
                                std::move(error));
    h->app->emit(kChannelStatusEvent, to_json(status));
}

awaitable<void> handle_message(std::shared_ptr<HandlerState> h, MessageEvent event) {
    auto text = message_text(event.content);
    if (!text) co_return;
    const std::string chat_id = normalize_whatsapp_chat_id(jid_to_string(event.info.chat));
    if (event.info.is_from_me) {
        bool echo = false;
        {
            auto guard = co_await h->recent_outbound->mutex.lock();
            echo = should_ignore_outbound_echo(h->recent_outbound->value, chat_id, event.info.id, *text, std::chrono::steady_clock::now());
        }
        if (echo) {
            logger()->debug("[whatsapp] ignored outbound echo for chat {}", util::log_safe(chat_id));
            co_return;
        }
    }
    InboundMessage message;
    message.channel_id = h->channel_id;
    message.platform = kWhatsApp;
    message.chat_id = chat_id;
    message.sender = jid_to_string(event.info.sender);
    message.sender_name = event.info.push_name.empty() ? message.sender : event.info.push_name;
    message.prompt = std::move(*text);
    // Waits while the bridge's queue is full; a handler made without a queue drops the message.
    bool queued = co_await h->inbound.send(std::move(message));
    (void)queued;
}

awaitable<void> handle_client_event(std::shared_ptr<HandlerState> h, ClientEvent event, std::shared_ptr<WhatsAppClient> client) {
    if (std::holds_alternative<ConnectedEvent>(event)) {
        if (client) {
            auto flushed = co_await client->flush_persisted_state();
            if (!flushed) logger()->warn("[whatsapp] failed to flush persisted session on connect: {}", util::log_safe(flushed.error()));
        }
        co_await handle_connection(h, true, std::nullopt);
        logger()->info("[whatsapp] connected");
    } else if (std::holds_alternative<DisconnectedEvent>(event)) {
        co_await handle_connection(h, false, std::nullopt);
    } else if (std::holds_alternative<LoggedOutEvent>(event)) {
        co_await handle_connection(h, false, std::string(kLoggedOut));
    } else if (auto* qr = std::get_if<PairingQrEvent>(&event)) {
        h->app->emit(kQrEvent, Json(qr->code));
        logger()->info("[whatsapp] QR code generated");
    } else if (auto* code = std::get_if<PairingCodeEvent>(&event)) {
        h->app->emit(kPairingCodeEvent, Json(code->code));
    } else if (auto* message = std::get_if<MessageEvent>(&event)) {
        co_await handle_message(h, std::move(*message));
    }
}

// Everything the session task owns or shares with the adapter.
struct SessionTask {
    App* app;
    std::shared_ptr<ClientPlatform> platform;
    std::filesystem::path database;
    std::string channel_id;
    std::string channel_name;
    Cell<bool> connected;
    Cell<std::optional<std::string>> last_error;
    Cell<std::optional<std::shared_ptr<ClientRunHandle>>> bot_handle;
    Cell<std::optional<std::shared_ptr<WhatsAppClient>>> client;
    Cell<std::deque<RecentOutboundMessage>> recent_outbound;
    InboundSender inbound;
};

awaitable<void> report_task_failure(SessionTask task, std::string message) {
    co_await set_cell(task.last_error, std::optional<std::string>(message));
    auto status = scoped_status(task.channel_id, task.channel_name, false, std::nullopt, std::move(message));
    task.app->emit(kChannelStatusEvent, to_json(status));
}

awaitable<void> run_session(SessionTask task, ShutdownReceiver shutdown) {
    const std::string path_text = utf8::lossy(task.database.string());
    auto credentials = shell::app_credential_store(*task.app);
    whatsapp_backend::ClientRecordMakers makers;
    if (task.platform) makers = task.platform->record_makers();
    auto opened = co_await whatsapp_backend::AppDbBackedMemoryBackend::open(task.database, task.channel_id, credentials, std::move(makers));
    if (!opened) {
        logger()->error("[whatsapp] failed to open app database {}: {}", util::log_safe(path_text), util::log_safe(opened.error()));
        co_await report_task_failure(task, "WhatsApp session store error: " + opened.error());
        co_return;
    }
    std::shared_ptr<whatsapp_backend::AppDbBackedMemoryBackend> store = std::move(*opened);

    auto handler_state = std::make_shared<HandlerState>(
        HandlerState{task.app, task.channel_id, task.channel_name, task.connected, task.last_error, task.recent_outbound, task.inbound});
    auto http_client = http::Client::create(http::ClientOptions{});
    if (!http_client) {
        logger()->error("[whatsapp] failed to build bot: {}", util::log_safe(http_client.error()));
        co_await report_task_failure(task, "Build error: " + http_client.error());
        co_return;
    }
    ClientCollaborators collaborators;
    collaborators.store = store;
    collaborators.websocket = [](asio::any_io_executor executor) { return std::make_unique<net::WebSocketClient>(std::move(executor)); };
    collaborators.http = std::make_shared<const http::Client>(std::move(*http_client));
    collaborators.executor = task.app->executor();
    collaborators.handler = [handler_state](ClientEvent event, std::shared_ptr<WhatsAppClient> client) {
        return handle_client_event(handler_state, std::move(event), std::move(client));
    };

    Result<std::shared_ptr<WhatsAppClient>> built = fail(kNotAvailable);
    if (task.platform) built = co_await task.platform->build(std::move(collaborators));
    if (!built) {
        logger()->error("[whatsapp] failed to build bot: {}", util::log_safe(built.error()));
        co_await report_task_failure(task, "Build error: " + built.error());
        co_return;
    }
    std::shared_ptr<WhatsAppClient> client = std::move(*built);
    std::shared_ptr<WhatsAppClient> shared = client;
    auto handle = co_await client->run();
    if (!handle) {
        logger()->error("[whatsapp] failed to run bot: {}", util::log_safe(handle.error()));
        co_await report_task_failure(task, "Run error: " + handle.error());
        co_return;
    }
    co_await set_cell(task.client, std::optional<std::shared_ptr<WhatsAppClient>>(std::move(shared)));
    co_await set_cell(task.bot_handle, std::optional<std::shared_ptr<ClientRunHandle>>(std::move(*handle)));

    co_await shutdown.wait();
    logger()->info("[whatsapp] shutdown requested");
    auto guard = co_await task.bot_handle->mutex.lock();
    if (auto running = std::exchange(task.bot_handle->value, std::nullopt)) (*running)->abort();
    client.reset();
}

}  // namespace

std::optional<std::string> message_text(const MessageContent& content) {
    const MessageContent* m = &content;
    // Each wrapper is looked through at most once, in this order.
    for (auto wrapper : {&MessageContent::device_sent, &MessageContent::ephemeral, &MessageContent::view_once,
                         &MessageContent::view_once_v2, &MessageContent::document_with_caption, &MessageContent::edited}) {
        if (const auto& inner = m->*wrapper) m = inner.get();
    }
    if (m->conversation && !m->conversation->empty()) return m->conversation;
    if (m->extended_text && !m->extended_text->empty()) return m->extended_text;
    return std::nullopt;
}

std::string jid_to_string(const JidAddress& jid) {
    if (jid.user.empty()) return jid.server;
    std::string out = jid.user;
    if (jid.agent != 0) out += "." + std::to_string(jid.agent);
    if (jid.device != 0) out += ":" + std::to_string(jid.device);
    out += "@" + jid.server;
    return out;
}

Result<std::filesystem::path> app_database_path(const App& app) {
    auto dir = app.app_config_dir();
    if (!dir) return fail("Failed to resolve app config directory: " + dir.error());
    // The folder holds the session keys' database: the owner's alone.
    if (auto error = util::make_owner_only_folder(*dir, util::Existing::Kept))
        return fail("Failed to create app config directory: " + error.message());
    return *dir / "vaxo-trel.db";
}

awaitable<Result<ChannelStatus>> WhatsAppAdapter::start(std::reference_wrapper<App> app, std::string channel_id, std::string name,
                                                        InboundSender inbound) {
    auto signal = make_shutdown_signal(app.get().executor());
    {
        // Dropping an earlier sender ends the session task that waits on it.
        auto guard = co_await shutdown_tx->mutex.lock();
        shutdown_tx->value = signal.sender;
    }
    co_await set_cell(connected, false);
    co_await set_cell(last_error, std::optional<std::string>{});
    co_await set_cell(client, std::optional<std::shared_ptr<WhatsAppClient>>{});
    co_await set_cell(recent_outbound, std::deque<RecentOutboundMessage>{});
    signal.sender.reset();

    auto database = app_database_path(app);
    if (!database) co_return std::move(database).take_error();

    SessionTask task{&app.get(), platform_, std::move(*database), channel_id,        name, connected, last_error,
                     bot_handle, client,    recent_outbound,      std::move(inbound)};
    asio::co_spawn(app.get().executor(), run_session(std::move(task), std::move(signal.receiver)), detached_logged("whatsapp session"));
    co_return scoped_status(std::move(channel_id), std::move(name), false, std::nullopt, std::nullopt);
}

awaitable<void> WhatsAppAdapter::stop() {
    std::optional<std::shared_ptr<WhatsAppClient>> running;
    {
        auto guard = co_await client->mutex.lock();
        running = client->value;
    }
    if (running) {
        auto flushed = co_await (*running)->flush_persisted_state();
        if (!flushed) logger()->warn("[whatsapp] failed to flush persisted session on stop: {}", util::log_safe(flushed.error()));
    }
    auto sender = co_await take_cell(shutdown_tx);
    if (sender) (void)(*sender)->fire();
    auto handle = co_await take_cell(bot_handle);
    if (handle) (*handle)->abort();
    co_await set_cell(connected, false);
    co_await set_cell(last_error, std::optional<std::string>{});
    co_await set_cell(client, std::optional<std::shared_ptr<WhatsAppClient>>{});
    co_await set_cell(recent_outbound, std::deque<RecentOutboundMessage>{});
}

awaitable<Result<void>> WhatsAppAdapter::send_message(std::string chat_id, std::string text) {
    std::optional<std::shared_ptr<WhatsAppClient>> current;
    {
        auto guard = co_await client->mutex.lock();
        current = client->value;
    }
    if (!current) co_return fail("WhatsApp client is not connected");
    std::shared_ptr<WhatsAppClient> wa = *current;

    std::string_view address = chat_id;
    if (address.size() >= 3 && address.substr(0, 3) == "wa:") address.remove_prefix(3);
    const std::string echo_chat_id = normalize_whatsapp_chat_id(address);
    auto parsed = wa->parse_jid(address);
    if (!parsed) co_return fail("Invalid WhatsApp chat JID '" + std::string(address) + "': " + parsed.error());

    OwnAddresses own = co_await wa->own_addresses();
    JidAddress destination = resolve_outbound_chat_jid(*parsed, own.phone_number, own.lid);
    if (!(destination == *parsed)) {
        logger()->info("[whatsapp] sending self-chat reply via {} instead of {}", util::log_safe(jid_to_string(destination)),
                       util::log_safe(jid_to_string(*parsed)));
    }
    {
        auto guard = co_await recent_outbound->mutex.lock();
        track_pending_outbound_echo(recent_outbound->value, echo_chat_id, text, std::chrono::steady_clock::now());
    }
    MessageContent message;
    message.conversation = text;
    auto sent = co_await wa->send_message(destination, std::move(message));
    auto guard = co_await recent_outbound->mutex.lock();
    if (!sent) {
        clear_pending_outbound_echo(recent_outbound->value, echo_chat_id, text);
        co_return fail("WhatsApp send failed: " + sent.error());
    }
    confirm_outbound_echo(recent_outbound->value, echo_chat_id, text, *sent, std::chrono::steady_clock::now());
    co_return Result<void>{};
}

}  // namespace vt::channels::whatsapp
