// The credential store against a real gnome-keyring-daemon (started by
// real_keyring_test.sh on a private session bus, in a temporary home). A key is
// stored while the login keyring is open; the daemon is then started again
// with that keyring locked, as after a new login that did not unlock it, and
// with no display its unlock prompt cannot be shown: the kept key must read as
// locked, never as missing, and a key never stored still reads as missing.

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/command_registry.h"
#include "shell/credential_store.h"
#include "shell/plugins/plugins.h"
#include "support/test_env.h"

namespace vt {
namespace {

const std::string kLocked =
    "Failed to read from the credential store: the system keyring is locked (its unlock prompt was cancelled or could not be shown)";

struct Case {
    std::string key;
    bool ok;
    Json value;
};

void expect_reads(App& app, CommandRegistry& registry, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto answer = test::call(app, registry, "plugin:credentials|get", {{"key", c.key}});
        EXPECT_EQ(answer.ok, c.ok) << c.key;
        EXPECT_EQ(answer.value, c.value) << c.key;
    }
}

// The home is the script's, kept between the two steps, so no TempHome here.
TEST(RealKeyring, AKeyStoredInTheOpenKeyringReadsBack) {
    App app;
    app.start_runtime(2);
    CommandRegistry registry;
    shell::register_credentials_plugin(app, registry);
    ASSERT_EQ(shell::app_credential_store(app)->backend(), shell::CredentialStore::Backend::SecretService);
    auto stored = test::call(app, registry, "plugin:credentials|set", {{"key", "provider:kept"}, {"value", "sk-real"}});
    ASSERT_TRUE(stored.ok) << stored.value;
    expect_reads(app, registry, {{"provider:kept", true, Json("sk-real")}, {"provider:absent", true, Json(nullptr)}});
}

TEST(RealKeyring, AKeyInTheLockedKeyringReadsAsLockedNotMissing) {
    App app;
    app.start_runtime(2);
    CommandRegistry registry;
    shell::register_credentials_plugin(app, registry);
    ASSERT_EQ(shell::app_credential_store(app)->backend(), shell::CredentialStore::Backend::SecretService);
    expect_reads(
        app, registry,
        {{"provider:kept", false, Json(kLocked)}, {"provider:absent", true, Json(nullptr)}, {"provider:kept", false, Json(kLocked)}});
    EXPECT_FALSE(std::filesystem::exists(shell::app_credential_store(app)->file_path()));
}

}  // namespace
}  // namespace vt
