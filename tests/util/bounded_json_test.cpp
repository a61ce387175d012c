/*
 * Tests BoundedJsonText, which is fed text in pieces and, after finish(), reports whether the text
 * was well-formed JSON, valid UTF-8 and cut. take() returns a copy trimmed to the JsonBounds
 * limits on string bytes, value count, nesting depth and copy size. Each copy is checked by
 * reading it back with parse_json_noting_duplicates. The tests cover texts that fit, texts trimmed
 * at each bound, malformed texts, and a stream far larger than the copy may grow.
 */
#include "util/bounded_json.h"

#include <gtest/gtest.h>

#include "util/json_strict.h"

namespace vt {
namespace {

// Bounds wide enough that none of the texts in the first and third tests is cut.
constexpr JsonBounds kRoomy{.string_bytes = 1000, .values = 1000, .depth = 16, .copy_bytes = 100000};

struct Copy {
    bool well_formed = false;
    bool valid_utf8 = false;
    bool cut = false;
    std::string text;
};

// Fed in pieces of `piece` bytes.
Copy bounded(std::string_view text, JsonBounds bounds, std::size_t piece = SIZE_MAX) {
    BoundedJsonText reader(bounds);
    // The default piece of SIZE_MAX makes this a single feed, because substr clamps the length. An
    // empty text is never fed at all, only finished.
    for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
    reader.finish();
    Copy copy{reader.well_formed(), reader.valid_utf8(), reader.cut(), {}};
    copy.text = reader.take();
    return copy;
}

// Within its bounds a text's copy reads as the same value, however it was cut into pieces.
TEST(BoundedJsonTextTest, ACopyWithinItsBoundsReadsAsTheText) {
    // These texts cover escapes, a lone surrogate, exponents, whitespace and a key repeated in one
    // object. Comparing duplicate counts shows that the copy keeps repeated keys rather than
    // merging them.
    const char* texts[] = {
        R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"hi"}]}})",
        " { \"a\" : [ 1 , -2.5e+3 , true , false , null , { } , [ ] ] ,\n\t\"b\" : \"\\\"\\\\\\/\\b\\f\\n\\r\\t\" } ",
        "[\"\\u00e9\\ud83d\\ude00 caf\\u00E9\", \"h\\u00e9llo \xC3\xA9 \xF0\x9F\x98\x80\"]",
        "\"lone \\ud83d half\"",
        "42",
        "[[[[[[1]]]]]]",
        R"({"a":{"a":{"a":{}}},"a":2})",
    };
    for (std::string_view text : texts) {
        SCOPED_TRACE(text);
        auto whole = bounded(text, kRoomy);
        ASSERT_TRUE(whole.well_formed);
        EXPECT_TRUE(whole.valid_utf8);
        EXPECT_FALSE(whole.cut);
        auto expected = parse_json_noting_duplicates(text);
        auto read = parse_json_noting_duplicates(whole.text);
        ASSERT_TRUE(expected && read) << whole.text;
        EXPECT_EQ(read->value, expected->value);
        EXPECT_EQ(read->duplicates.size(), expected->duplicates.size());
        // Pieces of 1 to 7 bytes split tokens, escapes and multi-byte UTF-8 sequences across
        // feeds. The copy must match the one made from a single feed byte for byte.
        for (std::size_t piece = 1; piece <= 7; ++piece) EXPECT_EQ(bounded(text, kRoomy, piece).text, whole.text) << piece;
    }
}

