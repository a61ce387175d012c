/*
 * Connects chat platform adapters (Telegram, Discord, WhatsApp) under caller-chosen channel ids,
 * keeps them in a map guarded by `map_mutex_`, and reports each connect and disconnect to the page
 * as a channel status event. `create` starts a loop that takes inbound messages from the bounded
 * queue one at a time and hands each to `process_inbound`. That step fills in a missing channel
 * id, shows the message to the page, and then offers it to every bot bound to that chat. Each
 * bot's sender policy and trigger word are checked, and the prompt is either queued in the bot
 * manager or announced to the answering page. The page drives all of this through the commands
 * registered at the end of the file.
 */
#include "channels/bridge/channel_bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bot_manager/bot_manager.h"
#include "channels/bridge/whatsapp_factory.h"
#include "channels/types/platforms.h"
#include "channels/types/text.h"
#include "core/command_registry.h"
#include "policies/sender/sender_policy.h"
#include "util/detached_task.h"
#include "util/log.h"
#include "util/text_trim.h"
#include "util/log_safe.h"

namespace vt::channels::bridge {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

auto logger() { return log::get("vaxo_trel_lib::channels::bridge"); }

// Bytes of the prompt shown in the inbound log line.
constexpr std::size_t kPreviewBytes = 50;

// Takes the inbound queue's messages one at a time, in order, for the life of the process.
awaitable<void> route_inbound(std::shared_ptr<ChannelBridge> bridge, std::shared_ptr<InboundQueue> queue) {
    // The loop holds a shared_ptr to the bridge, so the bridge lives as long as routing does. The
    // next message is not taken until `process_inbound` has finished with the current one, which
    // keeps messages in arrival order.
    for (;;) {
        // Kept in a named local: GCC 12 (docs/ARCHITECTURE.md).
        InboundMessage message = co_await queue->receive();
        co_await bridge->process_inbound(std::move(message));
    }
}

}  // namespace

