#include "util/utf8.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vt::utf8
