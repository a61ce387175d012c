/*
 * Runs the GitHub skill and MCP-server install commands and the MCP-server uninstall command end
 * to end, through a CommandRegistry served by an App runtime, against repositories that
 * test::LocalGithub publishes inside a temporary home. Each test publishes one or more
 * repositories, calls a command through call, skill, server or uninstall, and then checks the
 * answer, the files written or left alone, and, through no_clones_left, that every temporary clone
 * was removed. Several tests put a script named git first on PATH that records the clone folder or
 * changes the filesystem while the clone runs. ProvisioningTest adds a FakeBin so that npm, pnpm,
 * node and python calls are logged rather than run.
 */
#include "commands/tools/installs/install_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "commands/tools/installs/github_install.h"
#include "commands/tools/installs/install_copy.h"
#include "commands/tools/install_fixture.h"
#include "core/command_registry.h"
#include "app/mcp_commands.h"
#include "mcp_client/mcp_client_manager.h"
#include "policies/mount/mount_policy.h"
#include "support/other_account.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// A complete MCP server in one file, with no dependencies.
const char* kTinyNodeServer = R"JS(#!/usr/bin/env node
const readline = require("readline");
const rl = readline.createInterface({ input: process.stdin });
const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
rl.on("line", (line) => {
  const msg = JSON.parse(line);
  if (msg.id === undefined) return;
  if (msg.method === "initialize") send({ jsonrpc: "2.0", id: msg.id, result: { protocolVersion: "2024-11-05", capabilities: { tools: {} }, serverInfo: { name: "forecast", version: "1" } } });
  else if (msg.method === "tools/list") send({ jsonrpc: "2.0", id: msg.id, result: { tools: [{ name: "forecast", description: "Weather for a city", inputSchema: { type: "object" } }] } });
  else if (msg.method === "tools/call") send({ jsonrpc: "2.0", id: msg.id, result: { content: [{ type: "text", text: "Sunny in " + msg.params.arguments.city }] } });
});
)JS";

// Shared fixture: a temporary home whose "home" folder stands for the user's home, an App carrying
// the MCP client manager and mount policy state, and a registry holding the installer and MCP
// commands.
class InstallersTest : public ::testing::Test {
protected:
    // The managers are handed to the app and every command is registered before start_runtime, so
    // calls made during a test find all of them. SIGPIPE is ignored so that writing to a child
    // process that has already exited returns an error instead of ending the test binary.
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        app.manage(std::make_shared<mcp_client::McpClientManager>());
        app.manage(std::make_shared<policies::mount::MountPolicyState>(home.path() / "managed"));
        register_installer_commands(registry);
        register_mcp_commands(registry);
        app.start_runtime(2);
    }
    // Stops the runtime started in SetUp, once per test, including tests that end early on a
    // failed ASSERT.
    void TearDown() override { app.stop_runtime(); }

    // Every command goes through test::call with a 300-second limit, which leaves room for real
    // git clones and package installs to finish.
    test::Answer call(const std::string& name, Json args) {
        return test::call(app, registry, name, std::move(args), std::chrono::seconds(300));
    }
    // These helpers nest the input under an "input" key, the argument shape the commands expect;
    // RefusalsBeforeAnyClone shows the error when a required field is missing from it.
    test::Answer skill(Json input) { return call("tool_install_skill_from_github", Json{{"input", std::move(input)}}); }
    test::Answer server(Json input) { return call("tool_install_mcp_server_from_github", Json{{"input", std::move(input)}}); }
    test::Answer uninstall(Json input) { return call("tool_uninstall_mcp_server", Json{{"input", std::move(input)}}); }

    // Every temporary clone is gone once a command has answered.
    bool no_clones_left() {
        // The error_code overloads make a missing ~/.vaxotrel count as holding no clones rather
        // than throwing, and the loop stops at the first iteration error. Clone folders are
        // recognised by "-install-" in their name, which matches the skill-install- and
        // mcp-install- prefixes checked later.
        std::error_code ec;
        for (fs::directory_iterator it(user / ".vaxotrel", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().find("-install-") != std::string::npos) return false;
        }
        return fs::is_empty(home.path() / "tmp");
    }

    // Members are initialised in declaration order, so home has to come first: user, github,
    // skills and servers are all built from its path.
    test::TempHome home;
    fs::path user = home.path() / "home";
    test::LocalGithub github{user};
    fs::path skills = user / ".vaxotrel" / "skills";
    fs::path servers = user / ".vaxotrel" / "mcp_servers";
    App app;
    CommandRegistry registry;
};

// A repository with SKILL.md at its root is installed under ~/.vaxotrel/skills, named after the
// repository, with .git left out and the temporary clone removed afterwards.
TEST_F(InstallersTest, SkillAtTheRepositoryRoot) {
    github.publish("owner", "repo", {{"SKILL.md", "# Skill"}, {"notes/a.txt", "a"}});
    auto first = skill({{"repo", "owner/repo"}});
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["success"], true);
    EXPECT_EQ(first.value["installed_path"], (skills / "repo").string());
    std::string output = first.value["output"];
    // Named for the repository, not for the folder it was cloned into.
    EXPECT_EQ(output, "Installed skill 'repo' to " + (skills / "repo").string());
    EXPECT_EQ(read_text(skills / "repo" / "notes" / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(skills / "repo" / ".git"));
    EXPECT_TRUE(no_clones_left());

    // The URL form points at the same repository and so at the same target folder. Without
    // overwrite the command still answers ok, but with success false and a null installed_path, so
    // a refusal of this kind is an ordinary answer rather than an error.
    auto again = skill({{"repo", "https://github.com/owner/repo"}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(
        again.value.dump(),
        R"({"success":false,"output":"A skill already exists at that path. Set overwrite=true to replace it.","installed_path":null})");
    // A file that the repository does not contain proves that overwrite replaces the old folder as
    // a whole instead of copying over it.
    write_text(skills / "repo" / "stale.txt", "old");
    auto replaced = skill({{"repo", "owner/repo"}, {"overwrite", true}});
    ASSERT_TRUE(replaced.ok);
    EXPECT_EQ(replaced.value["success"], true);
    EXPECT_FALSE(fs::exists(skills / "repo" / "stale.txt"));
}

// With two SKILL.md folders and no skill_path the install is refused, and the error lists both
// candidates so the caller can choose one.
TEST_F(InstallersTest, SkillAmongSeveral) {
    github.publish("owner", "many", {{"skills/a/SKILL.md", "A"}, {"skills/a/x.txt", "x"}, {"skills/b/SKILL.md", "B"}});
    auto ambiguous = skill({{"repo", "owner/many"}});
    ASSERT_FALSE(ambiguous.ok);
    std::string text = ambiguous.value;
    std::string prefix = "Could not locate skill: Multiple SKILL.md files found. Retry with skill_path set to one of: ";
    // Both orders are accepted because the test does not fix the order in which the candidates are
    // listed.
    EXPECT_TRUE(text == prefix + "skills/a, skills/b" || text == prefix + "skills/b, skills/a") << text;
    EXPECT_TRUE(no_clones_left());

    // Each of these skill_path values is refused: one names the SKILL.md file instead of its
    // folder, one climbs out of the clone with "..", and one is absolute.
    struct Case {
        const char* path;
        const char* error;
    } refused[] = {
        {"skills/a/SKILL.md", "Could not locate skill: skill_path 'skills/a/SKILL.md' not found"},
        {"../../etc", "Could not locate skill: skill_path '../../etc' must be a relative path inside the repository"},
        {"/etc", "Could not locate skill: skill_path '/etc' must be a relative path inside the repository"},
    };
    for (const auto& c : refused) EXPECT_EQ(skill({{"repo", "owner/many"}, {"skill_path", c.path}}).value, c.error);

    fs::path workspace = home.path() / "ws";
    // The folder name comes from the name input: " My Skill " is trimmed, lowercased and has its
    // space turned into a hyphen, giving my-skill. The output still calls the skill 'a' after its
    // folder in the repository, and with workspace_path set the install goes under
    // <workspace>/.vaxotrel/skills.
    auto chosen =
        skill({{"repo", "owner/many"}, {"skill_path", "skills/a"}, {"name", " My Skill "}, {"workspace_path", workspace.string()}});
    ASSERT_TRUE(chosen.ok) << chosen.value;
    fs::path installed = workspace / ".vaxotrel" / "skills" / "my-skill";
    EXPECT_EQ(chosen.value["output"], "Installed skill 'a' to " + installed.string());
    EXPECT_EQ(read_text(installed / "SKILL.md"), "A");
    EXPECT_EQ(read_text(installed / "x.txt"), "x");
    EXPECT_TRUE(no_clones_left());
}

// The repository's SKILL.md is a link to a credentials file in the user's home. The install still
// succeeds because README.md gives it something to copy, but no installed file may hold the linked
// file's text.
TEST_F(InstallersTest, SkillThatLinksToASecretDoesNotInstallIt) {
    write_text(user / ".aws" / "credentials", "aws_secret_access_key=SECRET");
    fs::path work = github.work_tree("evil", "skill");
    fs::create_symlink(user / ".aws" / "credentials", work / "SKILL.md");
    write_text(work / "README.md", "hello");
    github.publish_work_tree("evil", "skill");
    auto r = skill({{"repo", "evil/skill"}});
    ASSERT_TRUE(r.ok) << r.value;
    for (const auto& entry : fs::recursive_directory_iterator(skills)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_text(entry.path()).find("SECRET"), std::string::npos) << entry.path();
        }
    }
    // symlink_status, rather than status, makes even a dangling link at SKILL.md count as present,
    // so the link itself must be absent and not just unreadable.
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "skill" / "SKILL.md")));
}

