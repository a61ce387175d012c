#include "host_tools_fixture.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "commands/tools/search/folder_walk.h"
#include "commands/tools/search/grep_file.h"
#include "commands/tools/search/search_tools.h"
#include "commands/tools/search/start_bytes.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;

// Runs `body` with the process's folder set to `dir`, restoring it afterwards.
template <class Body>
void in_folder(const fs::path& dir, Body body) {
    auto old = fs::current_path();
    fs::current_path(dir);
    body();
    fs::current_path(old);
}

class SearchToolsTest : public HostToolsTest {
protected:
    void SetUp() override {
        HostToolsTest::SetUp();
        write("b.c", "int b;\nFoo here\n");
        write("a.c", "int a;\n");
        write(".hidden/h.c", "foo hidden\n");
        write("src/main.c", "int main() { foo(); }\nno\nfoo again\n");
        write("src/util.ts", "export const foo = 1;\n");
        write("src/Z.c", "");
        write("node_modules/dep/index.c", "foo dep\n");
        write("target/out.c", "foo out\n");
        write(".eslintrc", "foo lint\n");
        write(".env", "FOO=1\n");
        write("bin.dat", std::string("foo\xff\xfe binary\n"));
        write(
            "bad\xff"
            "name.c",
            "foo from a bad name\n");
        fs::create_directory_symlink(root / "src", root / "zlink");
    }
};

TEST_F(SearchToolsTest, GlobOrderDotFilesAndBlockedPaths) {
    // "zlink" is a link to a folder: matched by name, not entered by "**".
    const std::string expected = ".hidden/h.c\na.c\nb.c\nbad\uFFFDname.c\nnode_modules/dep/index.c\nsrc/Z.c\nsrc/main.c\ntarget/out.c";
    in_folder(root, [&] { expect_result(tool("tool_glob", {{"pattern", "**/*.c"}}), true, expected); });
    expect_result(tool("tool_glob", {{"pattern", "**/*.c"}, {"cwd", root.string()}}), true, expected);
    expect_result(tool("tool_glob", {{"pattern", "zlink/*.c"}, {"cwd", root.string()}}), true, "zlink/Z.c\nzlink/main.c");
    expect_result(tool("tool_glob", {{"pattern", "src/[!m]*"}, {"cwd", root.string()}}), true, "src/Z.c\nsrc/util.ts");
    expect_result(tool("tool_glob", {{"pattern", "?.c"}, {"cwd", root.string()}}), true, "a.c\nb.c");
    expect_result(tool("tool_glob", {{"pattern", "/src/main.c"}, {"cwd", root.string()}}), true, "src/main.c");
    expect_result(tool("tool_glob", {{"pattern", "*"}, {"cwd", path("src")}}), true, "Z.c\nmain.c\nutil.ts");
    // A file the built-in list names is left out even when named exactly.
    expect_result(tool("tool_glob", {{"pattern", ".env"}, {"cwd", root.string()}}), true, "No files matched the pattern");
    expect_result(tool("tool_glob", {{"pattern", "*.none"}, {"cwd", root.string()}}), true, "No files matched the pattern");
}

TEST_F(SearchToolsTest, GlobInvalidPatterns) {
    for (const char* pattern : {"src/[ab", "a**/x", "***"}) {
        auto r = tool("tool_glob", {{"pattern", pattern}, {"cwd", root.string()}});
        EXPECT_FALSE(r.success) << pattern;
        EXPECT_EQ(r.output.rfind("Invalid glob pattern: Pattern syntax error near position ", 0), 0u) << r.output;
    }
}

TEST_F(SearchToolsTest, GlobStopsAtOneThousand) {
    fs::create_directories(root / "many");
    std::vector<std::string> names;
    for (int i = 0; i < 1500; ++i) {
        char name[32];  // room for any int: the sanitizer build's warnings cannot see the loop's bound
        std::snprintf(name, sizeof name, "f%04d.txt", i);
        std::ofstream(root / "many" / name) << "";
        if (i < 1000) names.push_back(name);
    }
    auto r = tool("tool_glob", {{"pattern", "*.txt"}, {"cwd", path("many")}});
    EXPECT_TRUE(r.success);
    std::string expected;
    for (const auto& n : names) expected += (expected.empty() ? "" : "\n") + n;
    EXPECT_EQ(r.output, expected);
}

TEST_F(SearchToolsTest, GlobListsEachPathOnce) {
    // "**/a/**/f*" reaches a/a/fNNN both through the first and through the second "a".
    fs::create_directories(root / "a/a");
    fs::create_directories(root / "z/a");
    for (int i = 0; i < 600; ++i) {
        char name[32];  // room for any int, as above
        std::snprintf(name, sizeof name, "f%03d", i);
        std::ofstream(root / "a/a" / name) << "";
        if (i < 500) std::ofstream(root / "z/a" / name) << "";
    }
    expect_result(tool("tool_glob", {{"pattern", "**/a/**/f000"}, {"cwd", root.string()}}), true, "a/a/f000\nz/a/f000");
    auto r = tool("tool_glob", {{"pattern", "**/a/**/f*"}, {"cwd", root.string()}});
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 1000u);
    // A repeat does not count toward the cap: the second folder's first 400 files follow.
    EXPECT_EQ(lines[599], "a/a/f599");
    EXPECT_EQ(lines[600], "z/a/f000");
    EXPECT_EQ(lines[999], "z/a/f399");
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(SearchToolsTest, GrepSkipsHiddenBuildAndBinaryFiles) {
    std::vector<std::string> expected{"bad\uFFFDname.c:1:foo from a bad name", "src/main.c:1:int main() { foo(); }",
                                      "src/main.c:3:foo again", "src/util.ts:1:export const foo = 1;"};
    in_folder(root, [&] {
        auto r = tool("tool_grep", {{"pattern", "foo"}, {"path", "."}});
        EXPECT_TRUE(r.success);
        EXPECT_EQ(sorted_lines(r.output), expected);
    });
    auto ci = tool("tool_grep", {{"pattern", "foo"}, {"path", root.string()}, {"caseInsensitive", true}});
    expected.insert(expected.begin(), "b.c:2:Foo here");
    EXPECT_EQ(sorted_lines(ci.output), expected);
    auto cs = tool("tool_grep", {{"pattern", "Foo"}, {"path", root.string()}, {"caseInsensitive", false}});
    expect_result(cs, true, "b.c:2:Foo here");
}

TEST_F(SearchToolsTest, GrepFiltersAndSingleFile) {
    expect_result(tool("tool_grep", {{"pattern", "foo"}, {"path", root.string()}, {"includeGlob", "*.ts"}}), true,
                  "src/util.ts:1:export const foo = 1;");
    auto unfiltered = tool("tool_grep", {{"pattern", "foo"}, {"path", root.string()}, {"includeGlob", "[*.ts"}});
    EXPECT_EQ(sorted_lines(unfiltered.output).size(), 4u);
    expect_result(tool("tool_grep", {{"pattern", "foo"}, {"path", path("src/main.c")}}), true, ":1:int main() { foo(); }\n:3:foo again");
    expect_result(tool("tool_grep", {{"pattern", "^int [ab];$"}, {"path", path("src")}}), true, "No matches found");
    expect_result(tool("tool_grep", {{"pattern", "x"}, {"path", path("absent")}}), true, "No matches found");
    // A link below the root is not followed; the blocked file is never read.
    expect_result(tool("tool_grep", {{"pattern", "FOO=1"}, {"path", path(".env")}}), true, "No matches found");
    // Nor a process's environment or the app's own secret files, named or walked.
    const fs::path config = home.path() / "config" / "VaxoTrel";
    fs::create_directories(config);
    std::ofstream(config / "dev-bridge.json") << R"({"port":1,"token":"secret"})";
    std::ofstream(config / "notes.txt") << "secret notes\n";
    for (const char* environ : {"/proc/self/environ", "/proc/thread-self/environ"}) {
        expect_result(tool("tool_grep", {{"pattern", "="}, {"path", environ}}), true, "No matches found");
    }
    expect_result(tool("tool_grep", {{"pattern", "secret"}, {"path", (config / "dev-bridge.json").string()}}), true, "No matches found");
    expect_result(tool("tool_grep", {{"pattern", "secret"}, {"path", config.string()}}), true, "notes.txt:1:secret notes");

    auto bad = tool("tool_grep", {{"pattern", "(unclosed"}, {"path", root.string()}});
    expect_result(bad, false, "Invalid regex pattern: missing ): (unclosed");
}

