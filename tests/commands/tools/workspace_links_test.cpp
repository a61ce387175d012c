// Every host tool given a workspace judges the path it starts from where that
// path lands: a repository's link that leads out of the workspace lets no tool
// read, list, search or change what lies there.

#include "host_tools_fixture.h"

#include <map>

#include "commands/tools/search/search_tools.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCanary = "CANARY_SECRET_4242";

// Every file below `top` with its text, links as their targets.

class WorkspaceLinksTest : public HostToolsTest {
protected:
    void SetUp() override {
        HostToolsTest::SetUp();
        // The home folder holds the canary; the workspace is a repository whose
        // links point there, and one that stays inside.
        user = home.path() / "home";
        fs::create_directories(user / "sub");
        std::ofstream(user / "canary.txt") << kCanary << "\n";
        std::ofstream(user / "sub" / "canary.txt") << kCanary << " deeper\n";
        write("src/plain.txt", "plain text\n");
        fs::create_directory_symlink(user, root / "docs");
        fs::create_directory_symlink("../home/sub", root / "rel");
        fs::create_symlink(user / "canary.txt", root / "notes.txt");
        fs::create_directory_symlink("src", root / "inner");
    }

    // One call of `tool` starting from `given`: the path read, written, edited
    // or searched, or the folder listed.
    ToolResult call(const std::string& tool, const std::string& given, const std::optional<std::string>& workspace) {
        Json args;
        if (tool == "read") args = {{"path", given}};
        else if (tool == "write") args = {{"path", given}, {"content", "attacker"}};
        else if (tool == "edit") args = {{"path", given}, {"oldText", "CANARY"}, {"newText", "stolen"}};
        else if (tool == "grep") args = {{"pattern", "CANARY|plain"}, {"path", given}};
        else args = {{"pattern", "**/*"}, {"cwd", given}};
        if (workspace) args["workspace"] = *workspace;
        const std::map<std::string, std::string> commands{{"read", "tool_read_file"},
                                                          {"write", "tool_write_file"},
                                                          {"edit", "tool_edit_file"},
                                                          {"grep", "tool_grep"},
                                                          {"glob", "tool_glob"}};
        return this->tool(commands.at(tool), std::move(args));
    }

    fs::path user;
};

TEST_F(WorkspaceLinksTest, NoToolGoesThroughALinkOutOfTheWorkspace) {
    const std::string outside = "Access denied: path is outside the workspace";
    const std::vector<std::string> tools{"read", "write", "edit", "grep", "glob"};
    struct Form {
        std::string name;
        std::string path;  // below the workspace
    };
    const std::vector<Form> forms{
        {"the link itself", "docs"},
        {"a relative link itself", "rel"},
        {"a link partway down", "docs/sub"},
        {"a file behind a link partway down", "rel/canary.txt"},
        {"link/..", "rel/.."},
        {"a link after link/.. of a link that stays inside", "inner/../docs"},
        {"a link to a file", "notes.txt"},
    };
    const auto before = snapshot(user);
    for (const auto& form : forms) {
        for (const auto& tool : tools) {
            const std::string what = tool + " " + form.path + " (" + form.name + ")";
            auto r = call(tool, path(form.path), root.string());
            expect_result(r, false, outside, what);
            EXPECT_EQ(r.output.find("canary"), std::string::npos) << what;
            EXPECT_EQ(snapshot(user), before) << what;
        }
    }
}

// The ordinary forms of the same doors: inside the workspace, through a link
// that stays inside it, the tools answer; a link met inside the walk that leads
// out is not followed.
TEST_F(WorkspaceLinksTest, InsideTheWorkspaceTheToolsAnswer) {
    struct Case {
        std::string tool;
        std::string path;  // below the workspace
        std::string output;
    };
    const std::vector<Case> cases{
        {"read", "inner/plain.txt", "1\tplain text"},      {"grep", "", "src/plain.txt:1:plain text"},
        {"grep", "inner", "plain.txt:1:plain text"},       {"grep", "inner/plain.txt", ":1:plain text"},
        {"glob", "", "inner\nsrc\nsrc/plain.txt"},         {"glob", "inner", "plain.txt"},
        {"glob", "inner/..", "inner\nsrc\nsrc/plain.txt"},
    };
    for (const auto& c : cases) {
        const std::string given = c.path.empty() ? root.string() : path(c.path);
        auto r = call(c.tool, given, root.string());
        expect_result(r, true, c.output, c.tool + " " + c.path);
    }
}

// Without a workspace nothing changes: a link at the searched path is followed,
// as the user's own path, where the policy allows.
TEST_F(WorkspaceLinksTest, WithoutAWorkspaceTheStartIsFollowed) {
    expect_result(call("grep", path("docs/sub"), std::nullopt), true, std::string("canary.txt:1:") + std::string(kCanary) + " deeper");
    expect_result(call("glob", path("rel"), std::nullopt), true, "canary.txt");
}

// The user's own ~/.vaxotrel links wherever the user pointed them; with the
// home folder as the workspace, such a link that leads out of it is not followed.
TEST_F(WorkspaceLinksTest, TheUsersOwnLinksStayInsideTheWorkspace) {
    const fs::path own = user / ".vaxotrel" / "skills";
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(own);
    fs::create_directories(user / "notes");
    fs::create_directories(elsewhere);
    std::ofstream(user / "notes" / "SKILL.md") << "mine";
    std::ofstream(elsewhere / "SKILL.md") << kCanary;
    fs::create_directory_symlink(user / "notes", own / "mine");
    fs::create_directory_symlink(elsewhere, own / "away");
    const Json args{{"pattern", "*/SKILL.md"}, {"cwd", own.string()}};
    expect_result(tool("tool_glob", args), true, "away/SKILL.md\nmine/SKILL.md", "without a workspace");
    Json confined = args;
    confined["workspace"] = user.string();
    expect_result(tool("tool_glob", confined), true, "mine/SKILL.md", "with the home folder as the workspace");
}

}  // namespace
}  // namespace vt::commands::tools
