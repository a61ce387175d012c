#pragma once
// The page's messages and the backend's answers, the same in both modes:
//   page -> backend  {"kind":"invoke","id":N,"cmd":NAME,"args":{...}}
//                    {"kind":"listen","event":NAME}  {"kind":"unlisten","event":NAME}
//   backend -> page  {"kind":"resolve","id":N,"value":V}  {"kind":"reject","id":N,"error":V}
//                    {"kind":"event","event":NAME,"payload":P}

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "lib/app.h"
#include "lib/command_registry.h"
#include "util/json.h"

namespace vt::shell {

std::string answer_message(const Json& id, bool ok, const Json& value);

// Sees every call from a page and its answer (the development bridge's monitor).
using IpcObserver = std::function<void(const std::string& cmd, const Json& args, bool ok, const Json& value)>;
void set_ipc_observer(IpcObserver observer);
std::string event_message(const std::string& event, const Json& payload);

// One page's connection: which events it listens to, and how to send it text.
// `send` must be safe to call from any thread.
class PageLink {
public:
    explicit PageLink(std::function<void(std::string)> send) : send_(std::move(send)) {}

    // Handles one message from the page; a malformed one is logged and dropped.
    void receive(App& app, const CommandRegistry& registry, const std::string& text);
    // Delivers the event when the page listens to it.
    void deliver(const std::string& event, const Json& payload);

private:
    std::function<void(std::string)> send_;
    std::mutex mutex_;
    std::map<std::string, int> listening_;
};

}  // namespace vt::shell
