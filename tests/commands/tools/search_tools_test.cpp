#include "host_tools_fixture.h"

#include <unistd.h>

#include <algorithm>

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
        write("bad\xff" "name.c", "foo from a bad name\n");
        fs::create_directory_symlink(root / "src", root / "zlink");
    }
};

TEST_F(SearchToolsTest, GlobOrderDotFilesAndBlockedPaths) {
    // "zlink" is a link to a folder: matched by name, not entered by "**".
    const std::string expected =
        ".hidden/h.c\na.c\nb.c\nbad\uFFFDname.c\nnode_modules/dep/index.c\nsrc/Z.c\nsrc/main.c\ntarget/out.c";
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
        char name[16];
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

    auto bad = tool("tool_grep", {{"pattern", "(unclosed"}, {"path", root.string()}});
    expect_result(bad, false, "Invalid regex pattern: missing ): (unclosed");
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

}  // namespace
}  // namespace vt::commands::tools
