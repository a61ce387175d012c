// The common credential stores, in a home of the test's own: the file tools,
// glob and grep keep away from every one of them, by name, by a search for
// their name and through a hard link.

#include <unistd.h>

#include "host_tools_fixture.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;

class CredentialStoresTest : public HostToolsTest {
protected:
    void SetUp() override {
        HostToolsTest::SetUp();
        fs::create_directories(runtime);
    }

    // Writes `bytes` at `file` (an absolute path), its folders made on the way.
    static void put(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }

    std::string denied(const fs::path& file) const { return "Access denied: path '" + file.string() + "' is blocked for security reasons"; }

    const fs::path user_home = home.path() / "home";
    const fs::path runtime = home.path() / "run";
    test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.string()};
};

TEST_F(CredentialStoresTest, EveryStoreIsKeptFromReadGlobAndGrep) {
    // Where each store keeps its secret, below the home or the runtime folder.
    struct Store {
        const char* where;
        bool in_runtime = false;
    };
    const Store stores[] = {
        {".mozilla/firefox/ab12.default-release/logins.json"},
        {".mozilla/firefox/ab12.default-release/key4.db"},
        {".mozilla/firefox/ab12.default-release/cookies.sqlite"},
        {".thunderbird/cd34.default/logins.json"},
        {".thunderbird/cd34.default/key4.db"},
        {".config/google-chrome/Default/Login Data"},
        {".config/google-chrome/Default/Cookies"},
        {".config/chromium/Profile 1/Login Data"},
        {".config/chromium/Profile 1/Network/Cookies"},
        {".local/share/kwalletd/kdewallet.kwl"},
        {".local/share/keyrings/login.keyring"},
        {".local/share/TelegramDesktop/tdata/key_datas"},
        {".authinfo"},
        {".boto"},
        {".cache/huggingface/token"},
        {".Xauthority"},
        {".config/github-copilot/apps.json"},
        {".yarnrc.yml"},
        {".config/pip/pip.conf"},
        {".config/sops/age/keys.txt"},
        {".fly/config.yml"},
        {".wrangler/config/default.toml"},
        {".config/configstore/firebase-tools.json"},
        {".mc/config.json"},
        {".config/ngrok/ngrok.yml"},
        {".bundle/config"},
        {".nuget/NuGet/NuGet.Config"},
        {".config/stripe/config.toml"},
        {"containers/auth.json", true},
    };
    for (const auto& store : stores)
        put((store.in_runtime ? runtime : user_home) / store.where, std::string("SECRET ") + store.where + "\n");
    put(user_home / "notes" / "plain.txt", "SECRET-free notes\n");

    for (const auto& store : stores) {
        const fs::path top = store.in_runtime ? runtime : user_home;
        const fs::path file = top / store.where;
        const std::string name = file.filename().string();
        // Even with the yes that opens the home's hidden places to the reading tools.
        expect_result(tool("tool_read_file", {{"path", file.string()}, {"hiddenAllowed", true}}), false, denied(file), store.where);
        // Looked for by its name from the folder above the store, and by its text in itself and in its folder.
        expect_result(tool("tool_glob", {{"pattern", "**/" + name}, {"cwd", top.string()}, {"hiddenAllowed", true}}), true,
                      "No files matched the pattern", store.where);
        for (const fs::path& searched : {file, file.parent_path()}) {
            expect_result(tool("tool_grep", {{"pattern", "SECRET "}, {"path", searched.string()}, {"hiddenAllowed", true}}), true,
                          "No matches found", searched.string());
        }
    }
    // What is no store is found and read as before.
    expect_result(tool("tool_glob", {{"pattern", "**/plain.txt"}, {"cwd", user_home.string()}, {"hiddenAllowed", true}}), true,
                  "notes/plain.txt");
    expect_result(tool("tool_read_file", {{"path", (user_home / "notes" / "plain.txt").string()}}), true, "1\tSECRET-free notes");
}

