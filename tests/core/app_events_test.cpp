/*
 * Checks the app's event table kEvents against the JSON table the page's own tests read, row by
 * row and in the same order. It also checks test::app_event_contract_breach, which the tests'
 * event log applies to every event sent. Payloads are tried that fit and that break the table: a
 * missing key, a key the table does not name, a text event given an object, an object event given
 * a string, and an unknown event name.
 */
#include "core/app_events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "support/app_event_contract.h"
#include "util/json.h"

namespace vt::events {
namespace {

// Splits a space-separated list into a set and skips empty words, so "a  b " gives {"a","b"};
// order and repeated spaces in the list do not matter to the comparison.
std::set<std::string> table_words(std::string_view list) {
    std::set<std::string> out;
    std::string word;
    for (char c : list) {
        if (c == ' ') {
            if (!word.empty()) out.insert(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.insert(word);
    return out;
}

// The page's tests read the same table: an event, or a payload key, added on
// one side only fails there or here.
TEST(AppEvents, TableSharedWithThePage) {
    std::ifstream file(std::string(VT_SOURCE_DIR) + "/ui/src/test/names/events.json");
    ASSERT_TRUE(file);
    const Json table = Json::parse(file);
    // Equal size plus index-by-index comparison means a reordered table fails as well as an added
    // or dropped event.
    ASSERT_EQ(table.size(), kEvents.size());
    for (std::size_t i = 0; i < kEvents.size(); ++i) {
        const auto& row = table[i];
        const auto& event = kEvents[i];
        EXPECT_EQ(event.name, row["name"].get<std::string>());
        // find_event must return the address of that very kEvents entry, not just an entry with an
        // equal name.
        EXPECT_EQ(find_event(row["name"].get<std::string>()), &event);
        EXPECT_EQ(event.text, row["payload"] == "text") << event.name;
        // A text event's payload is a bare string, so it has no keys or optional keys to compare.
        if (event.text) continue;
        EXPECT_EQ(table_words(event.keys), row["keys"].get<std::set<std::string>>()) << event.name;
        EXPECT_EQ(table_words(event.optional), row["optional"].get<std::set<std::string>>()) << event.name;
    }
    EXPECT_EQ(find_event("trel:no-such-event"), nullptr);
}

// What the tests' event log checks of every event the app sends.
TEST(AppEvents, PayloadsAreCheckedAgainstTheTable) {
    struct Case {
        const char* name;
        Json payload;
        bool fits;
    };
    const Case cases[] = {
        {kBotUpdate, {{"bot_id", "b"}, {"status", "ready"}, {"queue_length", 0}, {"current_prompt", nullptr}}, true},
        {kBotPrompt, {{"bot_id", "b"}, {"chat_id", "tg:1"}, {"prompt", "p"}, {"sender", "1"}, {"sender_name", "A"}}, true},
        {kBotPrompt,
         {{"bot_id", "b"}, {"chat_id", "tg:1"}, {"prompt", "p"}, {"sender", "1"}, {"sender_name", "A"}, {"queued", true}},
         true},
        {kBotPrompt, {{"bot_id", "b"}, {"prompt", "p"}, {"sender", "1"}, {"sender_name", "A"}}, false},  // a key missing
        {kBotUpdate,
         {{"bot_id", "b"}, {"status", "ready"}, {"queue_length", 0}, {"current_prompt", nullptr}, {"x", 1}},
         false},  // a key the table does not name
        {kWhatsAppQr, Json("code"), true},
        {kWhatsAppQr, Json::object(), false},
        {kBotUpdate, Json("ready"), false},
        {"trel:no-such-event", Json::object(), false},
    };
    for (const auto& c : cases) {
        // The breach check returns an empty optional when the payload fits, so fits is the
        // negation of has_value().
        EXPECT_EQ(!test::app_event_contract_breach(c.name, c.payload).has_value(), c.fits) << c.name << " " << c.payload.dump();
    }
}

}  // namespace
}  // namespace vt::events