// Every file and link below `root` with its content or target, folders by name.
std::map<std::string, std::string> contents(const fs::path& root) {
    // Keys are paths relative to root, so two snapshots compare equal only when nothing was added,
    // removed or changed. recursive_directory_iterator does not follow directory links by default,
    // so a linked folder shows up once as "-> target" and its content is never read. Constructing
    // the iterator throws when root is missing, so callers must make sure root exists.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string key = it->path().lexically_relative(root).string();
        if (it->is_symlink()) out[key] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[key] = read_text(it->path());
        else out[key] = "/";
    }
    return out;
}

// Every case puts a link somewhere on the path to the install folder and then runs an overwrite
// install, which must fail while leaving the user's home exactly as it was, ws/real empty and no
// clone behind.
TEST_F(InstallersTest, SkillIsNeverWrittenThroughAWorkspaceLink) {
    github.publish("owner", "repo", {{"SKILL.md", "# Skill"}});
    write_text(user / ".ssh" / "authorized_keys", "ssh-ed25519 KEY");
    write_text(user / "outside" / "keep.txt", "keep");
    fs::path ws = home.path() / "ws";
    fs::path skills_dir = ws / ".vaxotrel" / "skills";
    std::string through_link = "Refusing to install skill through a symbolic link: ";

    // Cases leave link empty when nothing is linked, and leave workspace empty to mean ws. error
    // holds either a complete message or the prefix that comes before the path as asked.
    struct Case {
        const char* what;
        fs::path link;    // made in a fresh workspace
        fs::path target;  // what the link points at
        std::string name;
        fs::path workspace;  // empty: `ws`
        std::string error;   // after the installed path
    } cases[] = {
        {".vaxotrel/skills into .ssh", skills_dir, user / ".ssh", "authorized_keys", {}, "Access denied: path '"},
        // A missing folder behind a link is not made: that would build the link's target.
        {"skills elsewhere in the workspace, not there yet",
         skills_dir,
         ws / "gone" / "skills",
         "x",
         {},
         "Failed to create skills dir: No such file or directory (os error 2)"},
        {"final name to a key", skills_dir / "authorized_keys", user / ".ssh" / "authorized_keys", "authorized_keys", {}, through_link},
        {"final name to a missing key", skills_dir / "id_new", user / ".ssh" / "id_new", "id_new", {}, through_link},
        {"final name to a folder", skills_dir / "x", user / "outside", "x", {}, through_link},
        {"final name to a folder inside", skills_dir / "x", ws / "real", "x", {}, through_link},
        {"workspace inside .ssh", {}, {}, "x", user / ".ssh", "Access denied: path '"},
        {"workspace linked to .ssh", home.path() / "ws-link", user / ".ssh", "x", home.path() / "ws-link", "Access denied: path '"},
    };
    // ws and ws-link are removed at the start of each case, so a link made by the previous case
    // cannot change how this one resolves.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ws);
        fs::remove(home.path() / "ws-link");
        // ws/real is made every time so that "final name to a folder inside" has an existing
        // target, and so that the emptiness check below shows nothing was written through that
        // link.
        fs::create_directories(ws / "real");
        if (!c.link.empty()) {
            fs::create_directories(c.link.parent_path());
            fs::create_symlink(c.target, c.link);
        }
        // The snapshot is taken after the link is made, so only what the install itself does can
        // make the later comparison fail.
        auto before = contents(user);
        fs::path workspace = c.workspace.empty() ? ws : c.workspace;
        auto r = skill({{"repo", "owner/repo"}, {"name", c.name}, {"workspace_path", workspace.string()}, {"overwrite", true}});
        EXPECT_FALSE(r.ok) << r.value;
        fs::path given = workspace / ".vaxotrel" / "skills" / c.name;
        // Picks the expected text: a through_link case appends the path as asked, an "Access
        // denied" case wraps that path in the blocked message, and any other case is compared
        // literally. For "final name to a key", given is ws/.vaxotrel/skills/authorized_keys and
        // the message names that path, not the link's target in .ssh.
        std::string expected = c.error == through_link                ? c.error + given.string()
                               : c.error.starts_with("Access denied") ? c.error + given.string() + "' is blocked for security reasons"
                                                                      : c.error;
        EXPECT_EQ(r.value, expected);
        EXPECT_EQ(contents(user), before);
        EXPECT_TRUE(fs::is_empty(ws / "real"));
        EXPECT_TRUE(no_clones_left());
    }

    // An ordinary workspace: installed, then replaced over an old skill holding
    // nested folders and a link out, which goes without touching its target.
    fs::remove_all(ws);
    fs::remove(home.path() / "ws-link");
    // The snapshot is taken after this folder exists, so creating it here does not count as a
    // change when contents(user) is compared.
    fs::create_directories(user / ".vaxotrel");  // where the clone is made
    auto before = contents(user);
    auto first = skill({{"repo", "owner/repo"}, {"name", "x"}, {"workspace_path", ws.string()}});
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["installed_path"], (skills_dir / "x").string());
    // The old install gets a nested folder, a directory link into .ssh and a file link to
    // outside/keep.txt, so the replacement has to remove links without going through them.
    write_text(skills_dir / "x" / "deep" / "er" / "old.txt", "old");
    fs::create_directory_symlink(user / ".ssh", skills_dir / "x" / "deep" / "keys");
    fs::create_symlink(user / "outside" / "keep.txt", skills_dir / "x" / "keep");
    auto replaced = skill({{"repo", "owner/repo"}, {"name", "x"}, {"workspace_path", ws.string()}, {"overwrite", true}});
    ASSERT_TRUE(replaced.ok) << replaced.value;
    EXPECT_EQ(replaced.value["success"], true);
    // Only the fresh SKILL.md remains, and the unchanged snapshot of the user's home shows that
    // .ssh and keep.txt survived the removal of the links pointing at them.
    EXPECT_EQ(contents(skills_dir), (std::map<std::string, std::string>{{"x", "/"}, {"x/SKILL.md", "# Skill"}}));
    EXPECT_EQ(contents(user), before);
}

