#pragma once
// Whether an event the app sends keeps to the shared table of events
// (core/app_events.h): a known name, and a payload of the table's kind with
// every key it always carries and no key it does not name.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/app_events.h"
#include "util/json.h"

namespace vt::test {

// What is wrong with the event, or none when it keeps to the table.
inline std::optional<std::string> app_event_contract_breach(const std::string& name, const Json& payload) {
    const auto* event = events::find_event(name);
    if (!event) return "\"" + name + "\" is not in the table of events (core/app_events.h)";
    if (event->text) {
        if (payload.is_string()) return std::nullopt;
        return "\"" + name + "\" carries a text, not " + payload.dump();
    }
    if (!payload.is_object()) return "\"" + name + "\" carries an object, not " + payload.dump();
    auto split = [](std::string_view list) {
        std::set<std::string> out;
        while (!list.empty()) {
            const auto blank = list.find(' ');
            if (blank != 0) out.emplace(list.substr(0, blank));
            if (blank == std::string_view::npos) break;
            list.remove_prefix(blank + 1);
        }
        return out;
    };
    const auto keys = split(event->keys), optional = split(event->optional);
    for (const auto& key : keys) {
        if (!payload.contains(key)) return "\"" + name + "\" lacks \"" + key + "\": " + payload.dump();
    }
    for (const auto& [key, value] : payload.items()) {
        if (!keys.count(key) && !optional.count(key)) return "\"" + name + "\" carries \"" + key + "\", which the table does not name";
    }
    return std::nullopt;
}

}  // namespace vt::test
