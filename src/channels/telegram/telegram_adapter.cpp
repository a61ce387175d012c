/*
 * Runs one Telegram bot through the Bot API over HTTP. start checks the token with getMe and
 * stores the bot info and a fresh stop flag in cells. It then spawns poll_loop detached on the
 * executor with its own PollState, so the loop shares only that flag with the adapter. stop takes
 * the flag and sets it, and the loop reads the flag before each poll. send_message splits text
 * into pieces and sends each through send_piece, which falls back to plain text when markup is
 * refused and waits out flood control a bounded number of times.
 */
#include "channels/telegram/telegram_adapter.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels/net/api_call.h"
#include "channels/telegram/telegram_updates.h"
#include "channels/types/platforms.h"
#include "channels/types/text.h"
#include "util/detached_task.h"
#include "util/json_strict.h"
#include "util/log.h"
#include "util/log_safe.h"
#include "util/text_trim.h"

namespace vt::channels::telegram {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

auto logger() { return log::get("vaxo_trel_lib::channels::telegram"); }

// Telegram holds a long poll for up to 30 seconds, and the client deadline below allows 5 more.
// That way an empty answer arriving after the full 30 seconds is not cut off as a timeout.
constexpr int kLongPollSeconds = 30;
constexpr std::chrono::seconds kPollTimeout{35};

std::string method_url(const std::string& base, const std::string& token, const char* method) {
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/bot" + token + "/" + method;
}

// The bridge keeps chat ids with a platform prefix, but the API takes the bare id. The prefix is
// removed only when the id starts with it; any other id passes through unchanged.
std::string strip_prefix(std::string chat_id) {
    const auto prefix = chat_id_prefix(kTelegram);
    if (chat_id.rfind(prefix, 0) == 0) chat_id.erase(0, prefix.size());
    return chat_id;
}

http::Request get_request(std::string url) {
    http::Request request;
    request.url = std::move(url);
    return request;
}

http::Request post_json(std::string url, const SortedJson& body) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    return request;
}

// Everything the poll task owns; it shares nothing with the adapter but the stop flag.
struct PollState {
    std::string token;
    std::string channel_id;
    std::string bot_name;
    ChannelSettings settings;
    InboundSender inbound;
    std::shared_ptr<std::atomic<bool>> stop;
};

// The wait's error is captured and dropped, so a cancelled timer ends the pause early instead of
// throwing into the poll loop.
awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Replies in the chat that asked, giving its numeric id. The loop waits for this call before it
// handles the next update.
awaitable<void> answer_chat_id(PollState state, std::int64_t chat_id) {
    SortedJson body = {{"chat_id", chat_id},
                       {"parse_mode", "Markdown"},
                       {"text", "Chat ID: `" + std::to_string(chat_id) + "`\nUse this ID to bind a bot to this chat."}};
    // The answer is a courtesy: its outcome does not matter.
    auto result = co_await net::call_api(post_json(method_url(state.settings.telegram_api_base, state.token, "sendMessage"), body),
                                         state.settings.request_timeout);
    (void)result;
}