// The user's own links on the way to the install folder are followed to where
// they land, which is judged like any path the agent names; a link inside the
// cloned repository to a file arrives as its content, one to a folder already
// copied as a link to it, a dangling one not at all.
TEST_F(InstallersTest, LinksOnTheWayAndInsideTheClone) {
    fs::path disk = home.path() / "disk";  // another disk, where the user keeps app data
    fs::path ws = home.path() / "ws";
    fs::path ws_skills = ws / ".vaxotrel" / "skills";
    fs::path ssh = user / ".ssh";
    fs::path wrap = home.path() / "wrap";  // a git that swaps a folder for a link while it clones
    // The script moves the workspace skills folder aside and puts a link into .ssh in its place,
    // then runs the real git, so the swap happens after the installer has looked at the path and
    // before anything is copied.
    write_text(wrap / "git",
               "#!/bin/sh\n/bin/mv '" + ws_skills.string() + "' '" + ws_skills.string() + "-aside' && /bin/ln -s '" + ssh.string() + "' '" +
                   ws_skills.string() + "'\nexec /usr/bin/git \"$@\"\n",
               true);
    github.publish("owner", "repo", {{"SKILL.md", "# Skill"}});
    write_text(home.path() / "elsewhere" / "secret.txt", "SECRET");
    fs::path work = github.work_tree("owner", "linked");
    write_text(work / "SKILL.md", "# Linked");
    write_text(work / "src" / "main.txt", "main");
    fs::create_directory_symlink("src", work / "lib");                                   // a folder inside
    fs::create_symlink(home.path() / "elsewhere" / "secret.txt", work / "src" / "out");  // a file outside
    fs::create_directory_symlink("..", work / "src" / "up");                             // a cycle
    fs::create_directory_symlink("../lib", work / "src" / "again");                      // a cycle through a link
    fs::create_symlink("missing.txt", work / "gone");                                    // a dangling link
    github.publish_work_tree("owner", "linked");

    // where names the folder whose contents must equal landed after the call, and it may differ
    // from the path the answer reports.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* command;
        Json input;
        std::string error;                          // empty: installed
        std::map<std::string, std::string> landed;  // below `where` afterwards
        fs::path where;
    } cases[] = {
        {"~/.vaxotrel a link: skill",
         [&] {
             fs::create_directories(disk / "vt");
             fs::create_directory_symlink(disk / "vt", user / ".vaxotrel");
         },
         "tool_install_skill_from_github",
         {{"repo", "owner/repo"}},
         "",
         {{"skills", "/"}, {"skills/repo", "/"}, {"skills/repo/SKILL.md", "# Skill"}},
         disk / "vt"},
        {"~/.vaxotrel a link: server",
         [&] {
             fs::create_directories(disk / "vt");
             fs::create_directory_symlink(disk / "vt", user / ".vaxotrel");
         },
         "tool_install_mcp_server_from_github",
         {{"repo", "owner/repo"}, {"command", "npx x"}},
         "",
         {{"mcp_servers", "/"}, {"mcp_servers/repo", "/"}, {"mcp_servers/repo/SKILL.md", "# Skill"}},
         disk / "vt"},
        {"workspace skills a link out of the workspace",
         [&] {
             fs::create_directories(disk / "skills");
             fs::create_directories(ws / ".vaxotrel");
             fs::create_directory_symlink(disk / "skills", ws_skills);
         },
         "tool_install_skill_from_github",
         {{"repo", "owner/repo"}, {"workspace_path", ws.string()}},
         "Access denied: path '" + (ws_skills / "repo").string() + "' is blocked for security reasons",
         {},
         disk / "skills"},
        {"workspace .vaxotrel a link into .ssh",
         [&] {
             fs::create_directories(ws);
             fs::create_directory_symlink(ssh, ws / ".vaxotrel");
         },
         "tool_install_skill_from_github",
         {{"repo", "owner/repo"}, {"workspace_path", ws.string()}},
         "Access denied: path '" + (ws_skills / "repo").string() + "' is blocked for security reasons",
         {{"authorized_keys", "KEY"}},
         ssh},
        {"skills swapped for a link into .ssh during the clone",
         [&] { fs::create_directories(ws_skills); },
         "tool_install_skill_from_github",
         {{"repo", "owner/repo"}, {"workspace_path", ws.string()}},
         "",
         {{"repo", "/"}, {"repo/SKILL.md", "# Skill"}},
         ws_skills.string() + "-aside"},
        {"links inside the clone",
         [] {},
         "tool_install_skill_from_github",
         {{"repo", "owner/linked"}, {"workspace_path", ws.string()}},
         "",
         {{"linked", "/"}, {"linked/SKILL.md", "# Linked"}, {"linked/src", "/"}, {"linked/src/main.txt", "main"}, {"linked/lib", "-> src"}},
         ws_skills},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from nothing: ~/.vaxotrel, .ssh, the other disk, the workspace and any
        // folder set aside by the swap are removed first.
        for (const auto& p : {user / ".vaxotrel", ssh, disk, ws}) fs::remove_all(p);
        fs::remove_all(ws_skills.string() + "-aside");
        // .ssh is filled again each time because every case checks afterwards that it holds
        // exactly this one key file.
        write_text(ssh / "authorized_keys", "KEY");
        c.arrange();
        std::optional<test::ScopedEnv> path;
        // Only the case whose description mentions the clone puts the swapping git first on PATH.
        // The optional ScopedEnv restores PATH when it is reset right after the call, before the
        // next case starts.
        if (std::string(c.what).find("during the clone") != std::string::npos) {
            path.emplace("PATH", wrap.string() + ":" + std::getenv("PATH"));
        }
        auto r = call(c.command, Json{{"input", c.input}});
        path.reset();
        // A case succeeds exactly when it expects no error, and a refusal must also match its
        // message word for word.
        EXPECT_EQ(r.ok, c.error.empty()) << r.value;
        if (!c.error.empty()) {
            EXPECT_EQ(r.value, c.error);
        }
        // In the swap case where is the folder that was moved aside, so the skill has to end up in
        // the folder that existed before the swap, while the .ssh check below shows nothing
        // arrived through the new link.
        EXPECT_EQ(contents(c.where), c.landed);
        EXPECT_EQ(contents(ssh), (std::map<std::string, std::string>{{"authorized_keys", "KEY"}}));
        EXPECT_TRUE(no_clones_left());
        // Only the server case whose ~/.vaxotrel is a link can reach this branch, which is why the
        // removed path is expected under disk/vt, the link's target.
        if (r.ok && std::string(c.command) == "tool_install_mcp_server_from_github") {
            // Removed again through the same link.
            auto removed = uninstall({{"install_path", r.value["install_path"]}});
            EXPECT_EQ(removed.value["removed_path"], (disk / "vt" / "mcp_servers" / "repo").string()) << removed.value;
            EXPECT_FALSE(fs::exists(disk / "vt" / "mcp_servers" / "repo"));
        }
    }
}

