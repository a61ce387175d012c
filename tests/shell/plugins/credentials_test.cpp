#include "shell/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/command_registry.h"
#include "shell/plugins/plugins.h"
#include "support/test_env.h"
#include "support/files.h"

namespace vt {
namespace {

using test::read_file;

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override { app.start_runtime(2); }
    test::Answer call(const std::string& name, Json args) { return test::call(app, registry, name, std::move(args)); }

    // Round trip through the page's operations, whichever store serves.
    void round_trip() {
        EXPECT_EQ(call("plugin:credentials|get", {{"key", "provider:abc"}}).value, Json(nullptr));
        ASSERT_TRUE(call("plugin:credentials|set", {{"key", "provider:abc"}, {"value", "sk-secret-1"}}).ok);
        ASSERT_TRUE(call("plugin:credentials|set", {{"key", "channel:xyz"}, {"value", "123:tok"}}).ok);
        EXPECT_EQ(call("plugin:credentials|get", {{"key", "provider:abc"}}).value, Json("sk-secret-1"));
        ASSERT_TRUE(call("plugin:credentials|set", {{"key", "provider:abc"}, {"value", "sk-secret-2"}}).ok);
        EXPECT_EQ(call("plugin:credentials|get", {{"key", "provider:abc"}}).value, Json("sk-secret-2"));
        ASSERT_TRUE(call("plugin:credentials|delete", {{"key", "provider:abc"}}).ok);
        EXPECT_EQ(call("plugin:credentials|get", {{"key", "provider:abc"}}).value, Json(nullptr));
        // An empty value removes the entry; deleting a missing key is no failure.
        ASSERT_TRUE(call("plugin:credentials|set", {{"key", "channel:xyz"}, {"value", ""}}).ok);
        EXPECT_EQ(call("plugin:credentials|get", {{"key", "channel:xyz"}}).value, Json(nullptr));
        EXPECT_TRUE(call("plugin:credentials|delete", {{"key", "channel:missing"}}).ok);

        auto bad = call("plugin:credentials|set", {{"key", "bad key\n"}, {"value", "sk-do-not-show"}});
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.value.get<std::string>().find("sk-do-not-show"), std::string::npos);
    }

    test::TempHome home;
    App app;
    CommandRegistry registry;
};

TEST_F(CredentialsTest, FallsBackToOwnerOnlyFileWithoutSecretService) {
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/vaxotrel-test-bus"));
    test::ScopedEnv display("DISPLAY", std::nullopt);
    shell::register_credentials_plugin(app, registry);
    round_trip();
    ASSERT_TRUE(call("plugin:credentials|set", {{"key", "setting:jina_api_key"}, {"value", "jina-1"}}).ok);

    auto dir = app.app_config_dir().value();
    auto file = dir / "credentials.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Json::parse(read_file(file)), Json::parse(R"({"setting:jina_api_key":"jina-1"})"));

    // A second store over the same folder (the next run) reads what was kept.
    shell::CredentialStore again(dir);
    EXPECT_EQ(again.backend(), shell::CredentialStore::Backend::File);
    EXPECT_EQ(again.get("setting:jina_api_key").value(), std::optional<std::string>("jina-1"));

    // A damaged file is reported, never overwritten.
    std::ofstream(file) << "{not json";
    EXPECT_FALSE(again.set("provider:p", "v"));
    EXPECT_EQ(read_file(file), "{not json");
}

