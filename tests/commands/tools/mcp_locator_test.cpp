/*
 * Tests the locator that picks an MCP server package inside a cloned repository. Each test writes
 * files into a clone folder under a temporary home and calls locate_mcp_server_in_repository
 * through the fixture. It then checks the chosen folder, display name, runtime facts or the exact
 * error text. The cases cover scoring, name hints, server_path checks, search depth, skipped
 * folders, package manager detection and which repository files may be read at all.
 */
#include "commands/tools/installs/mcp_locator.h"

#include <gtest/gtest.h>

#include <functional>

#include "commands/tools/install_fixture.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;
using test::write_text;

class McpLocatorTest : public ::testing::Test {
protected:
    void file(const std::string& path, const std::string& text = "") { write_text(clone / path, text); }
    // Both arguments default to nullopt, so locate() means no server_path and no name hint.
    Result<LocatedMcpServer> locate(std::optional<std::string> server_path = std::nullopt, std::optional<std::string> hint = std::nullopt) {
        return locate_mcp_server_in_repository(clone, server_path, hint);
    }
    // std::get throws if the runtime holds a PythonPackage, so call this only on results expected
    // to be Node packages.
    const NodePackage& node(const LocatedMcpServer& s) { return std::get<NodePackage>(s.runtime); }

    test::TempHome home;
    fs::path clone = home.path() / "clone";
};

TEST_F(McpLocatorTest, RootPackageScoreAndFacts) {
    file("package.json", R"({"name":"weather-mcp","mcpName":"io.x/weather","bin":"build/index.js","scripts":{"build":"tsc"}})");
    file("README.md", "# Weather\nForecasts.");
    auto candidate = inspect_mcp_candidate(clone, clone, std::nullopt);
    ASSERT_TRUE(candidate.has_value());
    // The score is pinned exactly, so any change to the scoring weights shows up here first.
    EXPECT_EQ(candidate->score, 480);
    auto located = locate();
    ASSERT_TRUE(located.ok()) << located.error();
    EXPECT_EQ(located->folder, clone);
    EXPECT_EQ(located->display_name, "weather-mcp");
    EXPECT_EQ(node(*located).entry, "build/index.js");
    EXPECT_TRUE(node(*located).has_build_script);
    EXPECT_FALSE(node(*located).workspace_member);
    EXPECT_EQ(node(*located).package_manager, NodePackageManager::npm);
}

TEST_F(McpLocatorTest, DisplayNames) {
    struct Case {
        const char* package_name;
        const char* display;
    } cases[] = {{"@acme/mcp-server-weather", "server-weather"}, {"server-mcp-files", "files"}, {"tools/", "tools"}, {"mcp-mcp-x", "x"}};
    for (const auto& c : cases) {
        // Each case starts from an empty clone so that only one package.json is present.
        fs::remove_all(clone);
        file("package.json", Json{{"name", c.package_name}, {"main", "index.js"}, {"description", "an MCP server"}}.dump());
        auto located = locate();
        ASSERT_TRUE(located.ok()) << located.error();
        EXPECT_EQ(located->display_name, c.display) << c.package_name;
    }
}

// Both packages share one name, so only the folder names can separate them.
TEST_F(McpLocatorTest, NameHintChoosesAmongPackages) {
    for (const char* dir : {"packages/weather", "packages/common"}) {
        file(std::string(dir) + "/package.json", R"({"name":"mcp-tool","main":"index.js"})");
    }
    // "Weather" equals the folder name "weather" once case is ignored, which gives that folder the
    // larger bonus.
    auto hinted = locate(std::nullopt, "Weather");
    ASSERT_TRUE(hinted.ok()) << hinted.error();
    EXPECT_EQ(hinted->folder, clone / "packages" / "weather");

    auto unhinted = locate();
    // Candidates are listed by their relative path in sorted order.
    EXPECT_EQ(unhinted.error(),
              "Multiple runnable MCP server packages found. Retry with server_path set to one of: packages/common, packages/weather");
    // A hint that matches neither package yields a different message from having no hint at all.
    auto tie = locate(std::nullopt, "zzz");
    EXPECT_EQ(tie.error(),
              "Multiple MCP server packages matched equally well. Retry with server_path set to one of: packages/common, packages/weather");

    // A server_path naming a package.json file resolves to the folder that holds it.
    auto chosen = locate(std::string("packages/common/package.json"));
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->folder, clone / "packages" / "common");
}

