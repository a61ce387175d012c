/*
 * Tests the updater plugin end to end. A fixture builds a fake installed executable in a temporary
 * home, a scripted HTTP server that serves a JSON update manifest and one package body, and a
 * fresh Ed25519 key whose public file reaches the plugin through its settings callback. Each test
 * publishes a manifest with a signature, drives the plugin's check, download and install commands
 * through the command registry, and then inspects the executable's bytes, mode and directory to
 * see whether it was replaced. The last two suites call the free functions for version precedence
 * and version grammar directly.
 */
#include "shell/plugins/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fakes/scripted_http_server.h"
#include "shell/app_config.h"
#include "support/test_env.h"
#include "util/base64.h"
#include "support/files.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::ScriptedHttpServer;

using test::read_file;

// A signing key made for the test, writing minisign's file formats.
struct SigningKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Eight random bytes written before the public key and before every signature, so key and
    // signatures carry the same id.
    std::string id;

    // Each instance generates its own keypair and id, so a second instance such as the stranger
    // key signs with a different key.
    SigningKey() {
        crypto_sign_keypair(pk, sk);
        id.resize(8);
        randombytes_buf(id.data(), id.size());
    }
    // The raw key is the two-byte tag "Ed", the id and the 32 public key bytes, base64-encoded
    // under an untrusted comment line.
    std::string public_file() const {
        std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        return "untrusted comment: minisign public key\n" + util::base64_encode(raw) + "\n";
    }
    // Produces two signatures. The first covers the data, or its 64-byte BLAKE2b digest when
    // prehashed, and is tagged "ED" or "Ed" to say which. The second covers the first signature's
    // bytes followed by the trusted comment. The default comment names vaxo-trel_0.2.0_amd64, the
    // last segment of the default package address in publish.
    std::string sign(std::string_view data, bool prehashed, const std::string& trusted = "timestamp:1\tfile:vaxo-trel_0.2.0_amd64") const {
        std::string message(data);
        if (prehashed) {
            unsigned char digest[64];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
            message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
        }
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
        std::string sig_bytes(reinterpret_cast<const char*>(sig), sizeof sig);
        // Binding the trusted comment to the first signature means editing the comment breaks only
        // this second signature while the first still verifies.
        std::string global_input = sig_bytes + trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(), sk);
        return "untrusted comment: signature from minisign secret key\n" + util::base64_encode((prehashed ? "ED" : "Ed") + id + sig_bytes) +
               "\ntrusted comment: " + trusted + "\n" +
               util::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
    }
};

class UpdaterTest : public ::testing::Test {
protected:
    // The executable starts as "old program" with owner-only permissions (0700), so the 0755 mode
    // expected after install shows the plugin sets the mode rather than keeping it.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        app.start_runtime(2);
        exe = home.path() / "app" / "vaxo-trel";
        fs::create_directories(exe.parent_path());
        std::ofstream(exe) << "old program";
        fs::permissions(exe, fs::perms::owner_all);
        // The callback captures this and reads endpoint and key each time it runs; "linux-test"
        // must match the platform key publish writes into the manifest.
        shell::register_updater_plugin(registry, [this] {
            return shell::UpdaterSettings{endpoint, util::base64_encode(key.public_file()), "0.1.8", exe, "linux-test"};
        });
    }
    // Replaces the manifest under the same mutex the server handler takes while answering. With no
    // url the package address is the /releases/ path the server answers with the package.
    void publish(const std::string& version, const std::string& signature, const std::string& url = "") {
        std::lock_guard lock(mutex);
        manifest = Json{
            {"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-test", {{"url", url.empty() ? server.base() + "/releases/vaxo-trel_0.2.0_amd64" : url}, {"signature", signature}}}}}};
    }
    test::Answer call(const std::string& name, Json args = Json::object()) { return test::call(app, registry, name, std::move(args)); }
    // Returns the check's answer when it failed or offered nothing (null value); otherwise passes
    // the returned rid to download_and_install, so a failure from either step comes back as one
    // answer.
    test::Answer check_and_install() {
        auto offered = call("plugin:updater|check");
        if (!offered.ok || offered.value.is_null()) return offered;
        return call("plugin:updater|download_and_install", {{"rid", offered.value["rid"]}});
    }
    // The executable must keep its old bytes and be the only entry in its directory, so no
    // temporary or backup file is left behind.
    void expect_untouched() {
        EXPECT_EQ(read_file(exe), "old program");
        EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1);
    }

    test::TempHome home;
    SigningKey key;
    std::mutex mutex;
    Json manifest;
    // The explicit length of 24 keeps the embedded NUL and the bytes after it, which the literal
    // alone would cut off at the NUL.
    const std::string package = std::string("new program \0 with bytes", 24);
    // Any target under /releases/ gets the same package bytes, so tests can vary the file name in
    // the address without changing what is downloaded; other targets get 404.
    ScriptedHttpServer server{[this](const test::HttpRequestSeen& request, const auto& write) {
        std::lock_guard lock(mutex);
        if (request.target == "/vaxotrel/latest/update.json") write(ScriptedHttpServer::response(200, "OK", manifest.dump()));
        else if (request.target.starts_with("/releases/")) write(ScriptedHttpServer::response(200, "OK", package));
        else write(ScriptedHttpServer::response(404, "Not Found", ""));
    }};
    // Built from server.base(), which works because server is declared, and so constructed, before
    // endpoint.
    std::string endpoint = server.base() + "/vaxotrel/latest/update.json";
    fs::path exe;
    App app;
    CommandRegistry registry;
};

