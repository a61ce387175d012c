/*
 * Checks the two path tests of vt::permissions against tables of paths. is_path_blocked judges
 * only the text: it lowers the whole path with full Unicode case rules and looks for any pattern
 * of kBlockedPatterns inside it, so a pattern with a slash matches across separators only as
 * written. is_place_blocked also judges the form that lexical_form gives, with "//", "./" and
 * "name/.." folded away. It also blocks any process's /proc environ file and the app's own secret
 * files in the configuration folder named by XDG_CONFIG_HOME, whether reached through its link or
 * where the link lands. Each check streams the path it failed on.
 */
#include "permissions/permissions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"

namespace vt::permissions {
namespace {

// Matching is on plain substrings of the lowered text. "/.awsome" holds ".aws" and
// "notes.keyboard.txt" holds ".key", while "monkey.txt" has "key" without the dot and "ssh/config"
// lacks the dot before "ssh". An empty path holds no pattern and is not blocked.
TEST(IsPathBlocked, BuiltInPatterns) {
    struct Case {
        const char* path;
        bool blocked;
    };
    // Mixed-case rows such as "cert.PEM" and "Credentials.txt" show the case folding. The last row
    // is blocked by ".pem" alone, since the row before it shows that "İD_RSA" does not spell
    // "id_rsa".
    const Case cases[] = {
        {"/Users/a/.ssh/config", true},
        {"/Users/a/.gnupg", true},
        {"/Users/a/.aws/credentials", true},
        {"/Users/a/.azure/token", true},
        {"/Users/a/.kube/config", true},
        {"/Users/a/.docker/config.json", true},
        {"/Users/a/.netrc", true},
        {"/Users/a/.npmrc", true},
        {"/Users/a/id_rsa.pub", true},
        {"/Users/a/id_ed25519", true},
        {"/etc/ssl/private_key.txt", true},
        {"/Users/a/cert.PEM", true},
        {"/Users/a/Credentials.txt", true},
        {"/Users/a/.env.local", true},
        {"/Users/a/prod.env", true},
        {"/Users/a/server.key", true},
        {"/Users/a/.keystore", true},
        {"/Users/a/.awsome", true},
        {"/Users/a/api.keys", true},
        {"notes.keyboard.txt", true},
        {".ssh", true},
        // Components vs text: the pattern spans a separator only as plain text.
        {"/Users/a/.docker/daemon.json", false},
        {"/Users/a/.docker//config.json", false},
        {"/Users/a/project/environment.ts", false},
        {"/Users/a/monkey.txt", false},
        {"/Users/a/ssh/config", false},
        {"", false},
        {"relative/notes.txt", false},
        // Full Unicode lower case: U+212A KELVIN SIGN lowers to "k".
        {"/home/a/.\u212Aube/config", true},
        {"/home/a/server.\u212AEY", true},
        {"/home/Jos\u00E9/.SSH/config", true},
        {"/home/\u00C5sa/\u00C9T\u00C9.txt", false},
        // U+0130 lowers to "i" with a combining dot, which does not spell "id_rsa".
        {"/home/a/\u0130D_RSA", false},
        {"/home/a/\u0130D_RSA.pem", true},
    };
    // Each row is checked with EXPECT_EQ, so one wrong row does not hide the rest, and the
    // streamed path names the row that failed.
    for (const auto& c : cases) EXPECT_EQ(is_path_blocked(c.path), c.blocked) << c.path;
}

// One row per built-in pattern, in the table's order: a file of the user's tools
// it keeps the agent from, and a neighbour it leaves alone.
TEST(IsPathBlocked, EveryPatternBlocksItsToolsFiles) {
    // A pattern, one file of the tool it names that must be blocked, and a nearby path that must
    // stay allowed, often the same name without the leading dot.
    struct Row {
        std::string_view pattern;
        const char* blocked;
        const char* allowed;
    };
    // Several allowed paths share text with their pattern and still miss it. "monkey4.txt" holds
    // "key4" but not "key4.db", "login-data.ts" has a hyphen where "login data" has a space, and
    // ".config/glab/readme" stops short of "glab-cli". Blocked paths such as "Login Data",
    // "TelegramDesktop" and "NuGet/NuGet.Config" show that the lowered path is matched against
    // lower-case patterns.
    const Row rows[] = {
        {".ssh", "/home/a/.ssh/id_ecdsa", "/home/a/ssh/notes"},
        {".gnupg", "/home/a/.gnupg/private-keys-v1.d/x", "/home/a/gnupg.txt"},
        {".aws", "/home/a/.aws/config", "/home/a/aws/readme"},
        {".azure", "/home/a/.azure/msal_token_cache.json", "/home/a/azure.md"},
        {".kube", "/home/a/.kube/config", "/home/a/kube/config"},
        {".docker/config.json", "/home/a/.docker/config.json", "/home/a/.docker/daemon.json"},
        {"credentials", "/home/a/.git-credentials", "/home/a/creds.txt"},
        {".env", "/home/a/app/.env", "/home/a/app/environment.ts"},
        {".netrc", "/home/a/.netrc", "/home/a/netrc.md"},
        {".npmrc", "/home/a/.npmrc", "/home/a/npmrc.md"},
        {"id_rsa", "/home/a/backup/id_rsa", "/home/a/id-rsa.md"},
        {"id_ed25519", "/home/a/id_ed25519", "/home/a/ed25519.md"},
        {"private_key", "/etc/ssl/private_key.txt", "/etc/ssl/private.txt"},
        {".pem", "/home/a/cert.pem", "/home/a/poem.txt"},
        {".key", "/home/a/server.key", "/home/a/monkey.txt"},
        {".config/gh/hosts.yml", "/home/a/.config/gh/hosts.yml", "/home/a/.config/gh/config.yml"},
        {".config/hub", "/home/a/.config/hub", "/home/a/hub/config"},
        {".config/glab-cli", "/home/a/.config/glab-cli/config.yml", "/home/a/.config/glab/readme"},
        {".pypirc", "/home/a/.pypirc", "/home/a/pypirc.example.md"},
        {".pgpass", "/home/a/.pgpass", "/home/a/pgpass.md"},
        {".my.cnf", "/home/a/.my.cnf", "/etc/mysql/my.cnf"},
        {".vault-token", "/home/a/.vault-token", "/home/a/vault/token.md"},
        {".terraformrc", "/home/a/.terraformrc", "/home/a/main.tf"},
        {".m2/settings.xml", "/home/a/.m2/settings.xml", "/home/a/.m2/repository/x.pom"},
        {".gradle/gradle.properties", "/home/a/.gradle/gradle.properties", "/home/a/app/gradle.properties"},
        {"composer/auth.json", "/home/a/.config/composer/auth.json", "/home/a/app/composer.json"},
        {"containers/auth.json", "/run/user/1000/containers/auth.json", "/home/a/.config/containers/registries.conf"},
        {".dockercfg", "/home/a/.dockercfg", "/home/a/dockercfg.md"},
        {".password-store", "/home/a/.password-store/mail.gpg", "/home/a/password-store.md"},
        {".local/share/keyrings", "/home/a/.local/share/keyrings/login.keyring", "/home/a/.local/share/fonts/a.ttf"},
        {".config/gcloud", "/home/a/.config/gcloud/access_tokens.db", "/home/a/gcloud/readme"},
        {".config/doctl", "/home/a/.config/doctl/config.yaml", "/home/a/doctl.md"},
        {".config/hcloud", "/home/a/.config/hcloud/cli.toml", "/home/a/hcloud.md"},
        {".oci/config", "/home/a/.oci/config", "/home/a/oci/config"},
        {".s3cfg", "/home/a/.s3cfg", "/home/a/s3cfg.md"},
        {".databrickscfg", "/home/a/.databrickscfg", "/home/a/databricks.md"},
        {".config/rclone/rclone.conf", "/home/a/.config/rclone/rclone.conf", "/home/a/rclone.conf.md"},
        {"logins.json", "/home/a/.thunderbird/x.default/logins.json", "/home/a/app/login.json"},
        {"key3.db", "/home/a/.mozilla/firefox/x.default/key3.db", "/home/a/app/keys.db"},
        {"key4.db", "/home/a/.mozilla/firefox/x.default/key4.db", "/home/a/app/monkey4.txt"},
        {"cookies.sqlite", "/home/a/.mozilla/firefox/x.default/cookies.sqlite", "/home/a/app/cookies.ts"},
        {"login data", "/home/a/snap/chromium/common/chromium/Default/Login Data", "/home/a/app/login-data.ts"},
        {".config/google-chrome", "/home/a/.config/google-chrome/Default/Cookies", "/home/a/src/google-chrome-theme/a.css"},
        {".config/chromium", "/home/a/.config/chromium/Default/Cookies", "/home/a/src/chromium/cookies.cc"},
        {".local/share/kwalletd", "/home/a/.local/share/kwalletd/kdewallet.kwl", "/home/a/.local/share/kwrited/x"},
        {"telegramdesktop", "/home/a/.local/share/TelegramDesktop/tdata/key_datas", "/home/a/src/metadata/tdata.txt"},
        {".authinfo", "/home/a/.authinfo.gpg", "/home/a/authinfo.md"},
        {".boto", "/home/a/.boto", "/home/a/venv/lib/botocore/client.py"},
        {".cache/huggingface/token", "/home/a/.cache/huggingface/token", "/home/a/.cache/huggingface/hub/x.json"},
        {"huggingface/stored_tokens", "/home/a/.cache/huggingface/stored_tokens", "/home/a/src/huggingface/readme.md"},
        {".xauthority", "/home/a/.Xauthority", "/home/a/.xinitrc"},
        {".config/github-copilot", "/home/a/.config/github-copilot/apps.json", "/home/a/github-copilot.md"},
        {".yarnrc.yml", "/home/a/.yarnrc.yml", "/home/a/app/.yarn/releases/yarn.cjs"},
        {".config/pip/pip.conf", "/home/a/.config/pip/pip.conf", "/home/a/app/requirements.txt"},
        {".pip/pip.conf", "/home/a/.pip/pip.conf", "/home/a/pip.conf.md"},
        {"sops/age/keys.txt", "/home/a/.config/sops/age/keys.txt", "/home/a/app/.sops.yaml"},
        {".fly/", "/home/a/.fly/config.yml", "/home/a/app/fly.toml"},
        {".wrangler/config", "/home/a/.wrangler/config/default.toml", "/home/a/app/.wrangler/state/v3/d1.sqlite"},
        {"configstore/firebase-tools.json", "/home/a/.config/configstore/firebase-tools.json", "/home/a/app/firebase.json"},
        {".mc/config.json", "/home/a/.mc/config.json", "/home/a/.mc/share/x"},
        {".config/ngrok", "/home/a/.config/ngrok/ngrok.yml", "/home/a/ngrok.md"},
        {".ngrok2", "/home/a/.ngrok2/ngrok.yml", "/home/a/ngrok2.md"},
        {".bundle/config", "/home/a/.bundle/config", "/home/a/app/Gemfile"},
        {".nuget/nuget/nuget.config", "/home/a/.nuget/NuGet/NuGet.Config", "/home/a/app/nuget.config"},
        {".config/stripe", "/home/a/.config/stripe/config.toml", "/home/a/app/stripe.ts"},
        {".bash_history", "/home/a/.bash_history", "/home/a/.bashrc"},
        {".zsh_history", "/home/a/.zsh_history", "/home/a/.zshrc"},
        {".sh_history", "/home/a/.sh_history", "/home/a/.profile"},
        {".histfile", "/home/a/.histfile", "/home/a/histfile.md"},
        {"fish_history", "/home/a/.local/share/fish/fish_history", "/home/a/.config/fish/config.fish"},
        {".python_history", "/home/a/.python_history", "/home/a/python.md"},
        {".node_repl_history", "/home/a/.node_repl_history", "/home/a/node_repl.md"},
        {".psql_history", "/home/a/.psql_history", "/home/a/.psqlrc"},
        {".mysql_history", "/home/a/.mysql_history", "/home/a/mysql.md"},
        {".sqlite_history", "/home/a/.sqlite_history", "/home/a/.sqliterc"},
        {".rediscli_history", "/home/a/.rediscli_history", "/home/a/redis.conf"},
    };
    // The count is asserted first. A pattern added to kBlockedPatterns without a row here then
    // fails the test, and the loop below never indexes past the end of either list.
    ASSERT_EQ(std::size(rows), kBlockedPatterns.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        // Rows follow the table's order, so row i must name kBlockedPatterns[i]; the streamed
        // index points at a mismatch.
        EXPECT_EQ(row.pattern, kBlockedPatterns[i]) << i;
        EXPECT_TRUE(is_path_blocked(row.blocked)) << row.pattern << ": " << row.blocked;
        EXPECT_FALSE(is_path_blocked(row.allowed)) << row.pattern << ": " << row.allowed;
    }
}

// is_place_blocked blocks a path when either its written text or its lexical form is blocked.
// "/Users/a/.docker//config.json" misses ".docker/config.json" as written, but its lexical form
// spells it. "/Users/a/.ssh/../notes" names /Users/a/notes yet is blocked by ".ssh" in its text.
// "/Users/a/.docker/../config.json" fails both ways.
TEST(IsPlaceBlocked, TheWrittenPathOrThePlaceItNames) {
    struct Case {
        const char* path;
        // What lexical_form must return: doubled separators and "." parts removed, "name/.." pairs
        // cancelled, a leading "./" dropped and a relative path kept relative.
        const char* lexical;
        bool blocked;
    };
    const Case cases[] = {
        {"/Users/a/.docker//config.json", "/Users/a/.docker/config.json", true},
        {"/Users/a/.docker/./config.json", "/Users/a/.docker/config.json", true},
        {"/Users/a/.docker/new/../config.json", "/Users/a/.docker/config.json", true},
        {"./.docker/config.json", ".docker/config.json", true},
        {"/Users/a/.docker/../config.json", "/Users/a/config.json", false},
        {"/Users/a/.ssh/../notes", "/Users/a/notes", true},  // as written
        {"relative/notes.txt", "relative/notes.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lexical_form(c.path), c.lexical) << c.path;
        EXPECT_EQ(is_place_blocked(c.path), c.blocked) << c.path;
    }
}

// Secrets no pattern names: any process's environment and the application's
// own secret files, judged by the place a path names.
TEST(IsPlaceBlocked, ProcessEnvironmentsAndTheAppsSecretFiles) {
    test::TempHome home;
    namespace fs = std::filesystem;
    // The configuration folder as the environment gives it runs through a link;
    // the files are named through it or through where it lands.
    const std::string real = (home.path() / "config" / "VaxoTrel").string();
    fs::create_directories(real);
    fs::create_directory_symlink(home.path() / "config", home.path() / "linked");
    // The app's configuration folder comes from XDG_CONFIG_HOME, which here names the link, so
    // config spells the secret files through it.
    test::ScopedEnv env("XDG_CONFIG_HOME", (home.path() / "linked").string());
    const std::string config = (home.path() / "linked" / "VaxoTrel").string();
    // canonical resolves the link, and any link inside home.path() itself, giving the landed form,
    // which must be blocked as well.
    const std::string landed = fs::canonical(real).string();
    // A /proc row counts when its process part is self, thread-self or a number, optionally
    // followed by task and a thread, and environ is the last part after lexical folding. So a
    // trailing slash or "self/../1" still counts, while "/proc/environ", "task/environ" with no
    // thread, environ followed by more parts, and "/procs" do not. In the configuration folder
    // only dev-bridge.json and credentials.json are secret, each also with ".tmp" added;
    // "dev-bridge.jsonx", other files there, and dev-bridge.json elsewhere stay allowed.
    const std::pair<std::string, bool> cases[] = {
        {"/proc/self/environ", true},
        {"/proc/thread-self/environ", true},
        {"/proc/1/environ", true},
        {"/proc/1/task/1/environ", true},
        {"/proc/self/task/77/environ", true},
        {"/proc//self/./environ", true},
        {"/proc/self/../1/environ", true},
        {"/proc/self/environ/", true},
        {"/proc/self/status", false},
        {"/proc/environ", false},
        {"/proc/1/task/environ", false},
        {"/proc/1/fd/environ/x", false},
        {"/procs/1/environ", false},
        {"self/environ", false},  // relative: judged where it lands, by the caller
        {config + "/dev-bridge.json", true},
        {config + "/dev-bridge.json.tmp", true},
        {config + "/./dev-bridge.json", true},
        {config + "/sub/../dev-bridge.json", true},
        {config + "/credentials.json", true},
        {landed + "/dev-bridge.json", true},
        {landed + "/credentials.json.tmp", true},
        {config + "/dev-bridge.jsonx", false},
        {config + "/vaxo-trel.db", false},
        {(home.path() / "home" / "dev-bridge.json").string(), false},
    };
    for (const auto& [path, secret] : cases) EXPECT_EQ(is_place_blocked(path), secret) << path;
}

}  // namespace
}  // namespace vt::permissions