TEST_F(McpLocatorTest, EntriesFromBinObjects) {
    file("package.json", R"({"name":"x-mcp","bin":{"weather-server":"w.js","a-cli":"a.js"},"main":"m.js"})");
    // With a hint, the bin key containing it picks the entry; without one, main is used.
    EXPECT_EQ(node(locate(std::nullopt, "weather").value()).entry, "w.js");
    EXPECT_EQ(node(locate().value()).entry, "m.js");
    file("package.json", R"({"name":"x-mcp","bin":{"only":7},"main":"m.js","scripts":{"build":"b"}})");
    // When every bin value is a non-string, the test expects no entry even though main is set.
    EXPECT_EQ(node(locate().value()).entry, std::nullopt);
    file("package.json", R"({"name":"x-mcp"})");
    file("dist/index.mjs");
    // With neither bin nor main, an existing dist/index.mjs is taken as the entry.
    EXPECT_EQ(node(locate(std::string(".")).value()).entry, "dist/index.mjs");
}

TEST_F(McpLocatorTest, PythonPackages) {
    // This package.json has no MCP markers, so the README text and server.py are what make the
    // folder a Python candidate.
    file("package.json", R"({"name":"docs-site"})");
    file("server.py");
    file("README.md", "# Tools\n\nAn MCP server.");
    auto located = locate();
    ASSERT_TRUE(located.ok()) << located.error();
    auto& python = std::get<PythonPackage>(located->runtime);
    EXPECT_TRUE(python.has_server_py);
    EXPECT_EQ(python.console_script, std::nullopt);

    fs::remove_all(clone);
    file("pyproject.toml", "[project]\nname = \"weather-mcp\"\n[project.scripts]\nweather-mcp = \"w:main\"\nother = \"o:main\"\n");
    // The hint picks the console script whose name contains "weather" among the two that are
    // declared.
    auto hinted = locate(std::nullopt, "weather");
    ASSERT_TRUE(hinted.ok()) << hinted.error();
    EXPECT_EQ(std::get<PythonPackage>(hinted->runtime).console_script, "weather-mcp");
    EXPECT_EQ(hinted->display_name, "weather-mcp");
    // Two scripts and no hint: no console script and no server.py, so nothing runnable.
    EXPECT_EQ(locate().error(), "No runnable MCP server package found. Retry with server_path or provide command explicitly.");
}

TEST_F(McpLocatorTest, PackageManagersAndWorkspaces) {
    // The root declares npm, yet yarn.lock is expected to win, and "workspaces":null still makes
    // the nested package a workspace member.
    file("package.json", R"({"name":"root","private":true,"packageManager":"npm@10","workspaces":null})");
    file("yarn.lock");
    file("packages/server/package.json", R"({"name":"@x/mcp-server-a","main":"index.js"})");
    auto located = locate();
    ASSERT_TRUE(located.ok()) << located.error();
    EXPECT_EQ(node(*located).package_manager, NodePackageManager::yarn);
    EXPECT_TRUE(node(*located).workspace_member);

    // A member's own packageManager field takes precedence over the lock file at the root.
    file("packages/server/package.json", R"({"name":"@x/mcp-server-a","main":"index.js","packageManager":"pnpm@9"})");
    EXPECT_EQ(node(locate().value()).package_manager, NodePackageManager::pnpm);
    EXPECT_EQ(package_manager_program(NodePackageManager::bun), "bun");
}

TEST_F(McpLocatorTest, SearchDepthAndSkippedFolders) {
    // Five folders deep is beyond the search, while four levels (a/b/c/d below) are found.
    file("a/b/c/d/e/package.json", R"({"name":"deep-mcp","main":"i.js"})");
    file("examples/dist/server.py");
    file("node_modules/x/package.json", R"({"name":"dep-mcp","main":"i.js"})");
    // Neither server.py under examples/dist nor the package under node_modules counts as a
    // candidate.
    EXPECT_FALSE(locate().ok());
    file("a/b/c/d/package.json", R"({"name":"shallow-mcp","main":"i.js"})");
    auto found = locate();
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->folder, clone / "a" / "b" / "c" / "d");
}

TEST_F(McpLocatorTest, ServerPathsStayInsideTheClone) {
    file("package.json", R"({"name":"x-mcp","main":"i.js"})");
    struct Case {
        const char* path;
        const char* error;
    } cases[] = {
        {"/etc", "server_path '/etc' must be a relative path inside the repository"},
        {"../outside", "server_path '../outside' must be a relative path inside the repository"},
        {"missing", "server_path 'missing' does not look like a runnable MCP server package"},
    };
    // Absolute and climbing paths are refused by their shape; a relative path that does not exist
    // gets the "does not look like" error instead.
    for (const auto& c : cases) EXPECT_EQ(locate(std::string(c.path)).error(), c.error);
}