TEST(BoundedJsonTextTest, WhatIsPastABoundIsLeftOutAndTheRestStaysWellFormed) {
    struct Case {
        const char* what;
        std::string text;
        JsonBounds bounds;
        std::string copy;
    } cases[] = {
        {"a long string", R"(["abcdefgh"])", {.string_bytes = 3, .values = 10, .depth = 4, .copy_bytes = 100}, R"(["abc"])"},
        {"never inside a character",
         "[\"a\xC3\xA9\xC3\xA9\"]",
         {.string_bytes = 4, .values = 10, .depth = 4, .copy_bytes = 100},
         "[\"a\xC3\xA9\"]"},
        {"never inside an escape", R"(["a\u00e9b"])", {.string_bytes = 5, .values = 10, .depth = 4, .copy_bytes = 100}, R"(["a"])"},
        {"never inside a surrogate pair",
         R"(["a\ud83d\ude00"])",
         {.string_bytes = 10, .values = 10, .depth = 4, .copy_bytes = 100},
         R"(["a"])"},
        {"a long key", R"({"abcdef":1})", {.string_bytes = 2, .values = 10, .depth = 4, .copy_bytes = 100}, R"({"ab":1})"},
        {"elements past the count", "[1,2,3,4,5]", {.string_bytes = 10, .values = 3, .depth = 4, .copy_bytes = 100}, "[1,2,3]"},
        {"members past the count",
         R"({"a":1,"b":[2,3],"c":4})",
         {.string_bytes = 10, .values = 3, .depth = 4, .copy_bytes = 100},
         R"({"a":1,"b":[2]})"},
        {"containers too deep",
         R"({"a":[[1],{"b":{}}],"c":{"d":[]}})",
         {.string_bytes = 10, .values = 20, .depth = 2, .copy_bytes = 100},
         R"({"a":[],"c":{"d":[]}})"},
        {"values past the copy's size",
         R"({"a":"xxxxxxxx","b":"y","c":3,"d":[1]})",
         {.string_bytes = 100, .values = 20, .depth = 4, .copy_bytes = 12},
         R"({"a":"xxxxxxxx"})"},
        {"a member's value past the copy's size",
         R"({"abcdefghij":"x","k":1})",
         {.string_bytes = 100, .values = 20, .depth = 4, .copy_bytes = 12},
         R"({"abcdefghij":""})"},
    };
    // Containers count as values: with values = 3, the members {"a":1,"b":[2,3]} use 1, the array
    // and 2, so 3 and "c" are left out. A member whose key fits but whose value passes the copy's
    // size keeps its key with an empty string, so the object stays complete.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Pieces of 1 and 3 bytes, then the whole text at once; the trimmed copy must not depend
        // on where the feeds split.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
            auto copy = bounded(c.text, c.bounds, piece);
            EXPECT_TRUE(copy.well_formed);
            EXPECT_TRUE(copy.cut);
            EXPECT_EQ(copy.text, c.copy);
            // Every trimmed copy must still parse as JSON.
            EXPECT_TRUE(parse_json_noting_duplicates(copy.text));
        }
    }
}

// A text that is no JSON is not made one by the cut, and the UTF-8 check sees every byte.
TEST(BoundedJsonTextTest, TextsThatAreNoJsonStayNoJson) {
    // Covers an empty text, whitespace only, misplaced commas, cut literals, leading zeros, bad
    // escapes, trailing bytes, unclosed strings and containers, and a single NUL byte. None may
    // yield a well-formed flag or any copy text.
    const std::string texts[] = {"",
                                 "   ",
                                 "[1 2]",
                                 R"({"a"})",
                                 "[1,]",
                                 "tru",
                                 "nul",
                                 "\"\x01\"",
                                 "01",
                                 R"("\q")",
                                 "{\"a\":1}}",
                                 "[",
                                 "]",
                                 "{,}",
                                 "1.",
                                 "-",
                                 "1e",
                                 "[1]x",
                                 "\"open",
                                 R"({"a":1,})",
                                 "[\"\\u12\"]",
                                 "starting up... not json",
                                 std::string("\0", 1)};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_json_noting_duplicates(text));
        auto copy = bounded(text, kRoomy);
        EXPECT_FALSE(copy.well_formed);
        EXPECT_EQ(copy.text, "");
    }
    // Bad bytes in a part that is left out are still seen.
    auto cut = bounded("[\"abcdef\x80\"]", {.string_bytes = 2, .values = 10, .depth = 4, .copy_bytes = 100});
    EXPECT_TRUE(cut.well_formed);
    EXPECT_FALSE(cut.valid_utf8);
    // A two-byte lead byte with no continuation byte before the closing quote.
    EXPECT_FALSE(bounded("[\"\xC3\"]", kRoomy).valid_utf8);
    // These three bytes encode a UTF-16 surrogate, which UTF-8 does not allow.
    EXPECT_FALSE(bounded("\"\xED\xA0\x80\"", kRoomy).valid_utf8);
    // The text ends mid-sequence inside an unclosed string, yet the UTF-8 check still fails.
    EXPECT_FALSE(bounded("\"\xC3", kRoomy).valid_utf8);
}

// However large the text, the copy keeps to its bounds.
TEST(BoundedJsonTextTest, TheCopyStaysWithinItsSize) {
    // Roughly 10 MB is fed in 2000 items of 5000 bytes each. string_bytes trims each text, while
    // the values and copy_bytes bounds stop the array well before its end.
    const JsonBounds bounds{.string_bytes = 1000, .values = 100, .depth = 8, .copy_bytes = 4096};
    BoundedJsonText reader(bounds);
    reader.feed("{\"content\":[");
    const std::string item = R"({"type":"text","text":")" + std::string(5000, 'x') + "\"},";
    for (int i = 0; i < 2000; ++i) reader.feed(item);
    reader.feed(R"({"type":"text","text":"last"}]})");
    reader.finish();
    ASSERT_TRUE(reader.well_formed());
    EXPECT_TRUE(reader.cut());
    const std::string copy = reader.take();
    // The copy may pass copy_bytes by at most one string's worth plus 64 bytes of slack, here 4096
    // + 1000 + 64 = 5160.
    EXPECT_LE(copy.size(), bounds.copy_bytes + bounds.string_bytes + 64);
    EXPECT_TRUE(parse_json_noting_duplicates(copy));
}

}  // namespace
}  // namespace vt