TEST_F(CredentialStoresTest, AHardLinkToABlockedFileIsRefused) {
    const fs::path key = user_home / ".ssh" / "id_ed25519";
    const fs::path logins = user_home / ".mozilla" / "firefox" / "x.default" / "logins.json";
    const fs::path token = runtime / "containers" / "auth.json";
    put(key, "PRIVATE KEY\n");
    put(logins, "PRIVATE LOGINS\n");
    put(token, "PRIVATE TOKEN\n");
    put(user_home / "shared.txt", "shared text\n");
    fs::create_hard_link(key, root / "notes.txt");
    fs::create_hard_link(logins, root / "list.json");
    fs::create_hard_link(token, root / "auth.txt");
    // A file with two names that is no secret reads as ever.
    fs::create_hard_link(user_home / "shared.txt", root / "shared.txt");

    for (const char* name : {"notes.txt", "list.json", "auth.txt"}) {
        expect_result(tool("tool_read_file", {{"path", path(name)}}), false, denied(root / name), name);
        expect_result(tool("tool_edit_file", {{"path", path(name)}, {"oldText", "PRIVATE"}, {"newText", "x"}}), false, denied(root / name),
                      name);
        expect_result(tool("tool_write_file", {{"path", path(name)}, {"content", "overwritten"}}), false, denied(root / name), name);
    }
    const ToolResult grep = tool("tool_grep", {{"pattern", "PRIVATE|shared"}, {"path", root.string()}});
    expect_result(grep, true, "shared.txt:1:shared text");
    expect_result(tool("tool_read_file", {{"path", path("shared.txt")}}), true, "1\tshared text");

    // Neither the refused write nor the refused edit touched the secrets.
    EXPECT_EQ(read("notes.txt"), "PRIVATE KEY\n");
    EXPECT_EQ(read("list.json"), "PRIVATE LOGINS\n");
    EXPECT_EQ(read("auth.txt"), "PRIVATE TOKEN\n");
}

// No list of stores is ever whole: in a chat with no folder, the home's hidden
// files and folders are read and searched only after the user's yes.
TEST_F(CredentialStoresTest, HiddenPlacesOfTheHomeWaitForAYes) {
    put(user_home / ".config" / "app" / "settings.toml", "token = 1\n");
    put(user_home / ".bashrc", "export TOKEN=1\n");
    put(user_home / "notes" / "plan.txt", "token plan\n");
    put(user_home / ".vaxotrel" / "skills" / "s" / "SKILL.md", "token skill\n");
    fs::create_directory_symlink(user_home / ".config", user_home / "notes" / "cfg");
    const std::string h = user_home.string();
    const Json asks = {{"success", false}, {"output", std::string(kHiddenHomeText)}, {"needs_yes", true}};
    auto ran = [](const std::string& output) { return Json{{"success", true}, {"output", output}}; };

    struct Case {
        const char* command;
        Json args;
        Json hidden;  // the answer without a yes; with one, or with the home as the workspace, it runs
        Json allowed;
    };
    const Case cases[] = {
        {"tool_read_file", {{"path", h + "/.config/app/settings.toml"}}, asks, ran("1\ttoken = 1")},
        {"tool_read_file", {{"path", h + "/.bashrc"}}, asks, ran("1\texport TOKEN=1")},
        {"tool_read_file", {{"path", h + "/notes/cfg/app/settings.toml"}}, asks, ran("1\ttoken = 1")},
        {"tool_read_file", {{"path", h + "/notes/plan.txt"}}, ran("1\ttoken plan"), ran("1\ttoken plan")},
        {"tool_read_file", {{"path", h + "/.vaxotrel/skills/s/SKILL.md"}}, ran("1\ttoken skill"), ran("1\ttoken skill")},
        {"tool_grep", {{"pattern", "token ="}, {"path", h + "/.config"}}, asks, ran("app/settings.toml:1:token = 1")},
        {"tool_grep", {{"pattern", "token ="}, {"path", h + "/notes/cfg/"}}, asks, ran("app/settings.toml:1:token = 1")},
        {"tool_glob", {{"pattern", "**/*.toml"}, {"cwd", h + "/.config"}}, asks, ran("app/settings.toml")},
        {"tool_glob", {{"pattern", ".config/app/*"}, {"cwd", h}}, asks, ran(".config/app/settings.toml")},
        // A wildcard passes the hidden entries by; a search outside the home is not held.
        {"tool_glob", {{"pattern", "**/*.t*"}, {"cwd", h}}, ran("notes/plan.txt"), ran(".config/app/settings.toml\nnotes/plan.txt")},
        {"tool_glob", {{"pattern", "home/*/*.txt"}, {"cwd", home.path().string()}}, ran("home/notes/plan.txt"), ran("home/notes/plan.txt")},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.command) + " " + c.args.dump();
        EXPECT_EQ(test::call(app, registry, c.command, c.args).value, c.hidden) << what;
        Json yes = c.args;
        yes["hiddenAllowed"] = true;
        EXPECT_EQ(test::call(app, registry, c.command, yes).value, c.allowed) << what;
        Json in_home = c.args;
        in_home["workspace"] = home.path().string();
        EXPECT_EQ(test::call(app, registry, c.command, in_home).value, c.allowed) << what;
    }
}

}  // namespace
}  // namespace vt::commands::tools