TEST_F(SearchToolsTest, GrepIncludeGlobWithFolderWildcards) {
    // The filter applies to the file's name; "**" stands for any number of folders, none included.
    const std::string all =
        "b.c:2:Foo here\nbad\uFFFDname.c:1:foo from a bad name\nsrc/main.c:1:int main() { foo(); }\n"
        "src/main.c:3:foo again\nsrc/util.ts:1:export const foo = 1;";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"**/*.ts", {"src/util.ts:1:export const foo = 1;"}},
        {"**/**/main.c", {"src/main.c:1:int main() { foo(); }", "src/main.c:3:foo again"}},
        {"**/*.c",
         {"b.c:2:Foo here", "bad\uFFFDname.c:1:foo from a bad name", "src/main.c:1:int main() { foo(); }", "src/main.c:3:foo again"}},
        {"**", sorted_lines(all)},
        // A name is never a folder with something inside it.
        {"src/**", {}},
        {"src/*.ts", {}},
    };
    for (const auto& [include, expected] : cases) {
        auto r = tool("tool_grep", {{"pattern", "(?i)foo"}, {"path", root.string()}, {"includeGlob", include}});
        EXPECT_TRUE(r.success) << include;
        EXPECT_EQ(sorted_lines(r.output == "No matches found" ? "" : r.output), expected) << include;
    }
}

TEST_F(SearchToolsTest, GrepAnchorsWorkPerLine) {
    write("anchors/lines.txt", "abc\n\nfoo bar\nbar\n");
    write("anchors/crlf.txt", "one x\r\ntwo\r\n");
    struct Case {
        std::string pattern;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"^$", {"lines.txt:2:"}},
        {"bar$", {"lines.txt:3:foo bar", "lines.txt:4:bar"}},
        {"^bar", {"lines.txt:4:bar"}},
        {"\\Abar", {"lines.txt:4:bar"}},
        {"x$", {"crlf.txt:1:one x"}},
        {"o\\z", {"crlf.txt:2:two"}},
        {"(?i)ABC", {"lines.txt:1:abc"}},
        {"c\\s", {}},
        {"\\bbar\\b", {"lines.txt:3:foo bar", "lines.txt:4:bar"}},
    };
    for (const auto& c : cases) {
        auto r = tool("tool_grep", {{"pattern", c.pattern}, {"path", path("anchors")}});
        EXPECT_TRUE(r.success) << c.pattern;
        EXPECT_EQ(sorted_lines(r.output == "No matches found" ? "" : r.output), c.lines) << c.pattern;
    }
}

TEST_F(SearchToolsTest, GrepPatternsThatBeginWithPlainText) {
    // Files that lack a pattern's leading text are passed over unread by the
    // expression; a quantifier or an alternative must not make that drop a match.
    write("plain/a.txt", "color\n");
    write("plain/b.txt", "colour\n");
    write("plain/c.txt", "ac\nx-y: 1\n");
    write("plain/d.txt", "bar\n");
    write("plain/e.txt", std::string("color \xff\n"));
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"colou?r", {"a.txt:1:color", "b.txt:1:colour"}},
        {"colou*r", {"a.txt:1:color", "b.txt:1:colour"}},
        {"colou{0,1}r", {"a.txt:1:color", "b.txt:1:colour"}},
        {"colou+r", {"b.txt:1:colour"}},
        {"ab?c", {"c.txt:1:ac"}},
        {"foo|bar", {"d.txt:1:bar"}},
        {"x-y: [0-9]$", {"c.txt:2:x-y: 1"}},
        {"COLOR", {}},
    };
    for (const auto& [pattern, expected] : cases) {
        auto r = tool("tool_grep", {{"pattern", pattern}, {"path", path("plain")}});
        EXPECT_TRUE(r.success) << pattern;
        EXPECT_EQ(sorted_lines(r.output == "No matches found" ? "" : r.output), expected) << pattern;
    }
}

TEST_F(SearchToolsTest, GrepPatternsHoldingPlainTextInside) {
    // A block without the text every match holds is passed over unread by the
    // expression: only text outside groups, classes and repetitions may count.
    const std::vector<std::pair<std::string, std::string>> required{
        {"[a-z]+_ABSENT_[0-9]{3}", "_ABSENT_"},
        {"\\d+\\.json\\b", ".json"},
        {"(abc)?def", "def"},
        {"(?:a|b)cd", "cd"},
        {"[|]ok", "ok"},
        {"[[:alpha:]]+ok", "ok"},
        {"x{0,2}yz", "yz"},
        {"\\x41BC", "BC"},
        {"\\p{Greek}ok", "ok"},
        {"ab?", "a"},
        {"a|b", ""},
        {"(?i)abc", ""},
        {"\\Qa.b\\E", ""},
    };
    for (const auto& [pattern, text] : required) EXPECT_EQ(required_text(pattern, false), text) << pattern;
    const std::vector<std::pair<std::string, std::string>> folded{
        {"Hello_World", "hello_world"}, {"[a-z]+_ABSENT_[0-9]{3}", "_ab"}, {"5K", "5"}, {"\u00c9cole", "cole"}, {"a|b", ""},
    };
    for (const auto& [pattern, text] : folded) EXPECT_EQ(required_text(pattern, true), text) << pattern;

    write("inner/a.txt", "xyz\nfoo_ABSENT_123\nfoo_ABSENT_12\n");
    write("inner/b.txt", "abcdef\nkey.json\n");
    write("inner/c.txt", "ac\n");
    const std::vector<std::tuple<std::string, bool, std::vector<std::string>>> cases{
        {"x(abc)?yz", false, {"a.txt:1:xyz"}},
        {"[a-z]+_ABSENT_[0-9]{3}", false, {"a.txt:2:foo_ABSENT_123"}},
        {"[a-z]+_absent_[0-9]{3}", false, {}},
        {"[a-z]+_absent_[0-9]{3}", true, {"a.txt:2:foo_ABSENT_123"}},
        {"ab{0}c", false, {"c.txt:1:ac"}},
        {"ab*c", false, {"b.txt:1:abcdef", "c.txt:1:ac"}},
        {"\\w+\\.json", false, {"b.txt:2:key.json"}},
        {"(a|x)(bc|yz)", false, {"a.txt:1:xyz", "b.txt:1:abcdef"}},
        {"o_(?i)absent_1", false, {"a.txt:2:foo_ABSENT_123", "a.txt:3:foo_ABSENT_12"}},
    };
    for (const auto& [pattern, folded, expected] : cases) {
        auto r = tool("tool_grep", {{"pattern", pattern}, {"path", path("inner")}, {"caseInsensitive", folded}});
        EXPECT_TRUE(r.success) << pattern;
        EXPECT_EQ(sorted_lines(r.output == "No matches found" ? "" : r.output), expected) << pattern;
    }
}

