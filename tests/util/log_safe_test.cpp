#include "util/log_safe.h"

#include <gtest/gtest.h>

namespace vt::util {
namespace {

TEST(LogSafe, EscapesWhatATerminalWouldActOn) {
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"Alice", "Alice"},
        {"Zoë 名前 🙂", "Zoë 名前 🙂"},
        {"", ""},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0here", 8), "nul\\0here"},
        {"\x1b]0;title\x07\x1b[2J", "\\u{1b}]0;title\\u{7}\\u{1b}[2J"},
        {"del\x7f", "del\\u{7f}"},
        {"c1 \xc2\x9b"
         "31m \xc2\x85",
         "c1 \\u{9b}31m \\u{85}"},
        {"\xe2\x80\xae"
         "evil\xe2\x80\xac \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c",
         "\\u{202e}evil\\u{202c} \\u{2066}x\\u{2069} \\u{200f} \\u{61c}"},
        {"line\xe2\x80\xa8sep\xe2\x80\xa9", "line\\u{2028}sep\\u{2029}"},
        {"raw \x9b byte \xff \xc3", "raw \\x{9b} byte \\x{ff} \\x{c3}"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\x{c0}\\x{af} surrogate \\x{ed}\\x{a0}\\x{80}"},
        {"back\\slash \\u{1b}", "back\\\\slash \\\\u{1b}"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_safe(c.text), c.logged) << c.logged;
}

}  // namespace
}  // namespace vt::util
