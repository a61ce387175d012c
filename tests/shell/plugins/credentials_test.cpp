#include "shell/credential_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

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

// For its scope, files refuse this thread by their mode alone, root too: root's
// capabilities that pass over modes leave the thread's effective set (a thread's
// own; the permitted set keeps them, so they come back after).
class ModesBindThisThread {
public:
    ModesBindThisThread() {
        if (::geteuid() != 0) return;
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) ADD_FAILURE() << "capget failed";
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
        EXPECT_TRUE(dropped_) << "capset failed";
    }
    ~ModesBindThisThread() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    ModesBindThisThread(const ModesBindThisThread&) = delete;
    ModesBindThisThread& operator=(const ModesBindThisThread&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// For its scope, the process has no descriptor left to open a file with.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) taken_.push_back(null);
        for (int fd; null >= 0 && (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
        EXPECT_EQ(errno, EMFILE);
    }
    ~DescriptorsUsedUp() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// A fallback file that is there but cannot be read fails the read, the save and
// the removal, and is left as it was: a save never rewrites it from less than it holds.
TEST(CredentialFile, OneThatCannotBeReadFailsEveryCallAndIsLeftAsItWas) {
    test::TempHome home;
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/vaxotrel-test-bus"));
    test::ScopedEnv display("DISPLAY", std::nullopt);
    const std::string kept = R"({"provider:p":"sk-p","setting:jina_api_key":"jina-0"})";
    enum class Cause { TooManyDescriptors, NoAccess, FolderInItsPlace };
    for (Cause cause : {Cause::TooManyDescriptors, Cause::NoAccess, Cause::FolderInItsPlace}) {
        SCOPED_TRACE(static_cast<int>(cause));
        auto dir = home.path() / ("profile-" + std::to_string(static_cast<int>(cause)));
        std::filesystem::create_directories(dir);
        shell::CredentialStore store(dir);
        ASSERT_EQ(store.backend(), shell::CredentialStore::Backend::File);
        auto file = store.file_path();
        if (cause == Cause::FolderInItsPlace) {
            std::filesystem::create_directory(file);
            std::ofstream(file / "inside") << kept;
        } else {
            std::ofstream(file) << kept;
            ::chmod(file.c_str(), cause == Cause::NoAccess ? 0 : 0600);
        }

        std::vector<bool> failed;
        {
            std::optional<DescriptorsUsedUp> no_descriptors;
            std::optional<ModesBindThisThread> modes_bind;
            if (cause == Cause::TooManyDescriptors) no_descriptors.emplace();
            if (cause == Cause::NoAccess) modes_bind.emplace();
            failed.push_back(!store.get("provider:p"));
            failed.push_back(!store.get("provider:never-stored"));
            failed.push_back(!store.set("setting:jina_api_key", "jina-21"));
            failed.push_back(!store.remove("provider:p"));
        }
        EXPECT_EQ(failed, std::vector<bool>(4, true)) << "get, get of a missing key, set, remove";

        if (cause == Cause::FolderInItsPlace) {
            EXPECT_TRUE(std::filesystem::is_directory(file));
            EXPECT_EQ(read_file(file / "inside"), kept);
        } else {
            ::chmod(file.c_str(), 0600);
            EXPECT_EQ(read_file(file), kept);
            // Readable again, every key is there.
            EXPECT_EQ(store.get("provider:p").value(), std::optional<std::string>("sk-p"));
        }
    }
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