// Decides the text a bot runs for an incoming message, or returns nothing to skip it. Without a
// usable trigger word, any non-blank message runs as it is. With one, the message must contain the
// trimmed trigger in any letter case; that single match is cut out and the remaining whitespace is
// collapsed to single spaces. Example: trigger " @bot " with message "Hey @BOT   what's up" gives
// "Hey what's up", and a message of only "@bot" gives nothing.
std::optional<std::string> prepare_prompt_for_run(std::string_view prompt, const std::optional<std::string>& trigger_word) {
    if (!trigger_word || vt::text::is_blank(*trigger_word)) {
        if (vt::text::is_blank(prompt)) return std::nullopt;
        return std::string(prompt);
    }
    auto trigger = vt::text::trim(*trigger_word);
    auto match = text::find_case_insensitive(prompt, trigger);
    if (!match) return std::nullopt;
    // `match` is the start and length of the trigger in the prompt. The text on either side is
    // joined with nothing in the gap, so "a@botb" becomes "ab".
    std::string rest(prompt.substr(0, match->first));
    rest.append(prompt.substr(match->first + match->second));
    std::string out;
    for (auto piece : text::split_whitespace(rest)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The routing loop is started here, on the app's executor, with the bridge and its queue.
std::shared_ptr<ChannelBridge> ChannelBridge::create(App& app, std::shared_ptr<bot_manager::BotManager> bots,
                                                     std::shared_ptr<policies::sender::SenderPolicyState> senders,
                                                     ChannelSettings settings) {
    auto bridge = std::make_shared<ChannelBridge>(Private{}, app, std::move(bots), std::move(senders), std::move(settings));
    asio::co_spawn(app.executor(), route_inbound(bridge, bridge->queue_), detached_logged("inbound routing"));
    return bridge;
}

// The inbound queue is bounded by `kInboundQueueCapacity`; adapters are given `inbound_sender()`
// when they start.
ChannelBridge::ChannelBridge(Private, App& app, std::shared_ptr<bot_manager::BotManager> bots,
                             std::shared_ptr<policies::sender::SenderPolicyState> senders, ChannelSettings settings)
    : app_(app),
      bots_(std::move(bots)),
      senders_(std::move(senders)),
      settings_(std::move(settings)),
      queue_(std::make_shared<InboundQueue>(app.executor(), kInboundQueueCapacity)) {}

// Dispatches to whichever adapter type the variant holds; each one's `status()` and `stop()` are
// awaited the same way.
awaitable<ChannelStatus> ChannelBridge::adapter_status(ChannelAdapter adapter) {
    co_return co_await std::visit([](const auto& a) { return a->status(); }, adapter);
}

awaitable<void> ChannelBridge::stop_adapter(ChannelAdapter adapter) {
    co_await std::visit([](const auto& a) { return a->stop(); }, adapter);
}

awaitable<Result<ChannelStatus>> ChannelBridge::connect_channel(std::string id, std::string name, std::string platform,
                                                                std::optional<std::string> token, std::optional<std::string> trigger_word,
                                                                std::shared_ptr<CancelToken> cancel) {
    // Keeps the bridge alive across the suspensions below.
    auto self = shared_from_this();
    // A connect that is cancelled before it begins changes nothing, not even the existing
    // connection under this id.
    if (cancel && cancel->cancelled()) co_return fail("the connect was cancelled");
    (void)co_await disconnect_channel(id);

    // By here any earlier adapter under this id has been stopped; the failure for an id that had
    // none is ignored. The platform name must be one that `find_platform` knows.
    const PlatformDescriptor* known = find_platform(platform);
    if (!known) co_return fail("Unknown platform: " + platform);
    // A platform flagged `needs_token` refuses before any adapter is built.
    if (known->needs_token && !token) co_return fail(std::string(known->label) + " requires a bot token");

    ChannelAdapter adapter;
    ChannelStatus status;
    // Each branch starts its adapter and returns early on failure, so a failed start leaves
    // nothing in `channels_` and emits no status.
    switch (known->kind) {
        case PlatformKind::Telegram: {
            auto telegram = std::make_shared<telegram::TelegramAdapter>(app_.executor(), *token, settings_);
            VT_CO_TRY_VOID(co_await telegram->start(id, inbound_sender(), cancel));
            status = co_await telegram->status();
            adapter = telegram;
            break;
        }
        case PlatformKind::Discord: {
            auto discord = std::make_shared<discord::DiscordAdapter>(app_.executor(), settings_);
            VT_CO_TRY_VOID(co_await discord->start(*token, id, trigger_word.value_or(""), inbound_sender(), cancel));
            status = co_await discord->status();
            adapter = discord;
            break;
        }
        case PlatformKind::WhatsApp: {
            VT_CO_TRY(auto whatsapp, make_whatsapp_adapter(app_));
            VT_CO_TRY_VOID(co_await whatsapp->start(app_, id, name, inbound_sender()));
            status = co_await whatsapp->status();
            adapter = whatsapp;
            break;
        }
    }

    // The caller's id and name override whatever the adapter reported.
    status.id = id;
    status.name = name;
    // A platform that pairs by a code says itself when it is connected.
    if (!known->pairs_by_code) status.connected = true;
    {
        // The map lock is taken only after the new adapter has started. A replaced adapter is
        // stopped while the lock is held, so other map users wait for that stop.
        auto guard = co_await map_mutex_.lock();
        auto it = channels_.find(id);
        if (it != channels_.end()) {
            // A connect of the same id ran alongside this one: stop its adapter, so
            // at most one runs per id.
            auto replaced = std::move(it->second.adapter);
            it->second = ChannelEntry{adapter, name, platform};
            co_await stop_adapter(replaced);
        } else {
            channels_.emplace(id, ChannelEntry{adapter, name, platform});
        }
    }
    // Emitted after the block ends, so the map lock has already been released.
    app_.emit(kChannelStatusEvent, to_json(status));
    co_return status;
}

awaitable<Result<void>> ChannelBridge::disconnect_channel(std::string id) {
    auto guard = co_await map_mutex_.lock();
    auto it = channels_.find(id);
    // Fails for an unknown id; `connect_channel` calls this first and ignores that failure.
    if (it == channels_.end()) co_return fail("No channel with id: " + id);
    ChannelEntry entry = std::move(it->second);
    // The entry is moved out and erased before its stop is awaited, so the map never holds an
    // adapter that is being stopped.
    channels_.erase(it);
    co_await stop_adapter(entry.adapter);
    // Only id, name and platform are set; the other status fields keep their default values.
    ChannelStatus status;
    status.id = id;
    status.name = entry.name;
    status.platform = entry.platform;
    app_.emit(kChannelStatusEvent, to_json(status));
    co_return Result<void>{};
}

awaitable<std::vector<ChannelStatus>> ChannelBridge::list_channels() {
    auto guard = co_await map_mutex_.lock();
    std::vector<ChannelStatus> statuses;
    statuses.reserve(channels_.size());
    for (const auto& [id, entry] : channels_) {
        // The map lock is held while each adapter's status is awaited, so connects and disconnects
        // wait until the whole list is built. The list follows the unordered map's order.
        auto status = co_await adapter_status(entry.adapter);
        status.id = id;
        status.name = entry.name;
        statuses.push_back(std::move(status));
    }
    co_return statuses;
}

awaitable<Result<ChannelStatus>> ChannelBridge::get_channel_status(std::string id) {
    auto guard = co_await map_mutex_.lock();
    auto it = channels_.find(id);
    if (it == channels_.end()) co_return fail("No channel with id: " + id);
    auto status = co_await adapter_status(it->second.adapter);
    status.id = id;
    status.name = it->second.name;
    co_return status;
}

awaitable<std::optional<ChannelEntry>> ChannelBridge::find_channel(std::string channel_id) {
    auto guard = co_await map_mutex_.lock();
    auto it = channels_.find(channel_id);
    if (it == channels_.end()) co_return std::nullopt;
    // Returns a copy, so the caller keeps using the entry after the map lock is released.
    co_return it->second;
}

awaitable<Result<void>> ChannelBridge::send_message_to_channel(std::string channel_id, std::string chat_id, std::string text) {
    auto entry = co_await find_channel(channel_id);
    if (!entry) co_return fail("No connected channel with id " + channel_id);
    // The entry's `sends` lock is held for the whole send.
    auto in_turn = co_await entry->sends->lock();
    co_return co_await std::visit([&](const auto& adapter) -> awaitable<Result<void>> { return adapter->send_message(chat_id, text); },
                                  entry->adapter);
}

awaitable<Result<void>> ChannelBridge::send_typing_to_channel(std::string channel_id, std::string chat_id) {
    auto entry = co_await find_channel(channel_id);
    if (!entry) co_return fail("No connected channel with id " + channel_id);
    const auto& adapter = entry->adapter;
    if (auto* telegram = std::get_if<std::shared_ptr<telegram::TelegramAdapter>>(&adapter)) {
        // Telegram's typing call is awaited, but its outcome is not passed on, so typing to
        // Telegram always reports success.
        co_await (*telegram)->send_typing(chat_id);
        co_return Result<void>{};
    }
    if (auto* discord = std::get_if<std::shared_ptr<discord::DiscordAdapter>>(&adapter)) {
        co_return co_await (*discord)->send_typing(chat_id);
    }
    // WhatsApp shows no typing indicator.
    co_return Result<void>{};
}

awaitable<void> ChannelBridge::process_inbound(InboundMessage message) {
    logger()->info("[bridge] inbound: platform={} sender={} prompt={}", message.platform, util::log_safe(message.sender_name),
                   text::quoted(text::preview(message.prompt, kPreviewBytes)));

    std::string channel_id = message.channel_id;
    // A message without a channel id is credited to the first connected channel of its platform
    // found in the map. With two channels of one platform either may be chosen; with none, the id
    // stays empty.
    if (channel_id.empty()) {
        auto guard = co_await map_mutex_.lock();
        for (const auto& [id, entry] : channels_) {
            if (entry.platform == message.platform) {
                channel_id = id;
                break;
            }
        }
    }
    message.channel_id = channel_id;
    // The page sees every inbound message, with the channel id filled in, whether or not any bot
    // takes it.
    app_.emit(kChannelMessageEvent, to_json(message));

    for (const auto& bot : bots_->list_bots()) {
        if (!bot.channel_binding) continue;
        const auto& binding = *bot.channel_binding;
        if (binding.platform != message.platform || binding.chat_id != message.chat_id) continue;
        // A binding with an empty channel id accepts the chat from any channel of its platform;
        // otherwise the channel must match as well.
        if (!binding.channel_id.empty() && binding.channel_id != channel_id) continue;

        // Sender policy is judged per bot, using that bot's sender groups, so one message may be
        // refused by one bot and run by another.
        if (!policies::sender::evaluate_sender(*senders_, binding.sender_group_ids, message.platform, channel_id, message.sender)) {
            logger()->info("[bridge] sender {} denied for bot {} in chat {}", util::log_safe(message.sender), util::log_safe(bot.id),
                           util::log_safe(message.chat_id));
            continue;
        }
        auto prompt = prepare_prompt_for_run(message.prompt, binding.trigger_word);
        if (!prompt) continue;
        // With no page to take it, the prompt waits in the bot's queue for the next one
        // (a full queue refuses it, as the log says); an open page hears it is `queued`.
        auto held = bots_->queue_unless_page_answers(bot.id, *prompt, message.sender, message.sender_name, channel_id, message.chat_id);
        // If `held` is empty, a page answers, so the prompt event goes out without `queued`. If
        // `held` carries an error (a stopped or failed bot) or `queued` false (for example dropped
        // with reason "Queue is full"), this bot is skipped. Only a prompt that was actually
        // queued reaches the event, marked `queued` true.
        if (held && !(*held && (*held)->queued)) continue;
        SortedJson event = {{"bot_id", bot.id},  {"channel_id", channel_id}, {"chat_id", message.chat_id},
                            {"prompt", *prompt}, {"sender", message.sender}, {"sender_name", message.sender_name}};
        if (held) event["queued"] = true;
        app_.emit(kBotPromptEvent, sorted(event));
    }
}

namespace {

// The page's argument names are camelCase here (`triggerWord`). The token and trigger word may be
// missing at this point; `connect_channel` judges them.
awaitable<Result<Json>> connect_channel_command(CommandContext ctx) {
    VT_CO_TRY(auto id, ctx.args.text("id"));
    VT_CO_TRY(auto name, ctx.args.text("name"));
    VT_CO_TRY(auto platform, ctx.args.text("platform"));
    VT_CO_TRY(auto token, ctx.args.optional_text("token"));
    VT_CO_TRY(auto trigger_word, ctx.args.optional_text("triggerWord"));
    auto bridge = ctx.app.state_ptr<ChannelBridge>();
    VT_CO_TRY(auto status, co_await bridge->connect_channel(std::move(id), std::move(name), std::move(platform), std::move(token),
                                                            std::move(trigger_word)));
    co_return to_json(status);
}

awaitable<Result<Json>> disconnect_channel_command(CommandContext ctx) {
    VT_CO_TRY(auto id, ctx.args.text("id"));
    auto bridge = ctx.app.state_ptr<ChannelBridge>();
    VT_CO_TRY_VOID(co_await bridge->disconnect_channel(std::move(id)));
    // Success carries no value, so the answer is null.
    co_return Json(nullptr);
}

awaitable<Result<Json>> list_channels_command(CommandContext ctx) {
    auto bridge = ctx.app.state_ptr<ChannelBridge>();
    Json out = Json::array();
    for (const auto& status : co_await bridge->list_channels()) out.push_back(to_json(status));
    co_return out;
}

awaitable<Result<Json>> send_channel_message_command(CommandContext ctx) {
    VT_CO_TRY(auto channel_id, ctx.args.text("channelId"));
    VT_CO_TRY(auto chat_id, ctx.args.text("chatId"));
    VT_CO_TRY(auto text, ctx.args.text("text"));
    auto bridge = ctx.app.state_ptr<ChannelBridge>();
    VT_CO_TRY_VOID(co_await bridge->send_message_to_channel(std::move(channel_id), std::move(chat_id), std::move(text)));
    co_return Json(nullptr);
}

awaitable<Result<Json>> send_channel_typing_command(CommandContext ctx) {
    VT_CO_TRY(auto channel_id, ctx.args.text("channelId"));
    VT_CO_TRY(auto chat_id, ctx.args.text("chatId"));
    auto bridge = ctx.app.state_ptr<ChannelBridge>();
    VT_CO_TRY_VOID(co_await bridge->send_typing_to_channel(std::move(channel_id), std::move(chat_id)));
    co_return Json(nullptr);
}

awaitable<Result<Json>> whatsapp_available_command(CommandContext ctx) { co_return Json(whatsapp_available(ctx.app)); }

}  // namespace

// These names are the commands the page invokes; each handler reads its own arguments.
void register_commands(CommandRegistry& registry) {
    registry.add_async("connect_channel", connect_channel_command);
    registry.add_async("disconnect_channel", disconnect_channel_command);
    registry.add_async("list_channels", list_channels_command);
    registry.add_async("send_channel_message", send_channel_message_command);
    registry.add_async("send_channel_typing", send_channel_typing_command);
    registry.add_async("whatsapp_available", whatsapp_available_command);
}

}  // namespace vt::channels::bridge