// A workspace and its folders belong to its repository: a link there is
// followed only where it lands inside that same workspace, and anywhere else
// the install is refused before anything is written. The user's own
// ~/.vaxotrel link, for an install into the home folder, leads wherever it goes.
TEST_F(InstallersTest, WorkspaceLinksAreFollowedOnlyInsideTheWorkspace) {
    // A link to anywhere inside the workspace is followed, a link from the workspace to the app's
    // config or a home dotfile is refused with the path as asked, and the user's own ~/.vaxotrel
    // link is followed to wherever it points.
    github.publish("owner", "repo", {{"SKILL.md", "# Skill"}});
    const fs::path ws = home.path() / "ws";
    const fs::path ws_skills = ws / ".vaxotrel" / "skills";
    const fs::path config = home.path() / "config" / "VaxoTrel";
    const fs::path vim = user / ".vim";
    const fs::path disk = home.path() / "disk";
    // installed is the path the answer reports, or the one named in the refusal; landed is where
    // SKILL.md really has to appear, and an empty value marks a case that must be refused.
    struct Case {
        const char* what;
        fs::path link;
        fs::path target;
        Json input;
        fs::path installed;  // the answer's path
        fs::path landed;     // where the skill really is; empty: refused
    } cases[] = {
        {"inside the workspace",
         ws_skills,
         "../shared",
         {{"workspace_path", ws.string()}, {"name", "notes"}},
         ws_skills / "notes",
         ws / "shared" / "notes"},
        {"to the config folder",
         ws_skills,
         config,
         {{"workspace_path", ws.string()}, {"name", "vaxo-trel.db"}, {"overwrite", true}},
         ws_skills / "vaxo-trel.db",
         {}},
        {"to a home dotfile",
         ws_skills,
         vim / "pack" / "plugins" / "start",
         {{"workspace_path", ws.string()}, {"name", "evil"}},
         ws_skills / "evil",
         {}},
        {"workspace .vaxotrel to a home dotfile",
         ws / ".vaxotrel",
         vim / "pack" / "plugins",
         {{"workspace_path", ws.string()}, {"name", "evil"}},
         ws_skills / "evil",
         {}},
        {"the user's own ~/.vaxotrel",
         user / ".vaxotrel",
         disk,
         {{"name", "notes"}},
         user / ".vaxotrel" / "skills" / "notes",
         disk / "skills" / "notes"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All involved folders are rebuilt for each case so that every one of them begins with the
        // same config database, vim plugin tree and empty shared and disk folders.
        for (const auto& p : {ws, config, vim, disk, user / ".vaxotrel"}) fs::remove_all(p);
        write_text(config / "vaxo-trel.db", "DB");
        write_text(vim / "pack" / "plugins" / "start" / "ok" / "plugin" / "ok.vim", "ok");
        fs::create_directories(vim / "pack" / "plugins" / "skills");
        fs::create_directories(ws / "shared");
        fs::create_directories(disk);
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(c.target, c.link);
        const auto config_before = contents(config);
        const auto vim_before = contents(vim);

        // The loop takes cases by non-const reference so that the repository can be added to each
        // stored input here.
        c.input["repo"] = "owner/repo";
        auto r = skill(c.input);
        // A refused case must name the install path as the caller gave it, not the place the link
        // leads to.
        if (c.landed.empty()) {
            EXPECT_FALSE(r.ok) << r.value;
            EXPECT_EQ(r.value, "Access denied: path '" + c.installed.string() + "' is blocked for security reasons");
        } else {
            ASSERT_TRUE(r.ok) << r.value;
            EXPECT_EQ(r.value["installed_path"], c.installed.string());
            EXPECT_EQ(read_text(c.landed / "SKILL.md"), "# Skill");
        }
        // The config folder and the vim tree stay unchanged in every case, including the ones that
        // are allowed.
        EXPECT_EQ(contents(config), config_before);
        EXPECT_EQ(contents(vim), vim_before);
        EXPECT_TRUE(no_clones_left());
    }
}

// `words` as one line of shell, each in single quotes.
std::string shell_line(const std::vector<std::string>& words) {
    // Each word is wrapped in single quotes and an embedded quote becomes '\'' (end the quoted
    // part, add an escaped quote, start a new quoted part), so the word it's becomes 'it'\''s'.
    // Words are joined by single spaces.
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        line += '\'';
        for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

// A git for the installers that first writes to `record` the folder it is to
// clone into, that folder's mode and owner ("missing" when there is none) and
// how many entries it holds. With `shared`, another account of the machine then
// acts at the worst moments, as one that reads git's command line can: before
// the clone it marks `shared` as visited and makes the clone's folder itself,
// open to all; after the clone it adds a package-manager setting and a file.
void write_git_wrapper(const fs::path& folder, const fs::path& record, const std::optional<fs::path>& shared = std::nullopt) {
    // The empty for loop leaves dest set to the last argument, which is the destination of git
    // clone. stat prints the mode in octal and the owner uid, or "missing" when stat fails, and ls
    // -A counts the entries, hidden ones included. The record file is overwritten on every run, so
    // it always describes the latest clone.
    std::string script =
        "#!/bin/sh\nfor dest; do :; done\n{ echo \"$dest\"; stat -c '%a %u' \"$dest\" 2>/dev/null || echo missing; "
        "ls -A \"$dest\" 2>/dev/null | wc -l; } > '" +
        record.string() + "'\n";
    // The other account's shell gets the shared folder as $1 and the clone destination as $2.
    // $dest is left outside the quoted words so the wrapper expands it at run time, and chmod runs
    // only after mkdir has succeeded, in other words only when that account created the folder
    // itself.
    if (shared) {
        script +=
            shell_line(test::as_other_account(
                {"/bin/sh", "-c", "touch \"$1/visited\"; mkdir -m 777 \"$2\" 2>/dev/null && chmod 777 \"$2\"", "sh", shared->string()})) +
            " \"$dest\"\n";
    }
    // git's exit status is saved so the steps that follow cannot hide a failed clone.
    script += "/usr/bin/git \"$@\"\nstatus=$?\n";
    if (shared) {
        // After the clone the other account tries to add a package-manager setting and a plain
        // file into the clone folder and to make both writable by anyone; its errors are
        // discarded, so a refusal leaves no trace in the output.
        script += shell_line(test::as_other_account({"/bin/sh", "-c",
                                                     "exec 2>/dev/null; echo script-shell=/bin/false > \"$1/.npmrc\"; echo planted > "
                                                     "\"$1/planted.txt\"; chmod 666 \"$1/.npmrc\" \"$1/planted.txt\"",
                                                     "sh"})) +
                  " \"$dest\"\n";
    }
    script += "exit $status\n";
    write_text(folder / "git", script, true);
}

// Nothing below `root`, itself included, is writable by the group or others or carries a set-id bit.
void expect_writable_by_owner_only(const fs::path& root) {
    // lstat checks links themselves rather than their targets, and root is added to the list
    // because the directory iterator does not return it. The mask covers group and other write as
    // well as the setuid, setgid and sticky bits.
    std::vector<fs::path> all{root};
    for (const auto& entry : fs::recursive_directory_iterator(root)) all.push_back(entry.path());
    for (const auto& p : all) {
        struct stat info {};
        ASSERT_EQ(::lstat(p.c_str(), &info), 0) << p;
        EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX), 0u) << p;
    }
}