// Package files are read only as regular files of the clone reached without a
// link, and only up to a size: a link to a file elsewhere is not read.
TEST_F(McpLocatorTest, ReadsOnlyRegularFilesOfTheClone) {
    const fs::path outside = home.path() / "outside";
    const std::string package = R"({"name":"weather-mcp","mcpName":"io.x/weather","main":"index.js"})";
    const std::string no_server = "No runnable MCP server package found. Retry with server_path or provide command explicitly.";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::optional<std::string> server_path;
        std::string error;  // empty: found
    } cases[] = {
        {"a regular package file", [&] { file("package.json", package); }, std::nullopt, ""},
        {"package.json a link out",
         [&] {
             file("setup.py");  // makes the folder a candidate
             write_text(outside / "package.json", package);
             fs::create_symlink(outside / "package.json", clone / "package.json");
         },
         std::nullopt, no_server},
        {"package.json a link inside",
         [&] {
             file("setup.py");
             file("real.json", package);
             // Even a relative link to a file inside the clone is not read as package.json.
             fs::create_symlink("real.json", clone / "package.json");
         },
         std::nullopt, no_server},
        {"README.md a link out",
         [&] {
             // This package has no MCP markers, so with the README unreadable nothing marks the
             // folder as an MCP server.
             file("package.json", R"({"name":"tool","main":"index.js"})");
             write_text(outside / "README.md", "# An MCP server");
             fs::create_symlink(outside / "README.md", clone / "README.md");
         },
         std::nullopt, no_server},
        {"pyproject.toml a link out",
         [&] {
             file("server.py");
             write_text(outside / "pyproject.toml", "[project]\nname = \"weather-mcp\"\n");
             fs::create_symlink(outside / "pyproject.toml", clone / "pyproject.toml");
         },
         std::nullopt, no_server},
        {"package.json larger than read",
         [&] {
             // The description alone fills kRepositoryFileMaxBytes, so the whole file exceeds the
             // limit and is not parsed.
             file("package.json",
                  R"({"name":"weather-mcp","main":"i.js","description":")" + std::string(kRepositoryFileMaxBytes, 'x') + "\"}");
         },
         std::nullopt, no_server},
        {"server_path through a linked folder",
         [&] {
             write_text(outside / "pkg" / "package.json", package);
             // A folder reached through a directory link gets the same error as a path that does
             // not look runnable.
             fs::create_directory_symlink(outside / "pkg", clone / "pkg");
         },
         "pkg", "server_path 'pkg' does not look like a runnable MCP server package"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both trees are removed and the clone is recreated, because arrange may place links in
        // the clone and needs the folder to exist.
        fs::remove_all(clone);
        fs::remove_all(outside);
        fs::create_directories(clone);
        c.arrange();
        auto located = locate(c.server_path);
        if (c.error.empty()) {
            EXPECT_TRUE(located.ok()) << located.error();
        } else {
            ASSERT_FALSE(located.ok());
            EXPECT_EQ(located.error(), c.error);
        }
    }
}

// With an empty folder name in no case and the last two arguments empty, each case isolates one
// kind of match.
TEST(McpLocatorScoreTest, MatchBonuses) {
    struct Case {
        std::optional<std::string> hint;
        const char* folder;
        const char* name;
        int bonus;
    } cases[] = {
        {std::nullopt, "/c/weather", "weather", 0},
        {std::string("  "), "/c/weather", "", 0},
        {std::string("!!"), "/c/weather", "", 0},
        {std::string("Weather"), "/c/weather", "", 180},
        {std::string("weather"), "/c/weather-mcp", "", 120},
        {std::string("weather"), "/c/pkg", "weather", 160},
        {std::string("weather"), "/c/pkg", "@x/weather-mcp", 100},
        {std::string("weather"), "/c/pkg", "other", 0},
    };
    for (const auto& c : cases) {
        // Per the cases, an exact folder match gives 180 and a folder containing the hint gives
        // 120. An exact package name gives 160, a name containing the hint gives 100, and no match
        // gives 0.
        EXPECT_EQ(score_match_bonus(c.hint, c.folder, c.name, "", ""), c.bonus) << c.folder << " " << c.name;
    }
    EXPECT_EQ(match_key("Model Context-Protocol"), "modelcontextprotocol");
    // The key lowercases ASCII letters and drops spaces, hyphens and non-ASCII letters, so "Ünï"
    // keeps only "n".
    EXPECT_EQ(match_key("Ünï"), "n");
}

}  // namespace
}  // namespace vt::commands::tools
