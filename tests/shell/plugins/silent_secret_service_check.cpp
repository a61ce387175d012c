// The credential store against a Secret Service that never answers (see
// secret_service_stand_in_test.sh, which starts one on a private session bus):
// each call ends at the store's limit with a sentence that says so, and the
// store neither falls back to its file nor decides on a backend.

#include <gtest/gtest.h>

#include "shell/credential_store.h"
#include "support/test_env.h"

namespace vt {
namespace {

TEST(SilentSecretService, EachCallEndsAtTheLimitWithoutFallingBackToTheFile) {
    test::TempHome home;
    auto dir = home.path() / "config" / "VaxoTrel";
    shell::CredentialStore store(dir, std::chrono::milliseconds(300));
    const std::string late = "the Secret Service did not answer within 300 milliseconds";

    auto stored = store.set("provider:p1", "sk-never-kept");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Failed to write to the credential store: " + late);
    auto read = store.get("provider:p1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Failed to read from the credential store: " + late);
    auto removed = store.remove("provider:p1");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Failed to delete from the credential store: " + late);

    EXPECT_FALSE(std::filesystem::exists(store.file_path()));
    EXPECT_EQ(store.backend(), shell::CredentialStore::Backend::Undecided);
}

}  // namespace
}  // namespace vt