awaitable<void> poll_loop(PollState state) {
    // Stays unset until an update is taken, so the first poll sends no offset and receives every
    // unconfirmed update.
    std::optional<std::int64_t> next_offset;
    for (;;) {
        // The flag is read only here, so a stop during a poll or while updates are being handled
        // takes effect on the next pass.
        if (state.stop->load()) {
            logger()->info("[telegram] {} polling stopped", util::log_safe(state.bot_name));
            co_return;
        }
        std::string url =
            method_url(state.settings.telegram_api_base, state.token, "getUpdates") + "?timeout=" + std::to_string(kLongPollSeconds);
        if (next_offset) url += "&offset=" + std::to_string(*next_offset);
        // A transport failure pauses and then polls again with the same offset, so nothing is
        // confirmed and no update is lost.
        auto response = co_await net::call_api(get_request(std::move(url)), kPollTimeout);
        if (!response) {
            logger()->warn("[telegram] polling error: {}", util::log_safe(response.error()));
            co_await pause(state.settings.telegram_error_pause);
            continue;
        }

        // A refusal or an unreadable body yields a pause and no updates, and the offset stays as
        // it was.
        auto answer = read_poll_answer(response->body, state.settings.telegram_error_pause);
        if (answer.pause) {
            co_await pause(*answer.pause);
            continue;
        }

        if (answer.without_id > 0) {
            logger()->warn("[telegram] {} skipped {} update(s) without a readable id", util::log_safe(state.bot_name), answer.without_id);
        }
        for (const auto& update : answer.updates) {
            if (update.update_id < 0 || update.update_id > kMaxUpdateId) {
                logger()->warn("[telegram] {} skipped update {}: the id is out of range", util::log_safe(state.bot_name), update.update_id);
                continue;
            }
            // The offset moves past each update before the update is examined, so skipped updates
            // are confirmed along with forwarded ones. For example, updates 7 and 9 leave the
            // offset at 10.
            next_offset = update.update_id + 1;
            if (update.unusable) {
                // Confirmed with the rest, so it is seen, and told, this once.
                logger()->warn("[telegram] {} skipped update {}: {}", util::log_safe(state.bot_name), update.update_id,
                               util::log_safe(*update.unusable));
                continue;
            }
            if (!update.message) continue;
            const auto& message = *update.message;
            // A message whose sender is a bot is dropped; a message with no sender at all is kept.
            if (message.from && message.from->is_bot) continue;
            // Text wins over a caption, even when the text is empty. Such a message, or one with
            // neither field, is then dropped.
            std::string text = message.text ? *message.text : message.caption ? *message.caption : std::string();
            if (text.empty()) continue;
            // Any text that starts with /chatid, such as "/chatid@somebot", is answered here and
            // never forwarded.
            if (text.rfind("/chatid", 0) == 0) {
                co_await answer_chat_id(state, message.chat_id);
                continue;
            }
            InboundMessage inbound;
            inbound.channel_id = state.channel_id;
            inbound.platform = kTelegram;
            // The platform prefix added here is the one that strip_prefix removes again when
            // sending.
            inbound.chat_id = std::string(chat_id_prefix(kTelegram)) + std::to_string(message.chat_id);
            inbound.sender = message.from ? std::to_string(message.from->id) : std::string();
            // The username is preferred over the first name. Without a sender, the id is empty and
            // the name is "Unknown".
            inbound.sender_name =
                message.from ? (message.from->username ? *message.from->username : message.from->first_name) : std::string("Unknown");
            inbound.prompt = std::move(text);
            co_await state.inbound.send(std::move(inbound));
        }
    }
}

}  // namespace

TelegramAdapter::TelegramAdapter(asio::any_io_executor executor, std::string token, ChannelSettings settings)
    : executor_(executor), token_(std::move(token)), settings_(std::move(settings)) {}

awaitable<Result<ChannelStatus>> TelegramAdapter::start(std::string channel_id, InboundSender inbound,
                                                        std::shared_ptr<CancelToken> cancel) {
    // The cancel token bounds only this check; the poll loop started afterwards never sees it.
    auto response = co_await net::call_api(get_request(method_url(settings_.telegram_api_base, token_, "getMe")), settings_.request_timeout,
                                           std::move(cancel));
    if (!response) co_return fail("Failed to connect to Telegram: " + response.error());

    std::optional<TelegramBotInfo> info;
    try {
        auto body = read_json_or_throw(response->body);
        auto envelope = read_envelope(body);
        if (!envelope.ok) co_return fail(envelope.description ? *envelope.description : std::string("Unknown error"));
        if (!envelope.result) co_return fail("No bot info returned");
        info = read_bot_info(*envelope.result);
    } catch (const Unreadable& e) {
        co_return fail(std::string("Invalid Telegram response: ") + e.what());
    } catch (const std::exception&) {
        // The parser's message quotes the body, which is not ours to repeat.
        co_return fail("Invalid Telegram response: not JSON (HTTP status " + std::to_string(response->status) + ")");
    }

    // Stored before polling starts, so from here on status reports connected.
    co_await bot_info_.set(info);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    co_await stop_tx_.set(stop);
    // The loop gets copies of the token and settings, plus the sender, and holds no reference to
    // the adapter.
    PollState state{token_, channel_id, info->display_name(), settings_, std::move(inbound), stop};
    asio::co_spawn(executor_, poll_loop(std::move(state)), detached_logged("telegram poll"));

    ChannelStatus status;
    status.platform = kTelegram;
    status.connected = true;
    status.bot_name = info->display_name();
    co_return status;
}

awaitable<void> TelegramAdapter::stop() {
    // take empties the cell, so a second stop finds no flag and does nothing.
    if (auto stop = co_await stop_tx_.take()) stop->store(true);
}

awaitable<ChannelStatus> TelegramAdapter::status() {
    // Connected means that start has stored bot info; stop does not clear it.
    auto info = co_await bot_info_.get();
    ChannelStatus status;
    status.platform = kTelegram;
    status.connected = info.has_value();
    if (info) status.bot_name = info->display_name();
    co_return status;
}