// Runs both signature forms; the prehashed one is published base64-encoded again and the plain one
// raw, and both must install.
TEST_F(UpdaterTest, InstallsANewerSignedPackage) {
    for (bool prehashed : {true, false}) {
        // Resets the executable so the second pass starts from the old program again.
        std::ofstream(exe) << "old program";
        std::string signature = key.sign(package, prehashed);
        publish("0.2.0", prehashed ? util::base64_encode(signature) : signature);
        auto offered = call("plugin:updater|check");
        ASSERT_TRUE(offered.ok) << offered.value;
        EXPECT_EQ(offered.value["version"], "0.2.0");
        EXPECT_EQ(offered.value["currentVersion"], "0.1.8");
        EXPECT_EQ(offered.value["body"], "Fixes");
        auto installed = call("plugin:updater|download_and_install", {{"rid", offered.value["rid"]}});
        ASSERT_TRUE(installed.ok) << installed.value;
        EXPECT_EQ(read_file(exe), package);
        struct stat st {};
        ASSERT_EQ(::stat(exe.c_str(), &st), 0);
        // Install leaves 0755 although the file started as 0700.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1);
    }
}

// Downloading and installing as two steps: only a verified download is installed.
TEST_F(UpdaterTest, DownloadThenInstall) {
    // Install before download must be refused, and download alone must leave the executable
    // unchanged.
    publish("0.2.0", key.sign(package, true));
    auto offered = call("plugin:updater|check");
    ASSERT_TRUE(offered.ok) << offered.value;
    Json rid = {{"rid", offered.value["rid"]}};
    auto early = call("plugin:updater|install", rid);
    EXPECT_EQ(early.value, Json("The update has not been downloaded"));
    expect_untouched();
    ASSERT_TRUE(call("plugin:updater|download", rid).ok);
    expect_untouched();
    auto installed = call("plugin:updater|install", rid);
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(read_file(exe), package);

    // A download whose signature fails keeps nothing to install.
    std::ofstream(exe) << "old program";
    // A signature over other bytes makes download fail, and install afterwards still reports
    // nothing downloaded, so a failed download is not kept.
    publish("0.2.0", key.sign("something else", true));
    offered = call("plugin:updater|check");
    ASSERT_TRUE(offered.ok) << offered.value;
    rid = {{"rid", offered.value["rid"]}};
    EXPECT_FALSE(call("plugin:updater|download", rid).ok);
    EXPECT_EQ(call("plugin:updater|install", rid).value, Json("The update has not been downloaded"));
    expect_untouched();
}

// Each case must be refused at check or install and leave the executable and its directory as they
// were.
TEST_F(UpdaterTest, RefusesBadSignaturesAndReplacesNothing) {
    SigningKey stranger;
    std::string good = key.sign(package, true);
    std::string tampered_comment = good;
    // Replaces exactly the 11 characters of "timestamp:1", changing only the trusted comment so
    // only the global signature no longer matches.
    tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:2");
    struct Case {
        const char* what;
        std::string signature;
    } cases[] = {
        {"signed other bytes", key.sign("something else", true)},
        {"another key", stranger.sign(package, true)},
        {"trusted comment changed", tampered_comment},
        {"not a signature", "garbage"},
    };
    for (const auto& c : cases) {
        publish("0.2.0", c.signature);
        auto answer = check_and_install();
        EXPECT_FALSE(answer.ok) << c.what;
        expect_untouched();
    }
}