TEST_F(CredentialsTest, RecordsWhereEachKeyWasKeptWithoutItsValue) {
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/vaxotrel-test-bus"));
    test::ScopedEnv display("DISPLAY", std::nullopt);
    shell::register_credentials_plugin(app, registry);
    ASSERT_TRUE(call("plugin:credentials|set", {{"key", "provider:a"}, {"value", "sk-place-secret-a"}}).ok);
    ASSERT_TRUE(call("plugin:credentials|set", {{"key", "provider:b"}, {"value", "sk-place-secret-b"}}).ok);
    ASSERT_TRUE(call("plugin:credentials|delete", {{"key", "provider:b"}}).ok);

    auto dir = app.app_config_dir().value();
    std::string record = read_file(dir / shell::kCredentialPlacesFile);
    EXPECT_EQ(Json::parse(record), Json::parse(R"({"provider:a":"file"})"));
    EXPECT_EQ(record.find("sk-place-secret"), std::string::npos);

    // The next run finds the record; a key stored nowhere has none.
    shell::CredentialStore again(dir);
    EXPECT_EQ(again.kept_in("provider:a"), shell::CredentialStore::Backend::File);
    EXPECT_EQ(again.kept_in("provider:b"), shell::CredentialStore::Backend::Undecided);
    EXPECT_EQ(call("plugin:credentials|kept_in", {{"key", "provider:a"}}).value, Json::parse(R"({"keptIn":"file","serving":"file"})"));
    EXPECT_EQ(call("plugin:credentials|kept_in", {{"key", "provider:b"}}).value, Json::parse(R"({"keptIn":null,"serving":"file"})"));
    EXPECT_FALSE(call("plugin:credentials|kept_in", {{"key", "bad key"}}).ok);

    // A damaged record is started anew: it holds no secret another key could lose.
    std::ofstream(dir / shell::kCredentialPlacesFile) << "{not json";
    ASSERT_TRUE(again.set("provider:c", "sk-place-secret-c"));
    EXPECT_EQ(Json::parse(read_file(dir / shell::kCredentialPlacesFile)), Json::parse(R"({"provider:c":"file"})"));
}

// The record outlives the keyring: secret_service_test.sh stores a key with a
// keyring (below), ends that keyring's bus, and runs this in a second process.
TEST(KeyringGone, AKeyKeptInTheKeyringIsToldApartFromOneNeverStored) {
    const char* kept_dir = std::getenv("VT_TEST_KEYRING_GONE_DIR");
    if (!kept_dir) GTEST_SKIP() << "no folder of a run with a keyring";
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/vaxotrel-test-bus"));
    shell::CredentialStore store(kept_dir);
    EXPECT_EQ(store.backend(), shell::CredentialStore::Backend::File);
    EXPECT_EQ(store.get("provider:kept").value(), std::nullopt);
    EXPECT_EQ(store.kept_in("provider:kept"), shell::CredentialStore::Backend::SecretService);
    EXPECT_EQ(store.kept_in("provider:never"), shell::CredentialStore::Backend::Undecided);
    EXPECT_EQ(read_file(store.places_path()).find("sk-in-keyring"), std::string::npos);
}

// Runs under a private session bus with an unlocked keyring: the ctest
// credentials_secret_service runs this test so (secret_service_test.sh). In the
// plain run of this binary, without that bus, it skips.
TEST_F(CredentialsTest, UsesSecretServiceWhenOneAnswers) {
    if (!std::getenv("VT_TEST_SECRET_SERVICE")) GTEST_SKIP() << "no private Secret Service for this run";
    shell::register_credentials_plugin(app, registry);
    round_trip();
    shell::CredentialStore store(app.app_config_dir().value());
    EXPECT_EQ(store.backend(), shell::CredentialStore::Backend::SecretService);
    ASSERT_TRUE(store.set("provider:kept", "sk-in-keyring"));
    EXPECT_EQ(store.get("provider:kept").value(), std::optional<std::string>("sk-in-keyring"));
    EXPECT_EQ(store.kept_in("provider:kept"), shell::CredentialStore::Backend::SecretService);
    EXPECT_FALSE(std::filesystem::exists(store.file_path()));
    // For the run after this keyring is gone (KeyringGone above).
    if (const char* kept_dir = std::getenv("VT_TEST_KEYRING_GONE_DIR")) {
        shell::CredentialStore kept(kept_dir);
        ASSERT_TRUE(kept.set("provider:kept", "sk-in-keyring"));
    }
}

}  // namespace
}  // namespace vt
