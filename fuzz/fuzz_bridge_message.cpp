// The page's messages over the bridge: a message is handled exactly when the
// JSON library reads it as one, the command sees the arguments the page sent,
// every call is answered once with its own id, keys given twice are refused
// where records refuse them, and listening follows listen/unlisten.
//
// Input: one or more messages separated by NUL bytes, handled in order on one link.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json_reference.h"
#include "core/app.h"
#include "core/command_registry.h"
#include "shell/ipc_message.h"
#include "util/log.h"

using nlohmann::json;
using vt::Json;
using vt::fuzz::shown;

namespace {

vt::App* app = nullptr;
vt::CommandRegistry* registry = nullptr;

// "echo" answers with its arguments; "strict" reads its argument "a" as a
// record that refuses a key given twice at its top.
void set_up() {
    setenv("SPDLOG_LEVEL", "off", 1);
    vt::log::init_from_env();
    app = new vt::App();
    registry = new vt::CommandRegistry();
    registry->add_sync("echo", [](vt::CommandContext& ctx) -> vt::Result<Json> { return ctx.args.raw(); });
    registry->add_sync("strict", [](vt::CommandContext& ctx) -> vt::Result<Json> {
        return ctx.args.strict_record<Json>(
            "a", [](const Json& v) -> vt::Result<Json> { return v; }, vt::kRecordItself);
    });
}

bool repeats_at(const std::vector<std::vector<std::string>>& repeats, const std::vector<std::string>& object) {
    for (const auto& path : repeats) {
        if (path.size() == object.size() + 1 && std::equal(object.begin(), object.end(), path.begin())) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> sent;
    vt::shell::PageLink link([&sent](std::string text) { sent.push_back(std::move(text)); });
    std::map<std::string, int> listening;  // the reference count of listens per event

    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string text(all.substr(start, end - start));
        start = end + 1;
        const std::string where = shown(std::string_view(text).substr(0, 200));

        sent.clear();
        link.receive(*app, *registry, text);

        auto message = vt::fuzz::reference_parse(text);
        auto repeats = vt::fuzz::reference_duplicates(text);
        const bool handled = message && message->is_object() && message->contains("kind") && (*message)["kind"].is_string() &&
                             !repeats_at(*repeats, {}) && vt::fuzz::nesting(*message) <= static_cast<int>(vt::kMaxJsonNesting);
        if (!handled) {
            FUZZ_CHECK(sent.empty(), where);
            continue;
        }
        const std::string kind = (*message)["kind"];
        if (kind == "invoke" && message->contains("cmd") && (*message)["cmd"].is_string()) {
            // Answered exactly once, at once (both commands are synchronous).
            FUZZ_CHECK(sent.size() == 1, where);
            auto answer = vt::fuzz::reference_parse(sent[0]);
            FUZZ_CHECK(answer && answer->is_object() && answer->size() == 3, where + " -> " + shown(sent[0]));
            const json id = message->contains("id") ? (*message)["id"] : json(nullptr);
            FUZZ_CHECK((*answer)["id"] == id, where + " -> " + shown(sent[0]));
            const std::string cmd = (*message)["cmd"];
            const json args = message->contains("args") && !(*message)["args"].is_null() ? (*message)["args"] : json::object();
            if (cmd == "echo") {
                FUZZ_CHECK((*answer)["kind"] == "resolve" && (*answer)["value"] == args, where + " -> " + shown(sent[0]));
            } else if (cmd == "strict") {
                const bool readable = args.is_object() && args.contains("a");
                const bool refused = readable && repeats_at(*repeats, {"args", "a"});
                if (readable && !refused) {
                    FUZZ_CHECK((*answer)["kind"] == "resolve" && (*answer)["value"] == args["a"], where + " -> " + shown(sent[0]));
                } else {
                    FUZZ_CHECK((*answer)["kind"] == "reject" && (*answer)["error"].is_string(), where + " -> " + shown(sent[0]));
                    if (refused) {
                        const std::string error = (*answer)["error"];
                        FUZZ_CHECK(error.find("duplicate field `") != std::string::npos, where + " -> " + shown(sent[0]));
                    }
                }
            } else {
                FUZZ_CHECK((*answer)["kind"] == "reject" && (*answer)["error"] == "Command " + cmd + " not found",
                           where + " -> " + shown(sent[0]));
            }
        } else {
            FUZZ_CHECK(sent.empty(), where);
            if ((kind == "listen" || kind == "unlisten") && message->contains("event") && (*message)["event"].is_string()) {
                const std::string event = (*message)["event"];
                if (kind == "listen") {
                    ++listening[event];
                } else if (auto it = listening.find(event); it != listening.end() && --it->second <= 0) {
                    listening.erase(it);
                }
            }
        }
    }

    // An event reaches the link exactly when it still listens to it.
    std::vector<std::string> events;
    for (const auto& [event, count] : listening) events.push_back(event);
    events.push_back("never-listened");
    for (const auto& event : events) {
        sent.clear();
        link.deliver(event, Json::parse(R"({"n":1})"));
        FUZZ_CHECK(sent.size() == (listening.count(event) ? 1u : 0u), shown(event));
        if (!sent.empty()) {
            auto delivered = vt::fuzz::reference_parse(sent[0]);
            FUZZ_CHECK(delivered && (*delivered)["kind"] == "event" && (*delivered)["event"] == event &&
                           (*delivered)["payload"] == json::parse(R"({"n":1})"),
                       shown(sent[0]));
        }
    }
    return 0;
}
