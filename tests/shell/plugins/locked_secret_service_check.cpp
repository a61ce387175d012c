// The credential store against a Secret Service whose "login" keyring is locked
// and whose unlock prompt the user dismisses (see locked_secret_service.cpp,
// started by secret_service_stand_in_test.sh on a private session bus): a key
// kept in the locked keyring is reported as locked, not as missing, and the
// page's read says so in words; keys in an open keyring still read back.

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

TEST(LockedSecretService, ALockedKeyIsToldApartFromAMissingOne) {
    test::TempHome home;
    App app;
    app.start_runtime(2);
    CommandRegistry registry;
    shell::register_credentials_plugin(app, registry);
    EXPECT_EQ(shell::app_credential_store(app)->backend(), shell::CredentialStore::Backend::SecretService);

    struct Case {
        std::string key;
        bool ok;
        Json value;
    };
    const Case cases[] = {
        {"provider:open", true, Json("sk-open")},
        {"provider:missing", true, Json(nullptr)},
        {"provider:locked", false, Json(kLocked)},
        // Asked again, the keyring prompts again and is dismissed again.
        {"provider:locked", false, Json(kLocked)},
    };
    for (const Case& c : cases) {
        auto answer = test::call(app, registry, "plugin:credentials|get", {{"key", c.key}});
        EXPECT_EQ(answer.ok, c.ok) << c.key;
        EXPECT_EQ(answer.value, c.value) << c.key;
    }
    EXPECT_FALSE(std::filesystem::exists(shell::app_credential_store(app)->file_path()));
}

}  // namespace
}  // namespace vt
