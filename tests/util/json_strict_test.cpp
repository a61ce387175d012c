#include "util/json_strict.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// An object of `count` members "k0".."k{count-1}" whose values are their
// numbers, followed by `tail` (members written as JSON text, or "").
std::string wide_object(std::size_t count, const std::string& tail) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + tail + "}";
}

TEST(JsonReader, RefusesNestingBeyondTheLimit) {
    struct Case {
        const char* what;
        std::string text;
        bool read;
    };
    const Case cases[] = {
        {"arrays 127 deep", nested(127, "[", "]"), true},
        {"arrays 128 deep", nested(128, "[", "]"), false},
        {"objects 127 deep", nested(126, "{\"a\":", "}").insert(126 * 5, "{}"), true},
        {"objects 128 deep", nested(127, "{\"a\":", "}").insert(127 * 5, "{}"), false},
        {"mixed 128 deep", nested(64, "{\"a\":[", "]}"), false},
        {"arrays 70,000 deep", nested(70000, "[", "]"), false},
        {"unclosed 70,000 deep", std::string(70000, '['), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto value = read_json(c.text);
        EXPECT_EQ(value.ok(), c.read);
        if (c.read) EXPECT_EQ(value->dump(), c.text);
        else EXPECT_EQ(value.error(), "JSON nested deeper than 127 levels");
    }
}

// The reader builds the same value as the library's own parser: the same
// members in the same order, a repeated key keeping its last value in its
// first place; malformed text fails with the library's message.
TEST(JsonReader, AgreesWithTheLibrarysParser) {
    const std::string texts[] = {
        R"(null)",
        R"( {"b":1,"a":[true,false,null,-1,18446744073709551615,1.5e300,"\u00e9\ud83d\ude00"],"c":{}} )",
        R"({"a":1,"b":2,"a":3})",
        R"({"x":{"k":1,"k":{"deep":[1]}},"x":[{"k":2,"j":1,"k":3}]})",
        wide_object(15, R"(,"k3":"again")"),  // still a small object
        wide_object(16, R"(,"k3":"again")"),  // the first key past the small form
        wide_object(300, R"(,"k0":"first","k299":"last","k150":{"k150":1,"k150":2})"),
        R"([1,2)",
        R"({"a":1}x)",
        R"({"a":})",
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        auto ours = read_json(text);
        Json theirs = Json::parse(text, nullptr, false);
        ASSERT_EQ(ours.ok(), !theirs.is_discarded());
        if (ours) {
            EXPECT_EQ(ours->dump(), theirs.dump());
        } else {
            try {
                Json unread = Json::parse(text);
                ADD_FAILURE() << unread.dump();
            } catch (const Json::parse_error& e) {
                EXPECT_EQ(ours.error(), e.what());
            }
        }
    }
}

// Half of a surrogate pair written as an escape is valid JSON text (JavaScript
// and Python read it); it reads as U+FFFD, whole pairs and other escapes as ever.
TEST(JsonReader, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string text;
        std::string read;  // the string the text holds
    };
    const Case cases[] = {
        {"high half at the end", R"("sunny \ud83d")", "sunny " + replacement},
        {"low half alone", R"("\uDE00x")", replacement + "x"},
        {"two high halves", R"("\ud83d\ud83d\ude00")", replacement + "\xF0\x9F\x98\x80"},
        {"high half before another escape", R"("\ud800\n")", replacement + "\n"},
        {"a whole pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"an escaped backslash before u", R"("\\ud800")", "\\ud800"},
        {"in a key", R"({"k\ud800":1})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto value = read_json(c.text);
        ASSERT_TRUE(value) << value.error();
        if (value->is_object()) EXPECT_EQ(value->begin().key(), "k" + replacement);
        else EXPECT_EQ(value->get<std::string>(), c.read);
    }
    // The rest of the text is read as before: malformed text still fails.
    EXPECT_FALSE(read_json(R"(["\ud800", )"));
    EXPECT_FALSE(read_json(R"("\ud80")"));
}

// The library reads a NUL byte as the end of the text; a JSON text holds none,
// so nothing after one is left unread (a second request on the same line).
TEST(JsonReader, TextPastANulByteIsNotLeftUnread) {
    using namespace std::string_literals;
    const std::string texts[] = {
        "1\0"s, "{\"a\":1}\0{\"b\":2}"s, "[1]\0\"\\ud800\""s, "\0{\"a\":1}"s, "\"a\0b\""s, "{\"a\":1} \0 "s,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        auto value = parse_json_noting_duplicates(text);
        EXPECT_FALSE(value) << value->value.dump();
    }
    EXPECT_EQ(read_json("{\"a\":\"\\u0000\"}").value()["a"], "\0"s);
}

TEST(JsonReader, NotesKeysGivenTwiceWithTheirPlace) {
    auto noted = parse_json_noting_duplicates(R"({"a":[{"x":1},{"b":{"k":1,"k":2}}],"z":{"k":0,"z":1,"z":2},"a":3})");
    ASSERT_TRUE(noted.ok());
    const auto& d = noted->duplicates;
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].key, "k");
    EXPECT_EQ(d[0].at(), (JsonLocation{std::string("a"), std::size_t{1}, std::string("b")}));
    EXPECT_EQ(d[1].key, "z");
    EXPECT_EQ(d[1].at(), (JsonLocation{std::string("z")}));
    EXPECT_EQ(d[2].key, "a");
    EXPECT_EQ(d[2].at(), JsonLocation{});
    EXPECT_EQ(noted->value["a"], 3);

    auto below_a = duplicates_below(d, {std::string("a")});
    ASSERT_EQ(below_a.size(), 1u);
    EXPECT_EQ(below_a[0].at(), (JsonLocation{std::size_t{1}, std::string("b")}));
    auto below_b = duplicates_below(below_a, {std::size_t{1}, std::string("b")});
    ASSERT_EQ(below_b.size(), 1u);
    EXPECT_EQ(below_b[0].depth(), 0u);
    EXPECT_TRUE(duplicates_below(below_a, {std::size_t{0}}).empty());

    EXPECT_EQ(duplicate_in_records(d, kRecordItself), "duplicate field `a`");
    EXPECT_EQ(duplicate_in_records(d, {{"a", kEachElement, "b"}}), "duplicate field `k`");
    EXPECT_EQ(duplicate_in_records(below_a, {{kEachElement, "b"}, {}}), "duplicate field `k`");
    EXPECT_EQ(duplicate_in_records(d, {{"a", kEachElement}, {"a", "1", "b"}}), std::nullopt);
}