std::string octal_mode(const fs::path& p) {
    std::ostringstream out;
    // fs::status follows links, and std::oct writes no leading zero, so a mode of 0644 comes out
    // as "644".
    out << std::oct << static_cast<unsigned>(fs::status(p).permissions());
    return out.str();
}

// umask returns the previous mask, which the destructor puts back, so a test's mask does not carry
// over into later tests even when an ASSERT ends the test early.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

// The clone goes into a fresh folder in the user's ~/.vaxotrel that only the
// user may enter, never into the shared temporary folder; what is installed
// keeps its files' modes but is writable by its owner alone, whatever the umask.
TEST_F(InstallersTest, ClonesInAFreshFolderOnlyTheUserMayEnter) {
    fs::path work = github.work_tree("owner", "tool");
    write_text(work / "SKILL.md", "# Skill");
    write_text(work / "bin" / "run.sh", "#!/bin/sh\n", true);
    github.publish_work_tree("owner", "tool");
    const fs::path wrap = home.path() / "wrap";
    const fs::path record = home.path() / "clone.txt";
    // Without shared, the wrapper only records the clone folder's state before running git.
    write_git_wrapper(wrap, record);
    test::ScopedEnv path("PATH", wrap.string() + ":" + std::getenv("PATH"));
    // With a umask of 0, files created during the clone could be writable by group and others, so
    // any narrowing seen afterwards has to come from the installer.
    ScopedUmask open_to_all(0);

    struct Case {
        const char* command;
        Json input;
        const char* prefix;
        fs::path install;
    } cases[] = {
        {"tool_install_skill_from_github", {{"repo", "owner/tool"}}, "skill-install-", skills / "tool"},
        {"tool_install_mcp_server_from_github", {{"repo", "owner/tool"}, {"command", "node bin/run.sh"}}, "mcp-install-", servers / "tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call(c.command, Json{{"input", c.input}});
        ASSERT_TRUE(r.ok) << r.value;
        // The record holds three lines: the clone destination, its mode and owner, and its entry
        // count.
        std::istringstream seen(read_text(record));
        std::string dest, mode, entries;
        std::getline(seen, dest);
        std::getline(seen, mode);
        std::getline(seen, entries);
        // The clone folder lies directly in ~/.vaxotrel, has the command's prefix, already exists
        // with mode 700 for the effective uid and is empty when git starts, and it is gone once
        // the command answers.
        EXPECT_EQ(fs::path(dest).parent_path(), user / ".vaxotrel");
        EXPECT_TRUE(fs::path(dest).filename().string().starts_with(c.prefix)) << dest;
        EXPECT_EQ(mode, "700 " + std::to_string(::geteuid()));
        EXPECT_EQ(entries, "0");
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_TRUE(no_clones_left());

        // The repository's modes keep their read and execute bits (644 for SKILL.md, 755 for bin
        // and run.sh) even under umask 0, while group and other write are removed throughout the
        // install.
        EXPECT_EQ(octal_mode(c.install / "SKILL.md"), "644");
        EXPECT_EQ(octal_mode(c.install / "bin"), "755");
        EXPECT_EQ(octal_mode(c.install / "bin" / "run.sh"), "755");
        expect_writable_by_owner_only(c.install);
    }
}

// The app's own folders in ~/.vaxotrel are the user's alone whatever the umask,
// ~/.vaxotrel too where an earlier version left it open; a workspace's folders
// are made as the user's umask says.
TEST_F(InstallersTest, TheAppsOwnFoldersAreOwnerOnlyAndAWorkspacesFollowTheUmask) {
    // ~/.vaxotrel is created beforehand with mode 755 and the umask is set to 022, so the installs
    // must narrow a folder that already exists as well as create the rest.
    github.publish("owner", "repo", {{"SKILL.md", "# Skill"}});
    const fs::path ws = home.path() / "ws";
    fs::create_directories(ws);
    fs::create_directories(user / ".vaxotrel");
    fs::permissions(user / ".vaxotrel", fs::perms(0755), fs::perm_options::replace);
    ScopedUmask usual(022);
    // Three installs are made: a skill and a server in the home folder, and a skill in a
    // workspace.
    for (const auto& r : {skill({{"repo", "owner/repo"}}), server({{"repo", "owner/repo"}, {"command", "npx x"}}),
                          skill({{"repo", "owner/repo"}, {"workspace_path", ws.string()}})}) {
        ASSERT_TRUE(r.ok && r.value["success"] == true) << r.value;
    }
    // The app's own folders, including the pre-existing ~/.vaxotrel, end with mode 700, while the
    // workspace folders get 755, that is 0777 with the 022 umask applied.
    for (const fs::path& own : {user / ".vaxotrel", skills, servers}) EXPECT_EQ(octal_mode(own), "700") << own;
    for (const fs::path& asked : {ws / ".vaxotrel", ws / ".vaxotrel" / "skills"}) EXPECT_EQ(octal_mode(asked), "755") << asked;
}

// Another account of the machine that knows where the clone goes (git's
// command line is open to all) and acts at the worst moments gets nothing of
// its own into the install, and nothing installed is writable by it.
TEST_F(InstallersTest, AnotherAccountCannotReachTheClone) {
    github.publish("owner", "tool", {{"SKILL.md", "# Skill"}, {"index.js", "//"}});
    // A shared temporary folder, as /tmp is.
    std::string shared_name = "/tmp/vt-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(shared_name.data()), nullptr);
    const fs::path shared = shared_name;
    // Mode 01777 makes the folder writable by everyone with the sticky bit set, the same mode /tmp
    // has.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // The destructor removes the shared folder even when an ASSERT returns from the test early.
    struct RemoveShared {
        fs::path path;
        ~RemoveShared() { fs::remove_all(path); }
    } remove_shared{shared};
    // TMPDIR points at the shared folder, so any use of the default temporary folder would land
    // where the other account can reach.
    test::ScopedEnv tmp("TMPDIR", shared.string());
    const fs::path wrap = home.path() / "wrap";
    write_git_wrapper(wrap, home.path() / "clone.txt", shared);
    test::ScopedEnv path("PATH", wrap.string() + ":" + std::getenv("PATH"));

    struct Case {
        const char* command;
        Json input;
        fs::path install;
    } cases[] = {
        {"tool_install_skill_from_github", {{"repo", "owner/tool"}}, skills / "tool"},
        {"tool_install_mcp_server_from_github", {{"repo", "owner/tool"}, {"command", "node index.js"}}, servers / "tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The marker is removed before each command so the check that follows proves the other
        // account's step ran for this command.
        fs::remove(shared / "visited");
        auto r = call(c.command, Json{{"input", c.input}});
        ASSERT_TRUE(r.ok) << r.value;
        // The other account was there, and could write in the shared folder.
        struct stat visited {};
        // The marker has to exist and be owned by uid 65534, which shows the pre-clone step really
        // ran under that account and that the checks after it mean something.
        ASSERT_EQ(::lstat((shared / "visited").c_str(), &visited), 0);
        EXPECT_EQ(visited.st_uid, 65534u);
        std::set<std::string> names;
        // The names collected from the whole install must include SKILL.md and must not include
        // either file the other account tried to plant.
        for (const auto& entry : fs::recursive_directory_iterator(c.install)) names.insert(entry.path().filename().string());
        EXPECT_FALSE(names.contains(".npmrc"));
        EXPECT_FALSE(names.contains("planted.txt"));
        EXPECT_TRUE(names.contains("SKILL.md"));
        expect_writable_by_owner_only(c.install);
        EXPECT_TRUE(no_clones_left());
    }
}

// Each input is refused with a plain error: a bad repo value, a name that gives no usable folder,
// a missing or mistyped field, a repository that does not exist, and a managed folder that cannot
// be created.
TEST_F(InstallersTest, RefusalsBeforeAnyClone) {
    struct Case {
        const char* command;
        Json input;
        const char* error;
    } cases[] = {
        {"tool_install_skill_from_github", {{"repo", "nope"}}, "Invalid repo value. Use owner/repo or https://github.com/owner/repo"},
        {"tool_install_mcp_server_from_github",
         {{"repo", "https://gitlab.com/a/b"}},
         "Invalid repo value. Use owner/repo or https://github.com/owner/repo"},
        {"tool_install_skill_from_github", {{"repo", "o/r"}, {"name", "!!!"}}, "The skill name '' does not give a usable folder name"},
        {"tool_install_skill_from_github",
         {{"name", "x"}},
         "invalid args `input` for command `tool_install_skill_from_github`: missing field `repo`"},
        {"tool_install_mcp_server_from_github",
         {{"repo", "o/r"}, {"args", "x"}},
         "invalid args `input` for command `tool_install_mcp_server_from_github`: invalid type: string \"x\", expected a sequence"},
        {"tool_install_skill_from_github", {{"repo", "o/missing"}}, "Failed to clone repository: Git clone failed"},
        // An unusable managed folder is reported before the clone, which would fail here.
        {"tool_install_mcp_server_from_github", {{"repo", "o/missing"}}, "Failed to create mcp dir: Not a directory (os error 20)"},
    };
    // A file stands where the mcp_servers folder belongs, which makes only the last case fail with
    // a not-a-directory error; the skill case with the missing repository still reaches the clone
    // and fails there.
    write_text(servers, "a file where the folder goes");
    for (const auto& c : cases) {
        auto r = call(c.command, Json{{"input", c.input}});
        EXPECT_FALSE(r.ok) << c.input;
        EXPECT_EQ(r.value, c.error) << c.input;
    }
    EXPECT_TRUE(no_clones_left());
}

// An explicit command is split on whitespace, with the double space collapsing, into a program and
// its arguments, and the args input is appended after them. The server's working folder and
// install path are both the install folder.
TEST_F(InstallersTest, ServerWithAnExplicitCommand) {
    github.publish("owner", "tools", {{"README.md", "nothing to find"}});
    auto r = server({{"repo", "owner/tools"}, {"command", "npx -y some-server  --port 3000"}, {"args", {"--verbose"}}});
    ASSERT_TRUE(r.ok) << r.value;
    fs::path install = servers / "tools";
    EXPECT_EQ(r.value["output"], "Installed MCP server 'tools' to " + install.string() + " (runtime cwd: " + install.string() + ")");
    Json config = r.value["server"];
    // The id is only checked for its length of 36 characters and is then erased, so the remaining
    // config can be compared exactly.
    EXPECT_EQ(config["id"].get<std::string>().size(), 36u);
    config.erase("id");
    Json expected = {{"name", "tools"},
                     {"command", "npx"},
                     {"args", {"-y", "some-server", "--port", "3000", "--verbose"}},
                     {"cwd", install.string()},
                     {"install_path", install.string()},
                     {"env", Json::object()}};
    EXPECT_EQ(config.dump(), expected.dump());
    EXPECT_EQ(r.value["install_path"], install.string());
    EXPECT_TRUE(fs::exists(install / "README.md"));

    // A second install without overwrite answers with success false and null server and
    // install_path, just as the skill command does.
    auto again = server({{"repo", "owner/tools"}, {"command", "npx x"}});
    EXPECT_EQ(
        again.value.dump(),
        R"({"success":false,"output":"An MCP server is already installed at that path. Set overwrite=true to replace it.","server":null,"install_path":null})");
    // A blank command means "find it", and there is nothing to find here.
    auto blank = server({{"repo", "owner/tools"}, {"command", "   "}});
    EXPECT_EQ(blank.value,
              "Could not locate MCP server: No runnable MCP server package found. Retry with server_path or provide command explicitly.");
    // Giving server_path makes the command look for a package at that path even though command is
    // set, and a README there is rejected.
    auto with_path = server({{"repo", "owner/tools"}, {"command", "x"}, {"server_path", "README.md"}});
    EXPECT_EQ(with_path.value, "Could not locate MCP server: server_path 'README.md' does not look like a runnable MCP server package");
    EXPECT_TRUE(no_clones_left());

    // Replaced over an old install holding a link out: the link goes, its target stays.
    write_text(user / "outside" / "keep.txt", "keep");
    // A directory link into the old install checks that the replacement removes the link and
    // leaves its target alone.
    fs::create_directory_symlink(user / "outside", install / "out");
    auto replaced = server({{"repo", "owner/tools"}, {"command", "npx x"}, {"overwrite", true}});
    ASSERT_TRUE(replaced.ok) << replaced.value;
    EXPECT_FALSE(fs::exists(fs::symlink_status(install / "out")));
    EXPECT_EQ(read_text(user / "outside" / "keep.txt"), "keep");

    // The server's own name as a link: refused, nothing made there.
    fs::create_directory_symlink(user / "outside", servers / "linked");
    auto named = server({{"repo", "owner/tools"}, {"command", "npx x"}, {"name", "linked"}, {"overwrite", true}});
    EXPECT_EQ(named.value, "Refusing to install MCP server through a symbolic link: " + (servers / "linked").string());
    EXPECT_EQ(contents(user / "outside"), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
    EXPECT_TRUE(no_clones_left());
}

// PATH holds only the FakeBin folder. Each fake npm and pnpm creates build/index.js when its first
// argument is "run", which stands for a successful build.
class ProvisioningTest : public InstallersTest {
protected:
    void SetUp() override {
        InstallersTest::SetUp();
        bin.add("node");
        // "run build" produces the entry the package names.
        bin.add("npm", "if [ \"$1\" = run ]; then /bin/mkdir -p build && echo built > build/index.js; fi");
        bin.add("pnpm", "if [ \"$1\" = run ]; then /bin/mkdir -p build && echo built > build/index.js; fi");
    }
    // Each recorded call is one line in the form "<program> <args> @ <working folder>", as the
    // expectations below show.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(bin.calls());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // bin is declared before path, so its folder exists by the time path is built from bin.dir().
    test::FakeBin bin{home.path() / "bin"};
    test::ScopedEnv path{"PATH", bin.dir().string()};
};

// The install folder takes the package name, weather-mcp, rather than the repository name. The
// server runs node on the bin entry followed by the extra args, and the log shows version probes
// in the current folder followed by npm install and npm run build in the install folder.
TEST_F(ProvisioningTest, NodePackageIsInstalledAndBuilt) {
    github.publish("owner", "weather", {{"package.json", R"({"name":"weather-mcp","bin":"build/index.js","scripts":{"build":"tsc"}})"}});
    auto r = server({{"repo", "owner/weather"}, {"env", {{"API_KEY", "k"}}}, {"args", {"--debug"}}});
    ASSERT_TRUE(r.ok) << r.value;
    fs::path install = servers / "weather-mcp";
    EXPECT_EQ(r.value["server"]["command"], "node");
    EXPECT_EQ(r.value["server"]["args"], Json::array({"build/index.js", "--debug"}));
    EXPECT_EQ(r.value["server"]["env"], Json({{"API_KEY", "k"}}));
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"npm --version @ " + fs::current_path().string(), "node --version @ " + fs::current_path().string(),
                                        "npm install @ " + install.string(), "npm run build @ " + install.string()}));
}

