/*
 * Tests sender group policies, which decide the chat senders a binding admits. Groups are read
 * from JSON by parse_sender_group_policy and written by to_json. SenderPolicyState::replace_groups
 * stores a normalized set, and list_groups returns it with the built-in "anyone" group first.
 * evaluate_sender takes a binding's group ids plus the platform, channel and sender, and builds
 * the scoped identity "platform:channel:sender". It admits when no ids are given or a named group
 * holds that identity. Ids pass through normalize_group_id, whose rule is checked against a table
 * the UI tests also read.
 */
#include "policies/sender/sender_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "bot_commands/bot_commands.h"
#include "core/command_registry.h"
#include "support/test_env.h"

namespace vt::policies::sender {
namespace {

// Parses a JSON array of groups. A parse error fails the current test, which then carries on with
// no groups.
std::vector<SenderGroupPolicy> groups_from(const char* json) {
    auto parsed = parse_sender_group_policies(Json::parse(json));
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    return parsed.ok() ? parsed.value() : std::vector<SenderGroupPolicy>{};
}

// The listing as one JSON text, so whole listings compare exactly, order included.
std::string listed(const SenderPolicyState& state) {
    Json out = Json::array();
    for (const auto& group : state.list_groups()) out.push_back(to_json(group));
    return out.dump();
}

// The page's tests read the same table, so both sides keep one id rule.
TEST(SenderGroups, IdRuleSharedWithThePage) {
    // VT_SOURCE_DIR locates the source tree, so the test reads the table from the same place the
    // UI tests do.
    std::ifstream file(std::string(VT_SOURCE_DIR) + "/ui/src/test/senderGroupIds.json");
    ASSERT_TRUE(file);
    const Json cases = Json::parse(file);
    // A lower bound on the rows keeps an empty or cut table from passing with nothing checked.
    ASSERT_GE(cases.size(), 20u);
    for (const auto& c : cases) {
        const std::string input = c["input"].get<std::string>();
        const std::string expected = c["id"].get<std::string>();
        EXPECT_EQ(normalize_group_id(input), expected) << Json(input).dump();
        // Normal form is a fixed point.
        EXPECT_EQ(normalize_group_id(expected), expected) << Json(expected).dump();
    }
}

// Unknown fields and a null name are accepted. sender_ids is another name for sender_identities,
// so giving both is reported as a duplicate field.
TEST(SenderGroups, Reading) {
    struct Case {
        const char* input;
        const char* expected_error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"id":"ops"})", ""},
        {R"({"id":"ops","name":null,"sender_ids":["a"],"builtin":false,"extra":1})", ""},
        {R"({"name":"x"})", "missing field `id`"},
        {R"({"id":"ops","sender_identities":["a"],"sender_ids":["b"]})", "duplicate field `sender_identities`"},
        {R"({"id":"ops","sender_identities":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"id":"ops","builtin":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"id":7})", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_sender_group_policy(Json::parse(c.input));
        if (*c.expected_error) {
            ASSERT_FALSE(parsed.ok()) << c.input;
            EXPECT_EQ(parsed.error(), c.expected_error) << c.input;
        } else {
            EXPECT_TRUE(parsed.ok()) << c.input << ": " << (parsed.ok() ? "" : parsed.error());
        }
    }
    // Reading sender_ids fills sender_identities in the order given.
    EXPECT_EQ(parse_sender_group_policy(Json::parse(R"({"id":"x","sender_ids":["a","b"]})"))->sender_identities,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(to_json(anyone_group()).dump(), R"({"id":"anyone","name":"Anyone","sender_identities":[],"builtin":true})");
}

// A stored set always lists the built-in "anyone" group, even after an empty replacement, and an
// entry whose id normalizes to "anyone" cannot change it. An entry marked builtin ("ops") is
// listed in the built-in form, named "Anyone" with no identities. Of entries with the same
// normalized id, "Team" and "team ", the later one is kept. Its identities are trimmed, and blank
// ones and exact repeats are dropped while a differently cased one stays. A blank name becomes
// null, and a blank id drops the entry.
TEST(SenderGroups, ReplacementAndListing) {
    SenderPolicyState state;
    const std::string builtin = R"({"id":"anyone","name":"Anyone","sender_identities":[],"builtin":true})";
    EXPECT_EQ(listed(state), "[" + builtin + "]");

    state.replace_groups({});
    EXPECT_EQ(listed(state), "[" + builtin + "]");

    state.replace_groups(groups_from(R"([
        {"id":"  Anyone ","name":"Everybody","sender_identities":["telegram:c:1"]},
        {"id":"Team","name":"first","sender_identities":["telegram:c:1"]},
        {"id":"team ","name":"  beta  ","sender_identities":[" telegram:telegram-default:42 ","telegram:telegram-default:42","  ","Telegram:telegram-default:42"]},
        {"id":"Alpha-Group","name":"Alpha"},
        {"id":"ZETA","name":"   "},
        {"id":"ops","name":"Ops","sender_identities":["x:y:z"],"builtin":true},
        {"id":"   ","name":"dropped"}
    ])"));
    // The two built-in groups share the name "Anyone", so their order between them is open.
    auto groups = state.list_groups();
    // Seven entries leave five: "  Anyone " merges into the built-in group, "team " replaces
    // "Team", and the blank id is dropped.
    ASSERT_EQ(groups.size(), 5u);
    std::set<std::string> builtin_ids{groups[0].id, groups[1].id};
    EXPECT_EQ(builtin_ids, (std::set<std::string>{"anyone", "ops"}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(groups[i].builtin);
        EXPECT_EQ(groups[i].name, "Anyone");
        EXPECT_TRUE(groups[i].sender_identities.empty());
    }
    Json rest = Json::array();
    for (std::size_t i = 2; i < groups.size(); ++i) rest.push_back(to_json(groups[i]));
    EXPECT_EQ(
        rest.dump(),
        std::string("[") + R"({"id":"alpha-group","name":"Alpha","sender_identities":[],"builtin":false})" +
            R"(,{"id":"team","name":"beta","sender_identities":["telegram:telegram-default:42","Telegram:telegram-default:42"],"builtin":false})" +
            R"(,{"id":"zeta","name":null,"sender_identities":[],"builtin":false}])");
}

TEST(SenderGroups, Admission) {
    SenderPolicyState state;
    // The stored "Telegram:..." identity never admits sender 7, because the scoped identity lowers
    // the platform and so never starts with a capital.
    state.replace_groups(groups_from(R"([
        {"id":"team","sender_identities":["telegram:telegram-default:42","discord:dc:Ann","Telegram:telegram-default:7"]},
        {"id":"ops","builtin":true},
        {"id":"empty"}
    ])"));
    struct Case {
        std::vector<std::string> groups;
        const char* platform;
        const char* channel;
        const char* sender;
        bool admitted;
    };
    // Platform and channel are trimmed and the platform lowered, but the sender keeps its case, so
    // "ann" misses "Ann". A blank sender admits nobody, even with no ids given, and an empty
    // channel does not match team's identity. Naming "anyone" admits every non-blank sender, while
    // "ops", in built-in form with no identities, admits nobody. Several groups admit when any one
    // of them holds the sender.
    const Case cases[] = {
        {{}, "telegram", "telegram-default", "99", true},
        // Ids that all vanish admit nobody; only a list given empty admits everybody.
        {{"  ", ""}, "telegram", "telegram-default", "99", false},
        {{"!!!", "\xF0\x9F\x99\x82"}, "telegram", "telegram-default", "42", false},
        {{}, "telegram", "telegram-default", "  ", false},
        {{"ANYONE"}, "telegram", "telegram-default", "99", true},
        {{"anyone"}, "telegram", "telegram-default", "\t", false},
        {{"team"}, " TELEGRAM ", " telegram-default ", " 42 ", true},
        {{"Team "}, "telegram", "telegram-default", "42", true},
        {{"team"}, "telegram", "other-channel", "42", false},
        {{"team"}, "discord", "dc", "Ann", true},
        {{"team"}, "discord", "dc", "ann", false},
        {{"team"}, "telegram", "telegram-default", "7", false},
        {{"team"}, "telegram", "", "42", false},
        {{"nobody-has-this"}, "telegram", "telegram-default", "42", false},
        {{"empty", "team"}, "telegram", "telegram-default", "42", true},
        {{"ops"}, "telegram", "telegram-default", "42", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evaluate_sender(state, c.groups, c.platform, c.channel, c.sender), c.admitted)
            << (c.groups.empty() ? "" : c.groups[0]) << " " << c.platform << " " << c.channel << " " << c.sender;
    }
    EXPECT_EQ(scoped_sender_identity(" Discord", " dc ", " Ann "), "discord:dc:Ann");
    // A no-break space alone normalizes to an empty id, so this binding admits nobody.
    EXPECT_FALSE(evaluate_sender(state, {" \xC2\xA0"}, "telegram", "telegram-default", "42"));
    // A sender that is blank after trimming gives no identity at all.
    EXPECT_FALSE(scoped_sender_identity("discord", "dc", " "));
}

// Ids in any script, given as the caller wrote them, reach their group; once the
// groups a binding names are gone, it admits nobody, members and strangers alike.
TEST(SenderGroups, BindingThatLostItsGroupsAdmitsNobody) {
    SenderPolicyState state;
    state.replace_groups(groups_from(R"([
        {"id":"команда","sender_identities":["telegram:tg:42"]},
        {"id":"Ops Team!","sender_identities":["telegram:tg:7"]}
    ])"));
    // "Команда" lowers to the stored id, and "Ops Team!" and "ops-team" normalize to the same id,
    // so each binding reaches its group as written.
    const std::vector<std::string> cyrillic{"Команда"};
    const std::vector<std::string> ops{"ops-team"};
    const std::vector<std::string> ops_as_given{"Ops Team!"};
    EXPECT_TRUE(evaluate_sender(state, cyrillic, "telegram", "tg", "42"));
    EXPECT_FALSE(evaluate_sender(state, cyrillic, "telegram", "tg", "7"));
    EXPECT_TRUE(evaluate_sender(state, ops, "telegram", "tg", "7"));
    EXPECT_TRUE(evaluate_sender(state, ops_as_given, "telegram", "tg", "7"));

    // With the groups gone, the named bindings refuse every sender, while a binding with no ids
    // still admits.
    state.replace_groups({});
    for (const auto* sender : {"42", "7", "999"}) {
        EXPECT_FALSE(evaluate_sender(state, cyrillic, "telegram", "tg", sender)) << sender;
        EXPECT_FALSE(evaluate_sender(state, ops_as_given, "telegram", "tg", sender)) << sender;
    }
    EXPECT_TRUE(evaluate_sender(state, {}, "telegram", "tg", "999"));
}

// The commands run through the registry against the managed SenderPolicyState. A set answers null,
// and get lists the built-in group before the stored one, with its id normalized.
TEST(SenderGroups, Commands) {
    test::TempHome home;
    App app;
    CommandRegistry registry;
    app.manage(std::make_shared<SenderPolicyState>());
    bot_commands::register_commands(registry);
    app.start_runtime(2);

    auto set = test::call(app, registry, "set_sender_group_policy",
                          {{"groups", Json::parse(R"([{"id":"Team","name":"T","sender_ids":["telegram:c:1"]}])")}});
    EXPECT_TRUE(set.ok);
    EXPECT_EQ(set.value, Json(nullptr));

    // One unreadable element refuses the whole call and keeps the stored set.
    auto bad = test::call(app, registry, "set_sender_group_policy", {{"groups", Json::parse(R"([{"id":"x"},{"name":"no id"}])")}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, Json("invalid args `groups` for command `set_sender_group_policy`: missing field `id`"));
    // Without a groups key the call is refused as well.
    EXPECT_FALSE(test::call(app, registry, "set_sender_group_policy", Json::object()).ok);

    auto got = test::call(app, registry, "get_sender_group_policy");
    EXPECT_EQ(
        got.value.dump(),
        R"([{"id":"anyone","name":"Anyone","sender_identities":[],"builtin":true},{"id":"team","name":"T","sender_identities":["telegram:c:1"],"builtin":false}])");
}

}  // namespace
}  // namespace vt::policies::sender
