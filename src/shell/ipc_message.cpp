/*
 * Builds the texts sent to a page and acts on the messages the page sends. PageLink::receive
 * parses each message; an "invoke" registers a cancel token keyed by page id and the dumped call
 * id, passes the call to the registry, and on completion removes the token and sends the answer
 * through send_. A "cancel" looks up the token by the same key, and "listen"/"unlisten" keep a
 * count per event that deliver checks before sending an event. An observer set through
 * set_ipc_observer, shared by the whole process, sees each call that is handled while it is set.
 */
#include "shell/ipc_message.h"

#include "core/call_token.h"
#include "util/json_strict.h"
#include "util/log.h"

namespace vt::shell {

namespace {

std::mutex observer_mutex;
std::shared_ptr<IpcObserver> observer;

// The observer is copied out under the lock, so callers run it after releasing the lock, and
// replacing it never destroys one that is still running.
std::shared_ptr<IpcObserver> current_observer() {
    std::lock_guard lock(observer_mutex);
    return observer;
}

}  // namespace

void set_ipc_observer(IpcObserver next) {
    std::lock_guard lock(observer_mutex);
    // An empty function clears the observer.
    observer = next ? std::make_shared<IpcObserver>(std::move(next)) : nullptr;
}

std::string answer_message(const Json& id, bool ok, Json value) {
    Json message;
    message["kind"] = ok ? "resolve" : "reject";
    message["id"] = id;
    message[ok ? "value" : "error"] = std::move(value);
    // Invalid UTF-8 in a string is replaced instead of making dump throw, so an answer is always
    // produced.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string PageMessage::joined() const {
    std::string whole;
    whole.reserve(size());
    whole += text;
    if (value) {
        for (const auto& piece : value->pieces()) whole += piece;
    }
    whole += tail;
    return whole;
}

PageMessage answer_message(const Json& id, JsonText value) {
    // The same envelope, key by key, as the one written whole above.
    std::string head = R"({"kind":"resolve","id":)" + id.dump(-1, ' ', false, Json::error_handler_t::replace) + R"(,"value":)";
    return PageMessage(std::move(head), std::make_shared<const JsonText>(std::move(value)), "}");
}

std::string event_message(const std::string& event, const Json& payload) {
    Json message;
    message["kind"] = "event";
    message["event"] = event;
    message["payload"] = payload;
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// A call's own token, cancelled with its page's too.
struct CallToken {
    std::shared_ptr<CancelToken> page;
    CancelToken::Hook link;
};

}  // namespace

std::uint64_t PageLink::next_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

void PageLink::receive(App& app, const CommandRegistry& registry, const std::string& text) {
    // Keys given twice are noted: the records among the arguments refuse them.
    // Text nested too deeply is as malformed as text that does not parse.
    auto noted = parse_json_noting_duplicates(text);
    Json message = noted ? std::move(noted->value) : Json();
    // A repeated key in the envelope itself makes the message malformed, as does text that fails
    // to parse.
    const bool envelope_repeats_a_key = noted && duplicate_in_records(noted->duplicates, kRecordItself);
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string() || envelope_repeats_a_key) {
        log::get("vaxo_trel_lib::shell")->warn("[shell] dropped a malformed message from the page");
        return;
    }
    const std::string kind = message["kind"].get<std::string>();
    if (kind == "invoke") {
        if (!message.contains("cmd") || !message["cmd"].is_string()) {
            log::get("vaxo_trel_lib::shell")->warn("[shell] dropped an invoke without a command name");
            return;
        }
        // Members are moved out of the message, never copied: the value may be large.
        Json id = message.contains("id") ? std::move(message["id"]) : Json(nullptr);
        // An absent id becomes null, and absent or null args become an empty object.
        Json args = message.contains("args") && !message["args"].is_null() ? std::move(message["args"]) : Json::object();
        auto send = send_;
        std::string cmd = message["cmd"].get<std::string>();
        // Only the duplicate keys found inside args are handed on to the registry.
        auto duplicates = duplicates_below(noted->duplicates, {std::string("args")});
        const std::uint64_t page = this->id();
        // The call's own token: the page may stop this call alone ("cancel"), and its going stops it too.
        auto token = std::make_shared<CancelToken>();
        auto page_token = app.page_calls(page);
        auto link = std::make_shared<CallToken>(CallToken{page_token, page_token->on_cancel([token] { token->cancel(); })});
        // The id's JSON text forms the key, so the number 7 gives "7" and the string "7" gives
        // "\"7\"", and the two are different calls; a repeated id replaces the earlier entry.
        const auto key = std::make_pair(page, id.dump());
        {
            std::lock_guard lock(calls_->mutex);
            calls_->tokens[key] = token;
        }
        auto finish = [calls = calls_, key, token, link]() mutable {
            {
                std::lock_guard lock(calls->mutex);
                // The entry is erased only if it still holds this call's token, so a later call
                // that reused the same id keeps its own.
                if (auto it = calls->tokens.find(key); it != calls->tokens.end() && it->second == token) calls->tokens.erase(it);
            }
            link.reset();
        };
        // The registry hands the call this token in place of its page's.
        OwnCallToken own(page, token);
        // With an observer set, args are copied rather than moved, because the callbacks hand them
        // to the observer.
        if (auto watcher = current_observer()) {
            registry.handle(
                app, cmd, args,
                [send, id, watcher, cmd, args, finish](bool ok, Json value) mutable {
                    finish();
                    (*watcher)(cmd, args, ok, value);
                    send(answer_message(id, ok, std::move(value)));
                },
                std::move(duplicates), page,
                [send, id, watcher, cmd, args, finish](JsonText value) mutable {
                    finish();
                    (*watcher)(cmd, args, true, Json(nullptr));
                    send(answer_message(id, std::move(value)));
                });
        } else {
            registry.handle(
                app, cmd, std::move(args),
                [send, id, finish](bool ok, Json value) mutable {
                    finish();
                    send(answer_message(id, ok, std::move(value)));
                },
                std::move(duplicates), page,
                [send, id, finish](JsonText value) mutable {
                    finish();
                    send(answer_message(id, std::move(value)));
                });
        }
    } else if (kind == "cancel") {
        if (!message.contains("id")) return;
        std::shared_ptr<CancelToken> token;
        {
            std::lock_guard lock(calls_->mutex);
            // The lookup uses the same key form as invoke; an unknown or finished id finds
            // nothing, and nothing is cancelled.
            if (auto it = calls_->tokens.find({this->id(), message["id"].dump()}); it != calls_->tokens.end()) token = it->second;
        }
        if (token) token->cancel();
    } else if (kind == "listen" || kind == "unlisten") {
        if (!message.contains("event") || !message["event"].is_string()) return;
        const std::string event = message["event"].get<std::string>();
        std::lock_guard lock(mutex_);
        if (kind == "listen") {
            // Each listen adds one to the event's count and each unlisten takes one away, removing
            // the event at zero; an unlisten for an event not listened to does nothing.
            ++listening_[event];
        } else if (auto it = listening_.find(event); it != listening_.end() && --it->second <= 0) {
            listening_.erase(it);
        }
    }
}

void PageLink::deliver(const std::string& event, const Json& payload) {
    {
        std::lock_guard lock(mutex_);
        // The check is made under the lock, and the send after it, so send_ never runs while
        // mutex_ is held.
        if (!listening_.count(event)) return;
    }
    send_(event_message(event, payload));
}

}  // namespace vt::shell