// A large object from outside: 100,000 members with repeats at the end, and
// many repeats below a long key. Each repeat is noted once, in its object's
// place, and the repeats below one key share that key's location rather than
// each holding a copy of it.
TEST(JsonReader, LargeObjectsAndManyRepeats) {
    auto wide = parse_json_noting_duplicates(wide_object(100000, R"(,"k0":"first","k99999":"last")"));
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide->value.size(), 100000u);
    EXPECT_EQ(wide->value.begin().key(), "k0");
    EXPECT_EQ(wide->value.front(), "first");
    EXPECT_EQ(wide->value.back(), "last");
    EXPECT_EQ(wide->value["k50000"], 50000);
    ASSERT_EQ(wide->duplicates.size(), 2u);
    EXPECT_EQ(wide->duplicates[1].key, "k99999");
    EXPECT_EQ(duplicate_in_records(wide->duplicates, kRecordItself), "duplicate field `k0`");

    const std::string long_key(400000, 'k');
    std::string text = "{\"a\":{\"" + long_key + "\":{";
    for (int i = 0; i < 100000; ++i) text += i ? ",\"a\":1" : "\"a\":1";
    text += "}}}";
    auto repeats = parse_json_noting_duplicates(text);
    ASSERT_TRUE(repeats.ok());
    ASSERT_EQ(repeats->duplicates.size(), 99999u);
    EXPECT_EQ(repeats->duplicates.front().in, repeats->duplicates.back().in);
    auto below = duplicates_below(repeats->duplicates, {std::string("a")});
    ASSERT_EQ(below.size(), 99999u);
    EXPECT_EQ(below.back().at(), JsonLocation{long_key});
    EXPECT_EQ(duplicate_in_records(below, {{long_key}}), "duplicate field `a`");
}

}  // namespace
}  // namespace vt