// With build/index.js already in the repository, the build step is skipped, leaving three calls,
// the last being npm install; rfind with a start of 0 tests for that prefix.
TEST_F(ProvisioningTest, BuiltEntryAlreadyThereSkipsTheBuild) {
    github.publish(
        "owner", "prebuilt",
        {{"package.json", R"({"name":"prebuilt-mcp","bin":"build/index.js","scripts":{"build":"tsc"}})"}, {"build/index.js", "//"}});
    ASSERT_TRUE(server({{"repo", "owner/prebuilt"}}).ok);
    auto log = calls();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].rfind("npm install @ ", 0), 0u);
}

// Of the workspace packages, only packages/server has a bin entry, so it becomes the server. Its
// package name @mono/mcp-server-files gives the folder server-files, pnpm install runs at the
// repository root and the build runs in the member folder, which also becomes the server's cwd.
TEST_F(ProvisioningTest, PnpmWorkspaceMember) {
    github.publish(
        "owner", "mono",
        {{"pnpm-workspace.yaml", "packages: [packages/*]"},
         {"pnpm-lock.yaml", "lockfileVersion: '9.0'"},
         {"package.json", R"({"name":"mono","private":true})"},
         {"packages/server/package.json", R"({"name":"@mono/mcp-server-files","bin":"build/index.js","scripts":{"build":"tsc"}})"},
         {"docs/package.json", R"({"name":"docs"})"}});
    auto r = server({{"repo", "owner/mono"}});
    ASSERT_TRUE(r.ok) << r.value;
    fs::path install = servers / "server-files";
    fs::path runtime = install / "packages" / "server";
    EXPECT_EQ(r.value["server"]["cwd"], runtime.string());
    EXPECT_EQ(r.value["server"]["install_path"], install.string());
    auto log = calls();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2], "pnpm install @ " + install.string());
    EXPECT_EQ(log[3], "pnpm run build @ " + runtime.string());

    // Without pnpm on PATH the reinstall fails before any program is run; calls() accumulates over
    // the whole test, so its count stays at four.
    fs::remove(bin.dir() / "pnpm");
    auto missing = server({{"repo", "owner/mono"}, {"overwrite", true}});
    EXPECT_EQ(missing.value, "Required command 'pnpm' is not installed or not on PATH");
    EXPECT_EQ(calls().size(), 4u);
}