// The signed comment names the release the package is and the file it was
// signed as, and the check holds both to what the manifest offers: an older
// release signed in its day and offered under a newer number, or another
// build of the release (another architecture's) offered under this one's
// file name, is refused.
TEST_F(UpdaterTest, InstallsOnlyAPackageSignedForTheOfferedVersionAndFile) {
    const std::string not_version = "The update package is not signed as version 0.2.0";
    struct Case {
        const char* file;  // the last segment of the package's address
        const char* comment;
        std::string error;  // empty: installed
    } cases[] = {
        {"vaxo-trel_0.2.0_amd64.AppImage", "timestamp:1700000000\tfile:vaxo-trel_0.2.0_amd64.AppImage", ""},
        {"vaxo-trel-0.2.0.tar.gz", "timestamp:1\tfile:vaxo-trel-0.2.0.tar.gz", ""},
        {"vaxo-trel%200.2.0?arch=amd64", "file:vaxo-trel 0.2.0\ttimestamp:1", ""},
        {"vaxo-trel_0.1.5_amd64.AppImage", "timestamp:1600000000\tfile:vaxo-trel_0.1.5_amd64.AppImage", not_version},
        {"vaxo-trel", "timestamp:1\tfile:vaxo-trel", not_version},
        {"vaxo-trel_0.2.0-rc.1_amd64", "timestamp:1\tfile:vaxo-trel_0.2.0-rc.1_amd64", not_version},
        {"vaxo-trel_0.2.0+build.7", "timestamp:1\tfile:vaxo-trel_0.2.0+build.7", not_version},
        {"vaxo-trel_10.2.0", "timestamp:1\tfile:vaxo-trel_10.2.0", not_version},
        {"vaxo-trel_0.2.01", "timestamp:1\tfile:vaxo-trel_0.2.01", not_version},
        {"vaxo-trel_1.0.2.0", "timestamp:1\tfile:vaxo-trel_1.0.2.0", not_version},
        {"vaxo-trel_1.0.0-0.2.0", "timestamp:1\tfile:vaxo-trel_1.0.0-0.2.0", not_version},
        {"vaxo-trel_0.2.0_amd64", "timestamp:1\tfile:vaxo-trel_0.2.0_arm64",
         "The update package is not signed as the file vaxo-trel_0.2.0_amd64"},
        {"vaxo-trel_0.2.0_amd64", "version: v0.2.0", "The update package is not signed as the file vaxo-trel_0.2.0_amd64"},
        {"vaxo-trel_0.2.0_amd64", "timestamp:1\tfile:vaxo-trel_0.2.0_amd64.sig",
         "The update package is not signed as the file vaxo-trel_0.2.0_amd64"},
        {"vaxo-trel_0.2.0_amd64", "timestamp:1\tfile:x/vaxo-trel_0.2.0_amd64",
         "The update package is not signed as the file vaxo-trel_0.2.0_amd64"},
    };
    // SCOPED_TRACE tags every failure in the loop with the comment being tried.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        std::ofstream(exe) << "old program";
        publish("0.2.0", key.sign(package, true, c.comment), server.base() + "/releases/" + c.file);
        auto answer = check_and_install();
        EXPECT_EQ(answer.ok, c.error.empty()) << answer.value;
        if (c.error.empty()) {
            EXPECT_EQ(read_file(exe), package);
        } else {
            EXPECT_EQ(answer.value, Json(c.error));
            expect_untouched();
        }
    }
    // An address that names no file names none that a comment could sign.
    publish("0.2.0", key.sign(package, true, "timestamp:1\tfile:vaxo-trel_0.2.0"), server.base() + "/releases/");
    auto answer = check_and_install();
    EXPECT_EQ(answer.value, Json("The update package is not signed as the file " + server.base() + "/releases/"));
    expect_untouched();
}