// Folding case, a block is passed over only when no case of the required text
// is in it: upper, lower and mixed case found anywhere in long lines, and the
// letters whose folds lie outside ASCII (the Kelvin sign, the long s) and
// non-ASCII letters still match.
TEST_F(SearchToolsTest, GrepFoldingCaseFindsEveryCaseOfTheText) {
    const std::string pad(150, '.');
    write("folded/upper.txt", pad + "HELLO_WORLD" + pad + "\n" + pad + "\n");
    write("folded/mixed.txt", "x\n" + pad + "hElLo_wOrLd!\n");
    write("folded/short.txt", pad.substr(0, 40) + "HELLO_WORLD\n");
    write("folded/none.txt", pad + "hello world\n" + pad + "HELLO-WORLD\n");
    write("folded/kelvin.txt", "at 5\u212a\n");
    write("folded/long_s.txt", "the \u017ftop sign\n");
    write("folded/ecole.txt", "\u00e9cole NORMALE\n");
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"hello_world",
         {"mixed.txt:2:" + pad + "hElLo_wOrLd!", "short.txt:1:" + pad.substr(0, 40) + "HELLO_WORLD",
          "upper.txt:1:" + pad + "HELLO_WORLD" + pad}},
        {"HELLO_world!", {"mixed.txt:2:" + pad + "hElLo_wOrLd!"}},
        {"at 5k", {"kelvin.txt:1:at 5\u212a"}},
        {"the stop", {"long_s.txt:1:the \u017ftop sign"}},
        {"\u00c9COLE normale", {"ecole.txt:1:\u00e9cole NORMALE"}},
        {"[a-z]+_WORLD",
         {"mixed.txt:2:" + pad + "hElLo_wOrLd!", "short.txt:1:" + pad.substr(0, 40) + "HELLO_WORLD",
          "upper.txt:1:" + pad + "HELLO_WORLD" + pad}},
    };
    for (const auto& [pattern, expected] : cases) {
        auto r = tool("tool_grep", {{"pattern", pattern}, {"path", path("folded")}, {"caseInsensitive", true}});
        EXPECT_TRUE(r.success) << pattern;
        EXPECT_EQ(sorted_lines(r.output == "No matches found" ? "" : r.output), expected) << pattern;
    }
}