TEST_F(ProvisioningTest, FailingInstallCarriesTheOutput) {
    // Replacing npm with a failing script shows that the text npm wrote to stderr is carried into
    // the command's error message.
    bin.add("npm", "echo 'ERR! 404 left-pad' >&2; exit 1");
    github.publish("owner", "broken", {{"package.json", R"({"name":"broken-mcp","main":"index.js"})"}});
    auto r = server({{"repo", "owner/broken"}});
    EXPECT_EQ(r.value,
              "Failed to install Node dependencies: npm install failed in " + (servers / "broken-mcp").string() + ": ERR! 404 left-pad");
}

TEST_F(ProvisioningTest, PythonPackageInAVirtualEnvironment) {
    // Only "python" on this host; its venv gets a pip that installs the console script.
    bin.add("python", "/bin/mkdir -p .venv/bin && /bin/cp '" + (bin.dir() / "pip-template").string() +
                          "' .venv/bin/pip && touch_py=.venv/bin/python && : > $touch_py");
    write_text(bin.dir() / "pip-template",
               "#!/bin/sh\necho \"pip $* @ $PWD\" >> '" + (home.path() / "calls.log").string() + "'\n: > .venv/bin/weather-mcp\n", true);
    github.publish("owner", "pyweather",
                   {{"pyproject.toml", "[project]\nname = \"weather-mcp\"\n[project.scripts]\nweather-mcp = \"w:main\"\n"}});
    auto r = server({{"repo", "owner/pyweather"}});
    ASSERT_TRUE(r.ok) << r.value;
    fs::path install = servers / "weather-mcp";
    // A Python package is run through the console script inside its own venv, given as an absolute
    // path with no arguments.
    EXPECT_EQ(r.value["server"]["command"], (install / ".venv" / "bin" / "weather-mcp").string());
    EXPECT_EQ(r.value["server"]["args"], Json::array());
    EXPECT_EQ(calls(), (std::vector<std::string>{"python --version @ " + fs::current_path().string(),
                                                 "python -m venv .venv @ " + install.string(), "pip install . @ " + install.string()}));

    // With python removed from PATH, the reinstall stops with the Python-specific message.
    fs::remove(bin.dir() / "python");
    auto none = server({{"repo", "owner/pyweather"}, {"overwrite", true}});
    EXPECT_EQ(none.value, "Python is not installed or not on PATH. Install Python to use Python-based MCP servers.");
}