namespace {

// Flood control: how often one piece waits (each wait at most kMaxRetryAfter).
constexpr int kMaxSendWaits = 3;

struct Refusal {
    std::string description;
    std::optional<std::int64_t> retry_after;
};

// The envelope's retry_after wins. The Retry-After header is used only when the body gives none,
// and only if std::stoll accepts it. When the body is not the Bot API's, the description falls
// back to text such as "HTTP status 502".
Refusal read_refusal(const net::ApiAnswer& answer) {
    Refusal refusal;
    try {
        auto body = read_json_or_throw(answer.body);
        auto envelope = read_envelope(body);
        if (envelope.description) refusal.description = *envelope.description;
        refusal.retry_after = envelope.retry_after;
    } catch (const std::exception&) {
        // Not the Bot API's own answer: the status says enough.
    }
    if (!refusal.retry_after && answer.retry_after) {
        try {
            refusal.retry_after = std::stoll(*answer.retry_after);
        } catch (const std::exception&) {}
    }
    if (refusal.description.empty()) refusal.description = "HTTP status " + std::to_string(answer.status);
    return refusal;
}

bool cannot_parse_markup(const net::ApiAnswer& answer, const Refusal& refusal) {
    // Only a 400 whose lowercased description contains "can't parse entities" counts as bad
    // markup.
    if (answer.status != 400) return false;
    return vt::text::ascii_lower(refusal.description).find("can't parse entities") != std::string::npos;
}

}  // namespace

// One piece as Markdown; again as plain text when Telegram cannot read its
// markup (a lone "_" or "*"), and again after the wait flood control asks for.
// Only an answer of success counts as sent.
awaitable<Result<void>> TelegramAdapter::send_piece(std::string url, std::string chat, std::string piece) {
    // The fallback to plain text happens at most once, because markdown never goes back to true.
    bool markdown = true;
    int waits = 0;
    for (;;) {
        SortedJson body = markdown ? SortedJson{{"chat_id", chat}, {"parse_mode", "Markdown"}, {"text", piece}}
                                   : SortedJson{{"chat_id", chat}, {"text", piece}};
        auto response = co_await net::call_api(post_json(url, body), settings_.request_timeout);
        // A transport failure is not retried.
        if (!response) co_return fail("Failed to send Telegram message: " + response.error());
        if (response->status >= 200 && response->status < 300) co_return Result<void>{};
        Refusal refusal = read_refusal(*response);
        if (markdown && cannot_parse_markup(*response, refusal)) {
            logger()->info("[telegram] markup refused, sending the piece as plain text: {}", util::log_safe(refusal.description));
            markdown = false;
            continue;
        }
        if (response->status == 429 && waits < kMaxSendWaits) {
            // With no retry_after the wait is 1 s, and a negative value becomes 0. For example, 30
            // waits 30 s, while 90 exceeds kMaxRetryAfter (60) and fails at once. After three
            // waits, the next 429 fails.
            std::int64_t seconds = std::max<std::int64_t>(refusal.retry_after.value_or(1), 0);
            if (seconds <= kMaxRetryAfter.count()) {
                ++waits;
                logger()->info("[telegram] flood control: sending again in {} s", seconds);
                co_await pause(std::chrono::seconds(seconds));
                continue;
            }
        }
        logger()->warn("[telegram] message refused: {}", util::log_safe(refusal.description));
        co_return fail("Failed to send Telegram message: " + refusal.description);
    }
}

awaitable<Result<void>> TelegramAdapter::send_message(std::string chat_id, std::string text) {
    // Pieces go out in order, and the first failure stops the rest, so pieces already sent stay
    // sent.
    std::string chat = strip_prefix(std::move(chat_id));
    std::string url = method_url(settings_.telegram_api_base, token_, "sendMessage");
    // Each piece is at most kMaxMessageBytes, 4096 bytes.
    for (auto& piece : text::split_message(text, kMaxMessageBytes)) {
        // The Bot API trims white space at a message's ends and refuses a message of nothing else.
        if (vt::text::is_blank(piece)) continue;
        VT_CO_TRY_VOID(co_await send_piece(url, chat, piece));
    }
    co_return Result<void>{};
}

awaitable<void> TelegramAdapter::send_typing(std::string chat_id) {
    SortedJson body = {{"action", "typing"}, {"chat_id", strip_prefix(std::move(chat_id))}};
    // The outcome is ignored, so a failed typing indicator never affects the reply.
    auto response = co_await net::call_api(post_json(method_url(settings_.telegram_api_base, token_, "sendChatAction"), body),
                                           settings_.request_timeout);
    (void)response;
}

}  // namespace vt::channels::telegram
