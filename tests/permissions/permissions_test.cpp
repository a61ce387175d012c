#include "permissions/permissions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"

namespace vt::permissions {
namespace {

TEST(IsPathBlocked, BuiltInPatterns) {
    struct Case {
        const char* path;
        bool blocked;
    };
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
    for (const auto& c : cases) EXPECT_EQ(is_path_blocked(c.path), c.blocked) << c.path;
}

TEST(IsPlaceBlocked, TheWrittenPathOrThePlaceItNames) {
    struct Case {
        const char* path;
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
    test::ScopedEnv env("XDG_CONFIG_HOME", (home.path() / "linked").string());
    const std::string config = (home.path() / "linked" / "VaxoTrel").string();
    const std::string landed = fs::canonical(real).string();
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