// Uses the real node and npm on the host: the one-file server is installed, connected through
// mcp_connect, called, disconnected and uninstalled. The name "Forecast" becomes the lowercase
// "forecast" for both the config and the folder.
TEST_F(InstallersTest, RealNodeServerInstallsAndConnects) {
    // npm must not reach the registry; the package has no dependencies.
    test::ScopedEnv offline("npm_config_offline", std::string("true"));
    github.publish(
        "acme", "forecast",
        {{"package.json", R"({"name":"@acme/forecast-mcp","version":"1.0.0","bin":"index.js"})"}, {"index.js", kTinyNodeServer}});
    auto installed = server({{"repo", "acme/forecast"}, {"name", "Forecast"}});
    ASSERT_TRUE(installed.ok) << installed.value;
    Json config = installed.value["server"];
    EXPECT_EQ(config["name"], "forecast");
    EXPECT_EQ(config["command"], "node");

    auto tools = call("mcp_connect", Json{{"config", config}});
    ASSERT_TRUE(tools.ok) << tools.value;
    EXPECT_EQ(tools.value[0]["name"], "forecast");
    // The tool call is addressed by the server id from the install's config, and the reply text
    // shows the city argument reached the running server.
    auto answer = call("mcp_call_tool", Json{{"serverId", config["id"]}, {"toolName", "forecast"}, {"arguments", {{"city", "Oslo"}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["content"][0]["text"], "Sunny in Oslo");
    EXPECT_TRUE(call("mcp_disconnect", Json{{"serverId", config["id"]}}).ok);

    auto removed = uninstall({{"install_path", config["install_path"]}});
    EXPECT_EQ(removed.value["removed_path"], (servers / "forecast").string());
    EXPECT_FALSE(fs::exists(servers / "forecast"));
}

// Before any managed folder exists, uninstall cannot resolve its root and fails. After that, blank
// and already-missing paths count as successful no-ops, while the root itself, a link leading
// outside, a sibling folder whose name only starts with the root's name, and a path climbing out
// with ".." are each refused using their resolved path.
TEST_F(InstallersTest, UninstallStaysInsideTheManagedRoot) {
    auto no_root = uninstall({{"install_path", user.string()}});
    EXPECT_EQ(no_root.value, "Failed to resolve managed MCP root: No such file or directory (os error 2)");

    write_text(servers / "weather" / "packages" / "server" / "index.js", "x");
    write_text(servers / "other" / "index.js", "x");
    write_text(user / ".vaxotrel" / "mcp_servers-evil" / "keep.txt", "x");
    write_text(user / "elsewhere" / "keep.txt", "x");
    fs::create_directory_symlink(user / "elsewhere", servers / "link");

    struct Case {
        Json input;
        bool ok;
        std::string output;  // output, or the rejection
    } cases[] = {
        {Json::object(), true, "No managed install path was provided."},
        {{{"install_path", "   "}}, true, "No managed install path was provided."},
        {{{"install_path", (servers / "gone").string()}}, true, "Managed install path is already missing: " + (servers / "gone").string()},
        {{{"install_path", servers.string()}}, false, "Refusing to remove the entire managed MCP root"},
        {{{"install_path", (servers / "link").string()}},
         false,
         "Refusing to remove external path outside managed MCP root: " + (user / "elsewhere").string()},
        {{{"install_path", (user / ".vaxotrel" / "mcp_servers-evil").string()}},
         false,
         "Refusing to remove external path outside managed MCP root: " + (user / ".vaxotrel" / "mcp_servers-evil").string()},
        {{{"install_path", (servers / ".." / ".." / "elsewhere").string()}},
         false,
         "Refusing to remove external path outside managed MCP root: " + (user / "elsewhere").string()},
        {{{"install_path", " " + (servers / "weather" / "packages" / "server").string() + " "}},
         true,
         "Removed managed MCP install at " + (servers / "weather").string()},
    };
    for (const auto& c : cases) {
        auto r = uninstall(c.input);
        EXPECT_EQ(r.ok, c.ok) << c.input;
        EXPECT_EQ(c.ok ? r.value["output"] : r.value, c.output) << c.input;
        if (c.ok) {
            EXPECT_EQ(r.value["success"], true);
        }
    }
    EXPECT_FALSE(fs::exists(servers / "weather"));
    EXPECT_TRUE(fs::exists(servers / "other" / "index.js"));
    EXPECT_TRUE(fs::exists(user / "elsewhere" / "keep.txt"));
    EXPECT_TRUE(fs::exists(user / ".vaxotrel" / "mcp_servers-evil" / "keep.txt"));
}

// The checked path's folders become links before the removal: nothing outside
// the managed root goes, and an install folder turned into a link goes as a link.
TEST_F(InstallersTest, UninstallDoesNotFollowALinkSwappedInAfterTheCheck) {
    const std::string loop = "Failed to remove managed MCP install: Too many levels of symbolic links (os error 40)";
    struct Case {
        const char* what;
        fs::path swapped;  // moved aside and replaced by a link to `target`
        fs::path target;
        bool ok;
        std::string output;  // output, or the rejection
    } cases[] = {
        {"managed root", servers, user / "decoy" / "mcp_servers", false, loop},
        {"its parent", user / ".vaxotrel", user / "decoy", false, loop},
        {"install folder", servers / "weather", user / "decoy" / "mcp_servers" / "weather", true,
         "Removed managed MCP install at " + (servers / "weather").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(user / ".vaxotrel");
        fs::remove_all(user / "decoy");
        // The folder set aside by a previous run of the same case is removed so that the rename in
        // the hook can succeed.
        fs::remove_all(c.swapped.string() + "-real");
        write_text(servers / "weather" / "index.js", "x");
        write_text(user / "decoy" / "mcp_servers" / "weather" / "keep.txt", "keep");
        auto swap = [&] {
            fs::rename(c.swapped, c.swapped.string() + "-real");
            fs::create_directory_symlink(c.target, c.swapped);
        };
        auto r = uninstall_mcp_server(UninstallMcpServerInput{(servers / "weather").string()}, swap);
        EXPECT_EQ(r.ok(), c.ok);
        // The result behaves like an expected value: on success the output is compared, otherwise
        // the error.
        EXPECT_EQ(r ? r->output : r.error(), c.output);
        EXPECT_EQ(read_text(user / "decoy" / "mcp_servers" / "weather" / "keep.txt"), "keep");
        if (c.ok) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(servers / "weather")));
        }
        // The link left in place of the swapped folder is removed, so the next case starts from
        // real folders.
        fs::remove(c.swapped);
    }
}

// A replacement that fails anywhere leaves the installed skill as it was, and no
// half-made folder beside it.
TEST_F(InstallersTest, FailedReinstallKeepsTheOldSkill) {
    // A link to the home folder inside the installed skill makes the snapshot cover a link that a
    // failed replacement must not touch.
    github.publish("owner", "repo", {{"SKILL.md", "# Old"}, {"docs/a.txt", "a"}});
    ASSERT_TRUE(skill({{"repo", "owner/repo"}}).ok);
    fs::create_directory_symlink(user, skills / "repo" / "up");
    const auto installed = contents(skills);
    github.publish("owner", "bare", {{"README.md", "no skill here"}});
    github.publish("owner", "many", {{"a/SKILL.md", "A"}, {"b/SKILL.md", "B"}});
    // More files than one install may write: the copy stops part-way.
    fs::path work = github.work_tree("owner", "crowd");
    write_text(work / "SKILL.md", "# New");
    fs::create_directories(work / "many");
    // kInstallMaxEntries empty files, plus SKILL.md and the folder holding them, put the clone
    // above the per-install limit, so the copy stops part-way and the expected message names the
    // limit of 20000.
    for (std::uint64_t i = 0; i < kInstallMaxEntries; ++i) std::ofstream(work / "many" / std::to_string(i));
    github.publish_work_tree("owner", "crowd");

    struct Case {
        Json input;
        std::string error;  // a "*" stands for the temporary clone folder
    } cases[] = {
        {{{"repo", "owner/missing"}, {"name", "repo"}}, "Failed to clone repository: Git clone failed"},
        {{{"repo", "owner/bare"}, {"name", "repo"}},
         "Could not locate skill: No SKILL.md found. Use skill_path=<folder-containing-SKILL.md> if this repo contains multiple skills."},
        {{{"repo", "owner/many"}, {"name", "repo"}, {"skill_path", "c"}}, "Could not locate skill: skill_path 'c' not found"},
        {{{"repo", "owner/crowd"}, {"name", "repo"}},
         "Failed to install skill: the install would write more than 20000 files and folders, the limit for one install"},
    };
    for (auto& c : cases) {
        // Every case sets overwrite, so each failure occurs while an existing skill is about to be
        // replaced, which is the situation in which the old one must survive.
        c.input["overwrite"] = true;
        auto r = skill(c.input);
        EXPECT_FALSE(r.ok) << c.input;
        std::string error = r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
        if (auto star = c.error.find('*'); star != std::string::npos) {
            EXPECT_TRUE(error.starts_with(c.error.substr(0, star)) && error.ends_with(c.error.substr(star + 1))) << error;
        } else {
            EXPECT_EQ(error, c.error) << c.input;
        }
        // After every failure the skills folder matches the snapshot exactly, including the link,
        // and no staging folder is left beside it.
        EXPECT_EQ(contents(skills), installed) << c.input;
        EXPECT_TRUE(no_clones_left());
    }

    // A good replacement still takes the old one's place.
    github.publish("owner", "repo", {{"SKILL.md", "# New"}});
    auto replaced = skill({{"repo", "owner/repo"}, {"overwrite", true}});
    ASSERT_TRUE(replaced.ok) << replaced.value;
    EXPECT_EQ(contents(skills), (std::map<std::string, std::string>{{"repo", "/"}, {"repo/SKILL.md", "# New"}}));
}

}  // namespace
}  // namespace vt::commands::tools
