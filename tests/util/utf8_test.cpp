#include "util/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vt::utf8 {
namespace {

TEST(Utf8, InvalidBytesAreFoundAtEveryOffsetOfLongAsciiRuns) {
    for (std::size_t at = 0; at < 20; ++at) {
        std::string text(20, 'a');
        EXPECT_TRUE(is_valid(text));
        for (const char* bad : {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"}) {
            std::string broken = text;
            broken.insert(at, bad);
            EXPECT_FALSE(is_valid(broken)) << at << " " << broken.size();
        }
        std::string good = text;
        good.insert(at, "\xe2\x82\xac");
        EXPECT_TRUE(is_valid(good)) << at;
    }
}

// Well-formed UTF-8 as the standard's table of byte ranges gives it, one character at a time.
bool reference_valid(const std::string& s) {
    std::size_t i = 0;
    auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        return k < s.size() && static_cast<unsigned char>(s[k]) >= lo && static_cast<unsigned char>(s[k]) <= hi;
    };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x7F) {
            i += 1;
        } else if (c >= 0xC2 && c <= 0xDF && in(i + 1, 0x80, 0xBF)) {
            i += 2;
        } else if (c == 0xE0 && in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF)) {
            i += 3;
        } else if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF)) {
            i += 3;
        } else if (c == 0xED && in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF)) {
            i += 3;
        } else if (c == 0xF0 && in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
            i += 4;
        } else if (c >= 0xF1 && c <= 0xF3 && in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
            i += 4;
        } else if (c == 0xF4 && in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

struct Sequence {
    const char* bytes;
    bool valid;
};

// The edges of every range of the standard's table, and the faults just past them.
const std::vector<Sequence> kSequences = {
    {"\x7f", true},
    {"\xc2\x80", true},
    {"\xdf\xbf", true},
    {"\xe0\xa0\x80", true},
    {"\xe1\x80\x80", true},
    {"\xec\xbf\xbf", true},
    {"\xed\x80\x80", true},
    {"\xed\x9f\xbf", true},
    {"\xee\x80\x80", true},
    {"\xef\xbf\xbf", true},
    {"\xf0\x90\x80\x80", true},
    {"\xf1\x80\x80\x80", true},
    {"\xf3\xbf\xbf\xbf", true},
    {"\xf4\x80\x80\x80", true},
    {"\xf4\x8f\xbf\xbf", true},
    {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
    {"\x80", false},  // a continuation byte alone
    {"\xbf", false},
    {"\xc3\xa9\xa9", false},  // one continuation byte too many
    {"\xe2\x82\xac\x80", false},
    {"\xf0\x9f\x98\x80\x80", false},
    {"\xc0\x80", false},  // overlong in two bytes
    {"\xc1\xbf", false},
    {"\xe0\x80\x80", false},  // overlong in three
    {"\xe0\x9f\xbf", false},
    {"\xf0\x80\x80\x80", false},  // overlong in four
    {"\xf0\x8f\xbf\xbf", false},
    {"\xed\xa0\x80", false},  // surrogates
    {"\xed\xbf\xbf", false},
    {"\xf4\x90\x80\x80", false},  // past U+10FFFF
    {"\xf5\x80\x80\x80", false},
    {"\xf7\xbf\xbf\xbf", false},
    {"\xf8\x88\x80\x80\x80", false},
    {"\xfe", false},
    {"\xff", false},
    {"\xc3", false},  // cut short, then ASCII
    {"\xe2\x82", false},
    {"\xf0\x9f\x98", false},
    {"\xc3\xc3\xa9", false},  // a lead where a continuation belongs
    {"\xe2\xe2\x82\xac", false},
    {"\xf0\x9f\xe2\x82\xac", false},
};

// Each sequence at every offset across the edges of the vector blocks (32 and
// 64 bytes) in ASCII, in two-byte text and in three-byte text, and cut at the
// very end: the check must agree with the table wherever the bytes fall.
TEST(Utf8, EverySequenceIsJudgedAtEveryAlignmentAndAtTheEnd) {
    for (const char* filler : {"a", "\xc3\xa9", "\xe6\xbc\xa2"}) {
        for (std::size_t before = 0; before < 140; ++before) {
            std::string head;
            while (head.size() < before) head += filler;
            for (const auto& [bytes, valid] : kSequences) {
                for (std::size_t after : {0, 1, 3, 60, 61, 62, 63, 64, 65, 130}) {
                    std::string text = head + bytes;
                    while (text.size() < head.size() + std::string(bytes).size() + after) text += filler;
                    ASSERT_EQ(is_valid(text), valid)
                        << "filler " << filler << ", " << head.size() << " bytes before, " << after << " after";
                    ASSERT_EQ(reference_valid(text), valid);
                }
            }
        }
    }
}

// Random texts of characters of every length, some with one byte changed or
// cut short, judged like the standard's table at sizes around the blocks.
TEST(Utf8, RandomTextsAgreeWithTheStandardsTable) {
    const std::vector<std::string> pieces = {"a",
                                             "\n",
                                             "\xc2\x80",
                                             "\xc3\xa9",
                                             "\xdf\xbf",
                                             "\xe0\xa0\x80",
                                             "\xe2\x82\xac",
                                             "\xed\x9f\xbf",
                                             "\xee\x80\x80",
                                             "\xef\xbf\xbf",
                                             "\xf0\x90\x80\x80",
                                             "\xf0\x9f\x98\x80",
                                             "\xf4\x8f\xbf\xbf"};
    std::mt19937_64 random(55);
    std::size_t invalid = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string text;
        const std::size_t length = random() % 300;
        while (text.size() < length) text += pieces[random() % pieces.size()];
        if (round % 2 == 1 && !text.empty()) text[random() % text.size()] = static_cast<char>(random() % 256);
        if (round % 5 == 1 && !text.empty()) text.resize(random() % text.size());
        const bool expected = reference_valid(text);
        invalid += expected ? 0 : 1;
        ASSERT_EQ(is_valid(text), expected) << "round " << round << ", " << text.size() << " bytes";
    }
    // Both outcomes were tried often.
    EXPECT_GT(invalid, 5000u);
    EXPECT_LT(invalid, 35000u);
}

// A fault far into a long text, past many blocks of ASCII and of other text.
TEST(Utf8, AFaultDeepInALongTextIsFound) {
    std::string text;
    while (text.size() < 100000) text += "plain words and \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe6\xbc\xa2\xe5\xad\x97\n";
    ASSERT_TRUE(is_valid(text));
    for (std::size_t at : {std::size_t{4095}, std::size_t{4096}, std::size_t{65535}, text.size() - 1}) {
        std::string broken = text;
        broken[at] = '\xff';
        EXPECT_FALSE(is_valid(broken)) << at;
    }
    std::string cut = text + "\xe6\xbc";
    EXPECT_FALSE(is_valid(cut));
}

}  // namespace
}  // namespace vt::utf8
