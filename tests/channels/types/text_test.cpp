#include "channels/types/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/utf8.h"

namespace vt::channels::text {
namespace {

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

// Every character of a reply arrives: put together, the pieces give the text
// back, whatever stands at a boundary, and none is over the limit or cut
// inside a character.
TEST(SplitMessage, PiecesGiveTheTextBackWithinTheLimit) {
    const std::string two = "\xc3\xa9";           // é
    const std::string three = "\xe2\x82\xac";     // €
    const std::string four = "\xf0\x9f\x98\x80";  // 😀
    const std::vector<std::string> around = {"\n", "\r\n", "\n\n", two, three, four, "\r\n" + four, four + "\n", " "};
    for (std::size_t limit : {8u, 9u, 10u, 16u, 4096u}) {
        for (const auto& at : around) {
            // The special text at every offset of a boundary region, and a long text of it repeated.
            std::vector<std::string> texts;
            for (std::size_t offset = 0; offset <= limit + 2; ++offset) {
                texts.push_back(std::string(offset, 'a') + at + std::string(limit + 3, 'b'));
            }
            std::string repeated;
            while (repeated.size() < limit * 5) repeated += "xy" + at;
            texts.push_back(repeated);
            texts.push_back(at + std::string(limit * 2, 'c'));
            for (const auto& text : texts) {
                auto pieces = split_message(text, limit);
                EXPECT_EQ(joined(pieces), text) << "limit " << limit;
                for (const auto& piece : pieces) {
                    EXPECT_LE(piece.size(), limit) << "limit " << limit;
                    EXPECT_FALSE(piece.empty());
                    EXPECT_TRUE(utf8::is_valid(piece)) << "limit " << limit;
                }
            }
        }
    }
}

TEST(SplitMessage, WhereItCuts) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"", {""}},
        {"short", {"short"}},
        {"abcdefgh", {"abcdefgh"}},
        // After the last line feed within the limit; the line feed stays with its line.
        {"ab\ncd\nefghij", {"ab\ncd\n", "efghij"}},
        {"abcdefg\n\n\nxy", {"abcdefg\n", "\n\nxy"}},
        // No line feed: at the last character boundary, never inside a character.
        {"abcdefg\xc3\xa9z", {"abcdefg", "\xc3\xa9z"}},
        // A CR LF pair stays together.
        {"abcdefg\r\nxyz", {"abcdefg", "\r\nxyz"}},
        {"abcdef\r\nxyz", {"abcdef\r\n", "xyz"}},
        // A leading line feed stays with the text after it.
        {"\nabcdefghij", {"\nabcdefg", "hij"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_message(c.text, 8), c.pieces) << c.text;
    // A 90,006-byte reply in 4096-byte pieces loses nothing.
    std::string reply;
    for (int line = 0; reply.size() < 90000; ++line) reply += "line " + std::to_string(line) + " of the echo\n";
    reply.resize(90006, 'z');
    EXPECT_EQ(joined(split_message(reply, 4096)), reply);
}

}  // namespace
}  // namespace vt::channels::text
