#pragma once
// The page's messages and the backend's answers, the same in both modes:
//   page -> backend  {"kind":"invoke","id":N,"cmd":NAME,"args":{...}}
//                    {"kind":"cancel","id":N}  (stop call N; it still answers)
//                    {"kind":"listen","event":NAME}  {"kind":"unlisten","event":NAME}
//   backend -> page  {"kind":"resolve","id":N,"value":V}  {"kind":"reject","id":N,"error":V}
//                    {"kind":"event","event":NAME,"payload":P}

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/app.h"
#include "core/command_registry.h"
#include "util/json.h"

namespace vt::shell {

// The largest message a page may send (a call with its arguments). A turn sends the whole
// conversation to the provider in one call, base64 inside JSON, so a conversation holding a reply
// of tens of megabytes still fits; the page refuses a larger call itself, in plain words, before
// sending it (ui/src/bridge/transport.ts keeps the same number).
inline constexpr std::size_t kPageMessageMax = 128u << 20;

// One message to the page. Most are one text; an answer written as JSON text
// (JsonText) is kept apart from the envelope around it, so it is sent as it was
// written, never copied into one string.
struct PageMessage {
    PageMessage(std::string whole) : text(std::move(whole)) {}
    PageMessage(std::string head, std::shared_ptr<const JsonText> value, std::string tail)
        : text(std::move(head)), value(std::move(value)), tail(std::move(tail)) {}

    std::string text;                       // the whole message, or the envelope before the value
    std::shared_ptr<const JsonText> value;  // the value written apart, if any
    std::string tail;                       // the envelope after it

    std::size_t size() const { return text.size() + (value ? value->size() : 0) + tail.size(); }
    // The message in one string (a copy of a value written apart), for a peer that takes only that.
    std::string joined() const;
    operator std::string() && { return value ? joined() : std::move(text); }
};

std::string answer_message(const Json& id, bool ok, Json value);
// A successful answer written as JSON text, around which the envelope is put.
PageMessage answer_message(const Json& id, JsonText value);

// Sees every call from a page and how it ended (the development bridge's monitor):
// the answer's value, or null for one written as JSON text (never read again).
using IpcObserver = std::function<void(const std::string& cmd, const Json& args, bool ok, const Json& value)>;
void set_ipc_observer(IpcObserver observer);
std::string event_message(const std::string& event, const Json& payload);

// One page's connection: which events it listens to, and how to send it text.
// `send` must be safe to call from any thread.
class PageLink {
public:
    explicit PageLink(std::function<void(PageMessage)> send)
        : send_(std::move(send)), id_(next_id()), calls_(std::make_shared<RunningCalls>()) {}

    // The page the calls come from (CommandContext::page), unique in the process.
    std::uint64_t id() const { return id_.load(); }
    // A new page now speaks over this link (the window loaded one): later calls
    // carry a fresh id; returns the one of the page that went away.
    std::uint64_t renew() { return id_.exchange(next_id()); }

    // Handles one message from the page; a malformed one is logged and dropped.
    void receive(App& app, const CommandRegistry& registry, const std::string& text);
    // Delivers the event when the page listens to it.
    void deliver(const std::string& event, const Json& payload);

private:
    // The calls not yet answered, by page and call id, each with its own token.
    struct RunningCalls {
        std::mutex mutex;
        std::map<std::pair<std::uint64_t, std::string>, std::shared_ptr<CancelToken>> tokens;
    };

    static std::uint64_t next_id();

    std::function<void(PageMessage)> send_;
    std::atomic<std::uint64_t> id_;
    std::shared_ptr<RunningCalls> calls_;
    std::mutex mutex_;
    std::map<std::string, int> listening_;
};

}  // namespace vt::shell