// The text a pattern requires, at every place of a line from its first byte
// to its last (on either side of the 32 places the block's scan takes at
// once), found with and without folding case; near misses, which hold its two
// least common bytes where they belong but differ elsewhere, are not.
TEST_F(SearchToolsTest, GrepFindsTheRequiredTextAtEveryPlace) {
    const std::string needle = "Qz_needle_Qz";
    std::vector<std::string> expected, folded;
    for (std::size_t at = 0; at <= 70; ++at) {
        const std::string before(at, 'a');
        std::string text;
        // Near misses first: each byte of the text changed in turn.
        for (std::size_t i = 0; i < needle.size(); ++i) {
            std::string miss = needle;
            miss[i] = miss[i] == '#' ? '%' : '#';
            text += before + miss + "\n";
        }
        const std::string line = before + needle + std::string(at % 5, 'b');
        // Odd places end the file with the line, no line feed after it.
        text += at % 2 ? line : line + "\n";
        write("places/p" + std::to_string(at) + ".txt", text);
        expected.push_back("p" + std::to_string(at) + ".txt:" + std::to_string(needle.size() + 1) + ":" + line);
        std::string upper = line;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        write("folded_places/p" + std::to_string(at) + ".txt", at % 2 ? upper : upper + "\n");
        folded.push_back("p" + std::to_string(at) + ".txt:1:" + upper);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(folded.begin(), folded.end());
    auto r = tool("tool_grep", {{"pattern", needle}, {"path", path("places")}});
    EXPECT_EQ(sorted_lines(r.output), expected);
    r = tool("tool_grep", {{"pattern", "[a-z]*" + needle}, {"path", path("places")}});
    EXPECT_EQ(sorted_lines(r.output), expected);
    r = tool("tool_grep", {{"pattern", "qz_NEEDLE_qz"}, {"path", path("folded_places")}, {"caseInsensitive", true}});
    EXPECT_EQ(sorted_lines(r.output), folded);
    r = tool("tool_grep", {{"pattern", "qz_NEEDLE_qz"}, {"path", path("places")}, {"caseInsensitive", true}});
    EXPECT_EQ(sorted_lines(r.output), expected);
}

// The bytes a match can start with, at each offset from its start, as far as
// every match agrees; none where a match can be empty, start anywhere or hold
// what the reading does not follow.
TEST_F(SearchToolsTest, GrepStartBytesOfPatterns) {
    auto bytes = [](const ByteSet& set) {
        std::string out;
        for (std::size_t b = 0; b < 256; ++b) {
            if (set[b]) out.push_back(static_cast<char>(b));
        }
        return out;
    };
    std::string leads;
    for (int b = 0xC2; b <= 0xF4; ++b) leads.push_back(static_cast<char>(b));
    struct Case {
        std::string pattern;
        bool folded;
        std::vector<std::string> at;
        std::size_t anchor;
    };
    const std::vector<Case> cases{
        {"[qxz][jkv][0-9]{3}[qxz]", false, {"qxz", "jkv", "0123456789", "0123456789", "0123456789", "qxz"}, 0},
        // Folding, "k" is also the first byte of the Kelvin sign; "z" and "j" are alone in their orbits.
        {"[qxz][jkv]", true, {"QXZqxz", "JKVjkv\xE2"}, 0},
        {"(?i)qs", false, {"Qq", "Ss\xC5"}, 0},
        {"(?i:q)z", false, {"Qq", "z"}, 0},
        {"^qz$", false, {"q", "z"}, 0},
        {"\\bfoo\\b", false, {"f", "o", "o"}, 0},
        {"(ab|cd)e", false, {"ac", "bd", "e"}, 1},
        {"(qx|zyw)9", false, {"qz", "xy"}, 0},
        {"x{2,5}q", false, {"x", "x"}, 0},
        {"(?:xy){2}z", false, {"x", "y", "x", "y", "z"}, 3},
        {"a{0}qz", false, {"q", "z"}, 0},
        {"\\d\\dQ", false, {"0123456789", "0123456789", "Q"}, 1},
        {"[[:digit:]]{2}q", false, {"0123456789", "0123456789", "q"}, 1},
        {"\\x{e9}9", false, {"\xC3", "\xA9", "9"}, 0},
        {"\u00e99", false, {"\xC3", "\xA9", "9"}, 0},
        {"(?i)\u00e9", false, {leads}, 0},
        {"[\u03b1-\u03c9]x", false, {leads}, 0},
        {"[\u212a]q", true, {"Kk" + leads}, 0},
        {"q.x", false, {"q", std::string(1, '\0')}, 0},
        {"\\.q", false, {".", "q"}, 0},
        {"q\\x41", false, {"q", "A"}, 0},
        {"q{", false, {"q", "{"}, 0},
    };
    for (const auto& c : cases) {
        auto starts = start_bytes(c.pattern, c.folded);
        ASSERT_TRUE(starts.has_value()) << c.pattern;
        ASSERT_GE(starts->at.size(), c.at.size()) << c.pattern;
        for (std::size_t i = 0; i < c.at.size(); ++i) {
            // "." stands for every byte but the line feed (checked by its size and ends).
            if (c.at[i] == std::string(1, '\0')) {
                EXPECT_EQ(starts->at[i].count(), 128u - 1 + leads.size()) << c.pattern;
                EXPECT_FALSE(starts->at[i]['\n']) << c.pattern;
            } else {
                EXPECT_EQ(bytes(starts->at[i]), c.at[i]) << c.pattern << " at " << i;
            }
        }
        EXPECT_EQ(starts->anchor, c.anchor) << c.pattern;
    }
    // Nothing to skip to: an empty match, a start anywhere or too common, or a construct not followed.
    for (const std::string pattern :
         {"x*",    "q?",   "a|",       "^",     "\\b",         "(q|)",     "q?x*", ".",    ".*q",   ".zq",  "\\w+", "[a-z]+_x",
          "[^q]z", "\\D9", "(?i)\\Wq", "\\pLq", "\\p{Greek}q", "\\Qqz\\E", "\\Cq", "\\1q", "(?=q)", "qz|e", "\\n",  "[\\n]"}) {
        EXPECT_FALSE(start_bytes(pattern, false).has_value()) << pattern;
    }
    EXPECT_FALSE(start_bytes("qz|e", true).has_value());

    // The scan finds what a byte-by-byte look finds, from every place in
    // texts longer and shorter than its blocks of 16, for sets of one or many
    // bytes, bytes beyond ASCII and more high nibbles than its tables tell apart.
    std::uint64_t seed = 5;
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    const std::vector<std::pair<std::string, std::string>> pairs{
        {"q", ""}, {"qxz", "jkv"}, {"0123456789", ""}, {"\x03\x17!Aq\x80\x9a\xc3\xe9\xf4\xff", "\x05%a"}, {"a", "a"}};
    for (const auto& [first, second] : pairs) {
        const ByteSet a = [&] {
            ByteSet set;
            for (char c : first) set.set(static_cast<unsigned char>(c));
            return set;
        }();
        ByteSet b;
        for (char c : second) b.set(static_cast<unsigned char>(c));
        const ByteScan scan(a, second.empty() ? nullptr : &b);
        const std::string pool = first + second + "bcdefgh\n";
        for (int round = 0; round < 200; ++round) {
            std::string text;
            for (std::size_t i = 0, n = next() % 70; i < n; ++i) text.push_back(next() % 3 == 0 ? pool[next() % pool.size()] : 'm');
            const char* end = text.data() + text.size();
            for (std::size_t from = 0; from <= text.size(); ++from) {
                const char* expected = nullptr;
                for (const char* p = text.data() + from; p < end && !expected; ++p) {
                    if (a[static_cast<unsigned char>(*p)] && (second.empty() || (p + 1 < end && b[static_cast<unsigned char>(p[1])])))
                        expected = p;
                }
                ASSERT_EQ(scan.find(text.data() + from, end), expected) << first << " " << second << " " << text << " from " << from;
            }
        }
    }
}

// Searched from one possible start to the next, grep answers exactly the
// lines the expression finds testing every line alone: classes, negated
// classes, folding case, alternatives, optional first elements, anchors,
// characters of several bytes, "\d \w \s", ".", matches in the first and the
// last byte of a file, in lines across the reader's block edges, and in a file
// whose starts come so thick that the search falls back to the whole block.
TEST_F(SearchToolsTest, GrepSkippingToStartsFindsWhatEveryLineFinds) {
    std::map<std::string, std::string> files{
        {"first.txt", "qj123x and more\nnothing\n"},
        {"last.txt", "nothing\nends in qj123x"},
        {"alone.txt", "Qk9"},
        {"crlf.txt", "qj123z\r\nfoo xv000q\r\nq\r\n"},
        {"wide.txt", "\u00e99 \u03b2x \u212a7 \u017fq\n\u00c99 qj123x\u00e9\nx\u00e9\n"},
        {"anchors.txt", "qx at start\nend qx\n qx \n"},
    };
    // Lines of common text with the scanned bytes among them, and fragments that
    // match now and then, some across the reader's first block edge (64 KiB) and the next (+256 KiB).
    const std::vector<std::string> fragments{"qj123x", "QJ123X", "zv000q", "xk9", "X\u212a9", "q7A", "12AB",     "\u00e95", "\u03b1x",
                                             "qqx",    "zjw9",   " \t5",   "_q9", "xq",       "QX",  "\u017f q", "sq9"};
    std::string random;
    std::uint64_t seed = 11;
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    const char* const words[] = {"axe", "zoo", "jinxed", "vexes", "jazz", "kayak", "lorem", "ipsum", "the", "\u00e9t\u00e9", "Zed"};
    for (const std::size_t edge : {std::size_t{65536}, std::size_t{65536 + 262144}}) {
        while (random.size() < edge + 120000) {
            const std::size_t aimed = edge - 3;  // a fragment right across the edge
            if (random.size() < aimed && random.size() + 12 >= aimed) {
                random.append(aimed - random.size(), 'a');
                random += "qj123x\n";
                continue;
            }
            random += next() % 200 == 0 ? fragments[next() % fragments.size()] : words[next() % std::size(words)];
            random += next() % 9 == 0 ? "\n" : " ";
        }
    }
    files["random.txt"] = random;
    for (const auto& [name, text] : files) write("skip/" + name, text);

    // Single characters in brackets keep a pattern free of required text, so
    // that it is searched by skipping (a pattern with such text is not); a few
    // with it guard the path as it was.
    const std::vector<std::string> patterns{
        "[qxz][jkv][0-9]{3}[qxz]",
        "[qxz][jkv]\\d",
        "\\d\\d[A-Z]",
        "[A-Z]\\d",
        "(qj|zv)\\d",
        "[q]?[x][9]",
        "[x]*[q]",
        "^[q][x]",
        "[q][x]$",
        "\\b[q][x]",
        "[x]\\b",
        "[\u00e9][0-9]",
        "[\u03b1-\u03c9][x]",
        "[^a-z ][q]",
        "\\w\\d",
        "\\s\\d",
        ".[q][9]",
        "[q]{2}[x]",
        "[k][9]",
        "[\u017f][q]",
        "[\u212a][9]",
        "[q][j]\\d{3}[x]\\z",
        "\\A[q][j]",
        "qj123x",
        "q?x9",
    };
    for (const bool folded : {false, true}) {
        for (const auto& pattern : patterns) {
            // Each line tested alone by the expression, as the reference.
            RE2 regex(folded ? "(?i)" + pattern : pattern);
            ASSERT_TRUE(regex.ok()) << pattern;
            std::vector<std::string> expected;
            for (const auto& [name, text] : files) {
                std::size_t start = 0, number = 1;
                while (start < text.size()) {
                    std::size_t end = text.find('\n', start);
                    const bool broken = end != std::string::npos;
                    if (!broken) end = text.size();
                    const std::size_t stop = broken && end > start && text[end - 1] == '\r' ? end - 1 : end;
                    const std::string line = text.substr(start, stop - start);
                    if (RE2::PartialMatch(line, regex)) expected.push_back(name + ":" + std::to_string(number) + ":" + line);
                    start = end + 1;
                    ++number;
                }
            }
            std::sort(expected.begin(), expected.end());
            ASSERT_LT(expected.size(), 500u) << pattern;
            auto r = tool("tool_grep", {{"pattern", pattern}, {"path", path("skip")}, {"caseInsensitive", folded}});
            EXPECT_TRUE(r.success) << pattern;
            EXPECT_EQ(sorted_lines(r.output == "No matches found" ? "" : r.output), expected) << pattern << (folded ? " folded" : "");
        }
    }

    // Digits everywhere: a scan for two digits stops in every line, and the
    // rest of the block goes to the expression whole.
    std::string dense = "123456Q first\n";
    for (int i = 0; i < 3000; ++i) dense += "0123456789\n";
    write("dense/d.txt", dense + "999999Z last\n");
    for (const std::string pattern : {"\\d\\d[a-z]*[QZ]", "\\d{3}[a-z]?\\d{3}[QZ]", "\\d\\d\\s*[QZ]"}) {
        auto r = tool("tool_grep", {{"pattern", pattern}, {"path", path("dense")}});
        EXPECT_EQ(r.output, "d.txt:1:123456Q first\nd.txt:3002:999999Z last") << pattern;
    }
}

// Files large enough that their UTF-8 check is shared out in parts beside the
// search: text of four-byte characters, so that parts (wherever the file's
// length puts their edges) and reads end inside characters, is answered whole
// and with its line numbers; a fault anywhere (right after the first read, in
// the middle, in the last byte, a character cut at the end) leaves the file
// unanswered, also when the lines wanted were all found before the fault was read.
TEST_F(SearchToolsTest, GrepJudgesALargeFileByEveryByte) {
    const std::string wide = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
    constexpr std::size_t kLines = 90'000;        // about 21 MB
    auto is_hit = [](std::size_t i) { return i == 1 || i == kLines / 2 || i % 150 == 0; };
    std::string body;
    body.reserve(kLines * 240);
    std::vector<std::string> hits;
    for (std::size_t i = 1; i <= kLines; ++i) {
        const std::size_t start = body.size();
        if (is_hit(i)) body += "needle " + std::to_string(i) + " ";
        for (std::size_t k = 0; k < 40 + i % 37; ++k) body += wide;
        if (is_hit(i)) hits.push_back("big.txt:" + std::to_string(i) + ":" + body.substr(start));
        body += "\n";
    }
    const std::vector<std::string> first_hits(hits.begin(), hits.begin() + 500);  // at most 500 lines are answered
    auto with_fault_at = [&](std::string text, std::size_t at, std::string_view fault) {
        text.replace(at, fault.size(), fault);
        return text;
    };
    std::string many_first;  // 600 matching lines before the wide text
    for (int i = 1; i <= 600; ++i) many_first += "needle " + std::to_string(i) + "\n";
    many_first += body;
    struct Case {
        std::string name;
        std::string text;
        std::string pattern;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases{
        {"last line unbroken",
         body + "needle end",
         "needle (1|45000|end)\\b",
         {hits[0], hits[300], "big.txt:" + std::to_string(kLines + 1) + ":needle end"}},
        {"fault after the first read", with_fault_at(body, 70'000, "\xFF"), "needle", {}},
        {"fault in the middle", with_fault_at(body, body.size() / 2 + 1, "\xED\xA0\x80"), "needle", {}},
        {"fault in the last byte", with_fault_at(body, body.size() - 1, "\x80"), "needle", {}},
        {"character cut at the end", body.substr(0, body.size() - 1) + "\xF0\x9F", "needle", {}},
        {"lines all found before a fault at the end", with_fault_at(many_first, many_first.size() - 1, "\xFF"), "^needle", {}},
    };
    // A few more bytes at the end move the parts' edges by a byte or two against the characters.
    for (std::size_t more = 0; more < 8; ++more)
        cases.push_back({"whole " + std::to_string(more), body + std::string(more, 'x'), "^needle [0-9]+ ", first_hits});
    for (const auto& c : cases) {
        write("large/" + c.name + "/big.txt", c.text);
        auto r = tool("tool_grep", {{"pattern", c.pattern}, {"path", path("large/" + c.name)}});
        EXPECT_TRUE(r.success) << c.name;
        std::vector<std::string> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted_lines(r.output == "No matches found" ? "" : r.output), expected) << c.name;
        fs::remove_all(path("large/" + c.name));
    }
}

// A file large enough to be searched in parts answers as one searched from
// end to end: every line numbered as in the whole file, in order, the first
// part's lines before the others', a line longer than the buffer searched in
// windows wherever the parts' edges fall, and not at all when any part is not text.
TEST_F(SearchToolsTest, GrepAnswersALargeFileInPartsAsAWhole) {
    const std::string wide = "\xC3\xA9";  // U+00E9, two bytes
    constexpr std::size_t kLines = 200'000;
    std::string body;
    body.reserve(40 << 20);
    std::vector<std::string> expected;
    std::size_t number = 0;
    auto add_line = [&](const std::string& line, bool hit) {
        ++number;
        if (hit) expected.push_back("big.txt:" + std::to_string(number) + ":" + line);
        body += line + "\n";
    };
    // Lines longer than the buffer, with the text past its first window: one
    // before the middle, over the edge between the two middle parts, and one
    // past three quarters.
    auto add_long = [&](std::size_t length) {
        std::string line(length, 'a');
        line.replace(length - (512 << 10), 11, "needle long");
        ++number;
        expected.push_back(
            "big.txt:" + std::to_string(number) + ":" + line.substr(0, 64 << 10) + " \u2026 [line cut: " + std::to_string(length) +
            " bytes, searched in overlapping windows of 1 MiB: a match longer than 64 KiB across a window's edge is not found]");
        body += line + "\n";
    };
    for (std::size_t i = 1; i <= kLines; ++i) {
        if (i == kLines * 45 / 100) add_long(5 << 20);
        if (i == kLines * 3 / 4) add_long(3 << 20);
        const bool hit = i == 1 || i % 10'000 == 0 || i == kLines;
        std::string line = hit ? "needle " + std::to_string(i) + " " : "";
        for (std::size_t k = 0; k < 50 + i % 37; ++k) line += wide;
        add_line(line, hit);
    }
    ASSERT_GT(body.size(), (32u << 20) + (64u << 10));  // large enough for four parts of at least 8 MiB after the first read
    std::string many_first;                             // 600 matching lines before the rest
    for (int i = 1; i <= 600; ++i) many_first += "needle " + std::to_string(i) + "\n";
    std::vector<std::string> first_500;
    for (int i = 1; i <= 500; ++i) first_500.push_back("big.txt:" + std::to_string(i) + ":needle " + std::to_string(i));
    auto with_fault_at = [&](std::string text, std::size_t at) {
        text[at] = '\xFF';
        return text;
    };
    // The parts searched besides the first: all of them when the file is text
    // throughout, at least the one that finds the fault otherwise; none would
    // mean the file was read from end to end by one reader after all. Where
    // the first part fills the answer, the others may stop before they start.
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> expected;
        std::uint64_t parts;
        bool exactly;  // else at least `parts`
    };
    // Three planned, less the one whose edge falls inside the long line over the middle.
    constexpr std::uint64_t kOtherParts = 2;
    const std::vector<Case> cases{
        {"whole", body, expected, kOtherParts, true},
        {"first part fills the answer", many_first + body, first_500, 0, false},
        {"fault in the third quarter", with_fault_at(body, body.size() * 5 / 8), {}, 1, false},
        {"fault in the second quarter", with_fault_at(body, body.size() * 3 / 8), {}, 1, false},
    };
    for (const auto& c : cases) {
        write("parts/" + c.name + "/big.txt", c.text);
        const auto parts_before = grep_parts_searched();
        auto r = tool("tool_grep", {{"pattern", "needle"}, {"path", path("parts/" + c.name)}});
        const auto parts = grep_parts_searched() - parts_before;
        if (c.exactly) {
            EXPECT_EQ(parts, c.parts) << c.name;
        } else {
            EXPECT_GE(parts, c.parts) << c.name;
        }
        EXPECT_TRUE(r.success) << c.name;
        std::vector<std::string> lines;
        std::istringstream in(r.output == "No matches found" ? "" : r.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].substr(0, 200), c.expected[i].substr(0, 200)) << c.name << " line " << i;
        EXPECT_EQ(lines, c.expected) << c.name;
        fs::remove_all(path("parts/" + c.name));
    }
}

TEST_F(SearchToolsTest, GrepStopsAtFiveHundredLines) {
    std::string many;
    for (int i = 1; i <= 300; ++i) many += "hit " + std::to_string(i) + "\n";
    write("deep/one.txt", many);
    write("deep/two.txt", many);
    auto r = tool("tool_grep", {{"pattern", "^hit"}, {"path", path("deep")}});
    auto lines = sorted_lines(r.output);
    ASSERT_EQ(lines.size(), 500u);
    // Whichever file the walk reached first is complete, the second stops at its 200th line.
    std::string first = r.output.substr(0, r.output.find(':'));
    std::string second = first == "one.txt" ? "two.txt" : "one.txt";
    EXPECT_NE(r.output.find(second + ":200:hit 200"), std::string::npos);
    EXPECT_EQ(r.output.find(second + ":201:"), std::string::npos);
    const std::string last = second + ":200:hit 200";
    EXPECT_EQ(r.output.substr(r.output.size() - last.size()), last);
}

// Runs `body` in a child process, on a thread without the capabilities that let
// root read any file, so that permission bits apply to it and to the threads it
// starts. A child, because the app's grep readers are shared by the process:
// made by an earlier test with every capability, they would read what `body`'s
// thread cannot; the child makes its own, from that thread.
template <class Body>
void without_read_override(Body body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread([&] {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
            ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
            body();
        }).join();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the checks in the child process failed (above)";
}

// A tree of 1,600 files in 40 folders: matching lines spread over it, five
// files of 120 matches each, blocked, binary and unreadable files, skipped folders.
class GrepReadAheadTest : public SearchToolsTest {
protected:
    void SetUp() override {
        SearchToolsTest::SetUp();
        big = root / "big";
        for (int d = 0; d < 40; ++d) {
            for (int f = 0; f < 40; ++f) {
                std::string text;
                const int lines = (d * 7 + f * 13) % 23;
                for (int l = 0; l < lines; ++l) {
                    text += (d * 40 + f + l) % 9 == 0 ? "hit " : "miss ";
                    text += std::to_string(d) + "." + std::to_string(f) + "." + std::to_string(l) + "\n";
                }
                write("big/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", text);
            }
        }
        std::string crowded;
        for (int l = 0; l < 120; ++l) crowded += "hit crowded " + std::to_string(l) + "\n";
        for (int d : {5, 12, 21, 33, 38}) write("big/d" + std::to_string(d) + "/crowded.txt", crowded);
        write("big/d3/.env", "hit secret\n");
        write("big/d3/id_rsa", "hit key\n");
        write("big/d4/data.bin", std::string("hit \xff\xfe\n"));
        write("big/d6/.git/config", "hit git\n");
        write("big/d6/node_modules/x.txt", "hit dep\n");
        write("big/d8/locked.txt", "hit locked\n");
        fs::permissions(big / "d8/locked.txt", fs::perms::none);
        fs::create_symlink(big / "d0/f0.txt", big / "d9/link.txt");
    }

    ToolResult search(const std::string& pattern, const GrepTuning& tuning) {
        return grep(pattern, big.string(), std::nullopt, false, allowlist, tuning);
    }

    static GrepTuning sequential() {
        GrepTuning t;
        t.workers = 0;
        return t;
    }

    static std::vector<GrepTuning> parallel() {
        std::vector<GrepTuning> out;
        // Workers, files searched on the walking thread, first and largest batch,
        // batches ahead, files ahead (the last ones hold the walk back long
        // before the batches do, so it waits for room, not for the head batch).
        struct Row {
            unsigned workers;
            std::size_t inline_files, batch, largest, read_ahead, files_ahead;
        };
        const Row rows[] = {{1, 0, 1, 1, 1, 8192},       {3, 0, 1, 8, 4, 8192}, {8, 10, 7, 7, 3, 8192},
                            {4, 300, 16, 128, 32, 8192}, {8, 0, 1, 4, 64, 3},   {2, 0, 2, 64, 64, 0}};
        for (const Row& row : rows) {
            GrepTuning t;
            t.workers = row.workers;
            t.inline_files = row.inline_files;
            t.batch = row.batch;
            t.largest_batch = row.largest;
            t.read_ahead = row.read_ahead;
            t.files_ahead = row.files_ahead;
            out.push_back(t);
        }
        return out;
    }

    fs::path big;
    MountAllowlist allowlist;
};

TEST_F(GrepReadAheadTest, SameOutputAsTheSequentialSearch) {
    without_read_override([&] {
        ASSERT_LT(::open((big / "d8/locked.txt").c_str(), O_RDONLY), 0) << "the test needs an unreadable file";
        // All hits of the walk (fewer than 500); the cap reached in the middle of the
        // fifth crowded file; the cap reached early, with most of the tree never needed.
        for (const std::string pattern : {"^hit [0-9]+\\.[1-5]\\.", "crowded", "hit"}) {
            auto expected = search(pattern, sequential());
            ASSERT_TRUE(expected.success);
            auto lines = sorted_lines(expected.output);
            if (pattern == "crowded") {
                EXPECT_TRUE(expected.output.ends_with("/crowded.txt:20:hit crowded 19"));
            }
            if (pattern[0] == '^') {
                EXPECT_GT(lines.size(), 100u);
            }
            EXPECT_EQ(lines.size() == 500u, pattern[0] != '^') << pattern;
            for (const auto& line : lines) {
                for (const char* left_out : {".env", "id_rsa", "data.bin", ".git", "node_modules", "locked", "link"}) {
                    EXPECT_EQ(line.find(left_out), std::string::npos) << line;
                }
            }
            for (const auto& tuning : parallel()) {
                EXPECT_EQ(search(pattern, tuning).output, expected.output)
                    << pattern << " with " << tuning.workers << " workers, batches of " << tuning.batch << " to " << tuning.largest_batch
                    << ", " << tuning.files_ahead << " files ahead";
            }
        }
    });
}

TEST_F(GrepReadAheadTest, FilesChangedAfterTheirFolderWasListed) {
    // The walk lists d7, then the tree changes before any file of d7 is read.
    auto change = [&](const std::string& dir) {
        if (fs::path(dir).filename() != "d7") return;
        fs::remove(big / "d7/f3.txt");
        write("big/d7/f5.txt", std::string("hit \xff binary now\n"));
        write("big/d7/f9.txt", "hit rewritten\n");
        fs::remove(big / "d7/f11.txt");
        fs::create_directory(big / "d7/f11.txt");
    };
    auto expected_tuning = sequential();
    expected_tuning.listed = change;
    auto expected = search("^hit [0-9r]", expected_tuning);
    EXPECT_NE(expected.output.find("d7/f9.txt:1:hit rewritten"), std::string::npos);
    for (const char* gone : {"d7/f3.txt", "d7/f5.txt", "d7/f11.txt"}) EXPECT_EQ(expected.output.find(gone), std::string::npos);
    for (auto tuning : parallel()) {
        tuning.listed = change;
        // Each run starts from the tree as it was.
        write("big/d7/f9.txt", "hit 7.9 before\n");
        write("big/d7/f3.txt", "hit 7.3 before\n");
        EXPECT_EQ(search("^hit [0-9r]", tuning).output, expected.output) << tuning.workers << " workers";
    }
}

// A file or folder that becomes a link into the key folder after the walk
// passed it is not followed, whether the walk or a worker reads the file, nor
// is a searched file swapped after its check.
TEST_F(HostToolsTest, GrepDoesNotFollowALinkSwappedInAfterTheCheck) {
    const fs::path keys = home.path() / "home" / ".ssh";
    const MountAllowlist allowlist;
    struct Case {
        const char* searched;  // below the workspace
        const char* swapped;   // below "g": becomes a link to `target`
        fs::path target;
        const char* output;  // the file left as it was still matches
    } cases[] = {
        {"g", "notes.txt", keys / "authorized_keys", "sub/authorized_keys:1:plain"},
        {"g", "sub", keys, "notes.txt:1:plain"},
        {"g/notes.txt", "notes.txt", keys / "authorized_keys", "No matches found"},
    };
    for (unsigned workers : {0u, 2u}) {
        for (const auto& c : cases) {
            fs::remove_all(root / "g");
            fs::remove_all(keys);
            write("g/notes.txt", "plain\n");
            write("g/sub/authorized_keys", "plain\n");
            fs::create_directories(keys);
            std::ofstream(keys / "authorized_keys") << "SECRET key\n";
            bool swapped = false;
            auto swap = [&](const std::string&) {
                if (std::exchange(swapped, true)) return;
                fs::remove_all(root / "g" / c.swapped);
                fs::create_symlink(c.target, root / "g" / c.swapped);
            };
            GrepTuning tuning;
            tuning.workers = workers;
            tuning.inline_files = 0;
            // A folder search swaps once its top folder is listed, a search of one file once that file is checked.
            if (fs::is_directory(root / c.searched)) tuning.listed = swap;
            else tuning.queued = swap;
            expect_result(grep("SECRET|plain", path(c.searched), std::nullopt, false, allowlist, tuning), true, c.output,
                          std::string(c.searched) + " " + c.swapped + " with " + std::to_string(workers) + " workers");
        }
    }
}

// The search tools' worst cases: an expression that could run across line
// breaks, repeated "**" over a deep chain, and a base folder whose name holds
// glob characters. Each answer must be exactly the one the plain rules give.
TEST_F(HostToolsTest, SearchToolsWorstCases) {
    // Imports without semicolons, one that has one, and a last line that begins with one.
    std::string imports;
    for (int i = 1; i <= 20000; ++i) {
        imports += "import x" + std::to_string(i) + " from './m" + std::to_string(i) + "'" + (i == 7777 ? ";" : "") + "\n";
    }
    write("imports/index.ts", imports + "; done\n");

    // chain/c/c/.../c, 40 deep, with f.txt at depths 0, 1, 2, 20 and 40.
    std::vector<std::string> chain_files;  // in the order the walk lists them: deepest first
    std::string below;
    for (int depth = 0; depth <= 40; ++depth) {
        if (depth <= 2 || depth == 20 || depth == 40) {
            write("chain/" + below + "f.txt", "");
            chain_files.insert(chain_files.begin(), below + "f.txt");
        }
        if (depth < 40) below += "c/";
    }
    fs::create_directories(root / "chain" / below);
    auto chain_result = [&](long min_depth) {
        std::string out;
        for (const auto& f : chain_files) {
            if (std::count(f.begin(), f.end(), '/') >= min_depth) out += (out.empty() ? "" : "\n") + f;
        }
        return out;
    };
    std::string repeated;
    for (int k = 0; k < 6; ++k) repeated += "**/";

    const std::string odd = "ws [v2] a*b?c";
    write(odd + "/skills/one/SKILL.md", "");
    write(odd + "/skills/two/SKILL.md", "");
    write(odd + "/x.c", "int x;\n");
    write("w[/x.c", "");
    write("**/x.c", "");

    struct Case {
        const char* tool;
        Json args;
        std::string output;
    };
    const std::vector<Case> cases{
        {"tool_grep", {{"pattern", "import[^;]*;"}, {"path", path("imports")}}, "index.ts:7777:import x7777 from './m7777';"},
        {"tool_grep", {{"pattern", "(?i)IMPORT[^;]*;"}, {"path", path("imports")}}, "index.ts:7777:import x7777 from './m7777';"},
        {"tool_grep", {{"pattern", "x2000 [^;]*$"}, {"path", path("imports/index.ts")}}, ":2000:import x2000 from './m2000'"},
        {"tool_glob", {{"pattern", repeated + "f.txt"}, {"cwd", path("chain")}}, chain_result(0)},
        {"tool_glob", {{"pattern", "**/**"}, {"cwd", path("chain/" + below.substr(0, 38 * 2))}}, "c\nc/c\nc/c/f.txt"},
        {"tool_glob", {{"pattern", "**/c/**/c/**/c/**/f.txt"}, {"cwd", path("chain")}}, chain_result(3)},
        {"tool_glob", {{"pattern", "*/SKILL.md"}, {"cwd", path(odd + "/skills")}}, "one/SKILL.md\ntwo/SKILL.md"},
        {"tool_glob", {{"pattern", "**/*.c"}, {"cwd", path(odd)}}, "x.c"},
        {"tool_glob", {{"pattern", "*.c"}, {"cwd", path("w[")}}, "x.c"},
        {"tool_glob", {{"pattern", "*"}, {"cwd", path("**")}}, "x.c"},
    };
    for (const auto& c : cases) expect_result(tool(c.tool, c.args), true, c.output, c.tool + (" " + c.args.dump()));

    // An error's position counts the base folder as written.
    const std::string base = path(odd);
    const std::size_t position = base.size() + 1;
    expect_result(tool("tool_glob", {{"pattern", "[x"}, {"cwd", base}}), false,
                  "Invalid glob pattern: Pattern syntax error near position " + std::to_string(position) + ": invalid range pattern");
}

// The searched folder becomes a link into the key folder after its place was
// judged: the search never reads the keys.
TEST_F(HostToolsTest, GrepRootSwappedForALinkAfterTheCheck) {
    const fs::path keys = home.path() / "home" / ".ssh";
    fs::create_directories(keys);
    std::ofstream(keys / "known_hosts") << "SECRET-KH\n";
    write("safe/notes.txt", "plain\n");
    const MountAllowlist allowlist;
    struct Case {
        bool link_at_check;  // "ws/sw" is a link to "safe" when checked, else a folder of its own
        const char* output;
    } cases[] = {{false, "No matches found"}, {true, "notes.txt:1:plain"}};
    for (const auto& c : cases) {
        fs::remove_all(root / "ws");
        if (c.link_at_check) {
            fs::create_directories(root / "ws");
            fs::create_directory_symlink(root / "safe", root / "ws/sw");
        } else {
            write("ws/sw/other.txt", "other\n");
        }
        GrepTuning tuning;
        tuning.workers = 0;
        tuning.after_check = [&] {
            // As a second process would swap it: a folder moved aside, a link replaced at once.
            if (!c.link_at_check) fs::rename(root / "ws/sw", root / "ws/old");
            fs::create_directory_symlink(keys, root / "ws/next");
            fs::rename(root / "ws/next", root / "ws/sw");
        };
        expect_result(grep("SECRET|plain", path("ws/sw"), std::nullopt, false, allowlist, tuning), true, c.output,
                      c.link_at_check ? "link" : "folder");
    }
}

// The walk judges each folder once and each file by its name: every verdict
// must be the one the check of the file's whole path gives, for odd folders
// (unnormalised, climbing, with cases and bytes that lower-casing or
// replacement treat specially), names, and patterns that span a "/".
TEST_F(HostToolsTest, WalkCheckGivesTheWholePathVerdicts) {
    const std::string config = (home.path() / "config" / "VaxoTrel").string();
    const std::vector<std::string> folders{"",
                                           "/",
                                           "ws",
                                           "ws/",
                                           "./ws",
                                           "a/../b",
                                           "a/..",
                                           "/..",
                                           "dir//sub/./",
                                           "../up",
                                           "/home/u/.ssh",
                                           "/home/u/.SSH/",
                                           "/x/.docker",
                                           "/x/.Docker/",
                                           "/x/.dock",
                                           "/proc/1",
                                           "/proc/self/task/7",
                                           "/tmp/\u0391\u03a3",
                                           "/tmp/\xC3",
                                           "/tmp/\xE2\x82",
                                           "/tmp/\u212A",
                                           "/tmp/notes",
                                           "/tmp/my_notes",
                                           "/tmp/a.",
                                           "/tmp/ke",
                                           config,
                                           config + "/",
                                           config + "/../VaxoTrel"};
    const std::vector<std::string> names{"a.txt",
                                         "config.json",
                                         "Config.JSON",
                                         "environ",
                                         "dev-bridge.json",
                                         "dev-bridge.json.tmp-1",
                                         "credentials.json",
                                         "ID_RSA.pub",
                                         "\u03a3x",
                                         "x\u03a3",
                                         "\xff",
                                         "x\xC3",
                                         "\u0130d_rsa",
                                         "k.pem",
                                         "y.key",
                                         "private.txt",
                                         "rivate.txt",
                                         "env",
                                         "s",
                                         "sh"};
    const std::vector<std::vector<std::string>> pattern_sets{{},
                                                             policies::mount::default_blocked_patterns(),
                                                             {" Notes/Private ", "/", "\u03c3", "\u03c2", "\uFFFD", "s/a", "E/X", "."},
                                                             {"a./e", "ke/y", "K/x", "1/environ"}};
    int blocked = 0, passed = 0;
    for (const auto& patterns : pattern_sets) {
        MountAllowlist allowlist;
        allowlist.blocked_patterns = patterns;
        const WalkCheck check(allowlist);
        for (const auto& folder : folders) {
            // The walk's canonical form: the same text, a key folder, or bytes that are not UTF-8.
            for (const std::string& canonical : {folder, std::string("/real/.aws"), std::string("/real/\xE2/x"), std::string("/r/ke")}) {
                const auto judged = check.folder(folder, canonical);
                for (const auto& name : names) {
                    const bool whole = policies::mount::is_path_blocked_by_policy(
                        join_path(folder, name), std::optional<std::string>(join_path(canonical, name)), allowlist);
                    // The few names that may end a secret place go to the whole check, in the walk as here.
                    const bool secret = name == "environ" || name.starts_with("dev-bridge.json") || name.starts_with("credentials.json");
                    EXPECT_EQ(check.needs_whole(*judged, name), secret) << folder << " " << name;
                    if (secret) continue;
                    EXPECT_EQ(check.blocked(*judged, name), whole)
                        << "folder " << folder << ", canonical " << canonical << ", name " << name << ", patterns "
                        << Json(patterns).dump(-1, ' ', false, Json::error_handler_t::replace);
                    (whole ? blocked : passed)++;
                }
            }
        }
    }
    // Both verdicts occur often enough for the comparison to mean something.
    EXPECT_GT(blocked, 1000);
    EXPECT_GT(passed, 1000);
}

// The walk's check of many texts at once answers what looking for each in
// turn answers: texts of one byte and longer, sharing first bytes, at the
// start and the very end of a text, running past its end, bytes above ASCII.
TEST(AnyOfTest, FindsWhatLookingForEachFinds) {
    const std::vector<std::vector<std::string>> sets{
        {},
        {".ssh", ".env", ".pem", ".key", "id_rsa", ".config/gh/hosts.yml", ".docker/config.json"},
        {"/", "a", "ab", "abc", "b\xff", "\xff", "\xc3\xa9t\xc3\xa9"},
        {"aa", "aaa", "ba", "zz"},
    };
    const std::vector<std::string> texts{"",
                                         "a",
                                         "b",
                                         "ab",
                                         "ba",
                                         "zaa",
                                         "xyz",
                                         ".ss",
                                         ".ssh",
                                         "x.ssh",
                                         "home/.sshx",
                                         ".envy",
                                         "k.pe",
                                         "k.pem",
                                         "id_rs",
                                         "a/id_rsa",
                                         ".config/gh",
                                         "u/.config/gh/hosts.yml",
                                         "\xff",
                                         "b\xff",
                                         "\xff\xfe",
                                         "\xc3\xa9t\xc3",
                                         "\xc3\xa9t\xc3\xa9",
                                         "z",
                                         "zz",
                                         ".docker/config.jso",
                                         "q.docker/config.json"};
    int found = 0, missed = 0;
    for (const auto& set : sets) {
        const AnyOf any(set);
        for (const auto& text : texts) {
            const bool each = std::any_of(set.begin(), set.end(), [&](const std::string& t) { return text.find(t) != std::string::npos; });
            EXPECT_EQ(any.found_in(text), each) << "text \"" << text << "\", set of " << set.size();
            (each ? found : missed)++;
            // Only those that begin before a place.
            for (std::size_t starts = 0; starts <= text.size(); ++starts) {
                const bool before = std::any_of(set.begin(), set.end(), [&](const std::string& t) {
                    const std::size_t at = text.find(t);
                    return at != std::string::npos && at < starts;
                });
                EXPECT_EQ(any.found_in(text, starts), before) << "text \"" << text << "\" before " << starts;
            }
        }
    }
    EXPECT_GT(found, 15);
    EXPECT_GT(missed, 15);
}

// Which files a walk leaves out, with the default patterns and one of the
// user's that spans a "/": the answer names exactly the files left in.
TEST_F(HostToolsTest, GrepWalkLeavesOutExactlyTheBlockedFiles) {
    const std::string config = (home.path() / "config" / "VaxoTrel").string();
    std::filesystem::create_directories(config);
    std::ofstream(config + "/dev-bridge.json") << "hit\n";
    std::ofstream(config + "/dev-bridge.json.tmp-4") << "hit\n";
    std::ofstream(config + "/settings.json") << "hit\n";
    for (const char* file : {"plain/a.txt", "plain/ID_RSA.txt", "plain/my.pem", "plain/Credentials.md", "plain/secret.key.txt",
                             "keys.PEM/inside.txt", "notes/private.txt", "notes/public.txt", "my_notes/privateer.md",
                             "x/.docker/config.json", "x/.docker/other.json", "x/envs/.env.local", "x/env.txt"}) {
        write(file, "hit\n");
    }
    write("x/.docker/sub/n.txt", "not a hit\n");
    MountAllowlist allowlist;
    allowlist.blocked_patterns = policies::mount::default_blocked_patterns();
    allowlist.blocked_patterns.push_back(" NOTES/priv ");
    struct Case {
        std::string searched;
        std::string answered;  // the files answered, sorted
    };
    const std::vector<Case> cases{
        {root.string(), "notes/public.txt plain/a.txt x/env.txt"},
        // Hidden folders are not walked into, but may be searched themselves.
        {path("x/.docker"), "other.json"},
        {path("x/.docker/"), "other.json"},
        {path("x/.docker/../.docker"), "other.json"},
        {path("x/.docker/sub/.."), "other.json"},
        {path("./notes"), "public.txt"},
        {config, "settings.json"},
        {path("keys.PEM"), ""},
    };
    for (const auto& c : cases) {
        for (unsigned workers : {0u, 2u}) {
            GrepTuning tuning;
            tuning.workers = workers;
            tuning.inline_files = 1;
            auto r = grep("^hit$", c.searched, std::nullopt, false, allowlist, tuning);
            std::vector<std::string> files;
            if (r.output != "No matches found") {
                for (const auto& line : sorted_lines(r.output)) files.push_back(line.substr(0, line.find(':')));
            }
            std::string answered;
            for (const auto& f : files) answered += (answered.empty() ? "" : " ") + f;
            EXPECT_EQ(answered, c.answered) << c.searched << " with " << workers << " workers";
        }
    }
    // A process's environment is left out wherever the walk finds it.
    auto r = grep("PATH=", "/proc/self", std::nullopt, false, allowlist, GrepTuning{});
    EXPECT_EQ(r.output.find("environ"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace vt::commands::tools