TEST_F(UpdaterTest, OffersOnlyNewerVersionsFromAllowedAddresses) {
    std::string signature = key.sign(package, true);
    // Equal, older and lower-precedence pre-release versions give an ok answer with a null value,
    // meaning no offer.
    for (const char* version : {"0.1.8", "0.1.7", "0.1.8-beta.1", "0.0.9"}) {
        publish(version, signature);
        auto answer = call("plugin:updater|check");
        ASSERT_TRUE(answer.ok) << version << answer.value;
        EXPECT_EQ(answer.value, Json(nullptr)) << version;
    }
    // Versions that Semantic Versioning refuses are never offered, however they compare.
    for (const char* version : {"not-a-version", "0.2.0-", "0.2.0+", "0.2.0-01", "0.2.0-a..b"}) {
        publish(version, signature);
        EXPECT_FALSE(call("plugin:updater|check").ok) << version;
    }

    // Packages come over https (plain http only from this machine).
    publish("0.2.0", signature, "http://updates.invalid/pkg");
    EXPECT_FALSE(call("plugin:updater|check").ok);
    // The fixture's callback reads endpoint when called, so the new registry below gets this
    // plain-http manifest address.
    endpoint = "http://updates.invalid/update.json";
    App other_app;
    other_app.start_runtime(1);
    CommandRegistry other;
    shell::register_updater_plugin(other, [this] {
        return shell::UpdaterSettings{endpoint, util::base64_encode(key.public_file()), "0.1.8", exe, "linux-test"};
    });
    auto refused = test::call(other_app, other, "plugin:updater|check");
    EXPECT_FALSE(refused.ok);
    // The refusal's message must mention https.
    EXPECT_NE(refused.value.get<std::string>().find("https"), std::string::npos);
    expect_untouched();
}

// compare_versions returns -1, 0 or 1; each pair is checked in both orders so the result must flip
// sign. Numeric identifiers compare as numbers (10 above 9, 11 above 2), alphanumeric identifiers
// outrank numeric ones, a longer pre-release outranks its prefix, and build metadata is ignored.
TEST(VersionOrder, SemanticVersionPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"0.2.0", "0.1.8", 1},
        {"0.1.8", "0.1.8", 0},
        {"0.1.10", "0.1.9", 1},
        {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha", 1},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
        {"1.0.0-beta.11", "1.0.0-beta.2", 1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},
        {"1.0.0+build.5", "1.0.0", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::compare_versions(c.a, c.b), std::optional<int>(c.order)) << c.a << " vs " << c.b;
        EXPECT_EQ(shell::compare_versions(c.b, c.a), std::optional<int>(-c.order)) << c.b << " vs " << c.a;
    }
    // A version outside the grammar gives no order at all, not a guess.
    EXPECT_EQ(shell::compare_versions("1.0", "1.0.0"), std::nullopt);
}

// The valid cases include a numeric zero identifier, hyphens inside identifiers and leading zeros
// in build metadata, which the grammar allows there but not in the core or in numeric pre-release
// identifiers.
TEST(VersionCheck, FollowsTheSemanticVersioningGrammar) {
    const std::pair<const char*, bool> cases[] = {
        {"0.1.8", true},
        {"0.0.0", true},
        {"10.20.30", true},
        {"1.2.3-0", true},
        {"1.2.3-alpha.1", true},
        {"1.2.3-0a.-.x-y", true},
        {"1.2.3---", true},
        {"1.2.3+001", true},
        {"1.2.3+build.01.a-b", true},
        {"1.2.3-rc.1+exp.sha.5114f85", true},
        {"1.2.3-beta+01", true},
        // The core: three numbers, no leading zeros, nothing else.
        {"", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"01.2.3", false},
        {"1.02.3", false},
        {"1.2.03", false},
        {"v1.2.3", false},
        {" 1.2.3", false},
        {"1.2.3 ", false},
        {"1..3", false},
        {"1.2.-3", false},
        {"1.2.x", false},
        // Empty parts and identifiers.
        {"1.2.3-", false},
        {"1.2.3+", false},
        {"1.2.3-.", false},
        {"1.2.3-a..b", false},
        {"1.2.3-a.", false},
        {"1.2.3-.a", false},
        {"1.2.3+a..b", false},
        {"1.2.3-a+", false},
        // Numeric pre-release identifiers without leading zeros; other characters.
        {"1.2.3-01", false},
        {"1.2.3-rc.00", false},
        {"1.2.3+a+b", false},
        {"1.2.3-a_b", false},
        {"1.2.3-\u03b1", false},
        {"1.2.3+a/b", false},
    };
    for (const auto& [version, valid] : cases) EXPECT_EQ(shell::is_semver(version), valid) << version;
    // Even with a valid partner, an invalid version such as a trailing hyphen gives no ordering.
    EXPECT_EQ(shell::compare_versions("1.2.3-", "1.2.3"), std::nullopt);
}

}  // namespace
}  // namespace vt
