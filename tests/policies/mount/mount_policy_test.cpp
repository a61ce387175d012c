/*
 * Tests the mount policy: the workspace allowlist kept in MountPolicyState and the checks run
 * against it. The fixture gives each test a fresh temporary home with a managed workspace folder,
 * hands the app a MountPolicyState built on that folder, registers the mount commands and starts
 * the runtime. Tests then go through get_mount_allowlist and set_mount_allowlist as a caller
 * would, or call validate_workspace and is_path_blocked_by_policy directly on a MountAllowlist.
 * validate_workspace answers with the canonical path or an error text, and both checks judge a
 * path by its written text and by where its links lead.
 */
#include "policies/mount/mount_policy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/command_registry.h"
#include "support/test_env.h"

namespace vt::policies::mount {
namespace {

namespace fs = std::filesystem;

class MountPolicyTest : public ::testing::Test {
protected:
    // The managed folder is created on disk before the state is built on it, so validate_workspace
    // can resolve it when a test expects it to be accepted.
    void SetUp() override {
        managed = home.path() / "data" / "workspaces";
        fs::create_directories(managed);
        app.manage(std::make_shared<MountPolicyState>(managed));
        register_commands(registry);
        app.start_runtime(2);
    }
    // Runs a registered command by name through test::call. args defaults to an empty object,
    // which is how get_mount_allowlist is called.
    test::Answer call(const std::string& name, Json args = Json::object()) { return test::call(app, registry, name, std::move(args)); }
    // The MountPolicyState handed to app in SetUp, read directly to validate against its current
    // list.
    MountPolicyState& state() { return app.state<MountPolicyState>(); }

    // Declared first, so it is built before the other members and destroyed after app and
    // registry.
    test::TempHome home;
    fs::path managed;
    App app;
    CommandRegistry registry;
};

// One allowed root as get_mount_allowlist reports it; pass nullptr as description for a root
// without one.
Json root(const std::string& path, bool rw, Json description) {
    return Json{{"path", path}, {"read_write", rw}, {"description", std::move(description)}};
}

// The starting list holds only the managed folder, read-write with a fixed description, plus eight
// built-in patterns. Results are compared through dump(), so key order and array order must match
// exactly.
TEST_F(MountPolicyTest, InitialAllowlistHoldsOnlyTheManagedRoot) {
    auto answer = call("get_mount_allowlist");
    ASSERT_TRUE(answer.ok);
    Json expected = Json::object();
    expected["allowed_roots"] = Json::array({root(managed.string(), true, "Managed bot workspaces")});
    expected["blocked_patterns"] = Json::array({".ssh", ".gnupg", ".aws", ".env", "credentials", "private_key", "id_rsa", "id_ed25519"});
    EXPECT_EQ(answer.value.dump(), expected.dump());

    fs::create_directories(home.path() / "elsewhere");
    auto refused = validate_workspace((home.path() / "elsewhere").string(), state().current_allowlist());
    ASSERT_FALSE(refused.ok());
    // The refusal names the canonical form of the folder, not the path as given.
    EXPECT_EQ(refused.error(), "Path '" + fs::canonical(home.path() / "elsewhere").string() + "' is not under any allowed root");
    EXPECT_TRUE(validate_workspace(managed.string(), state().current_allowlist()).ok());
}

// set_mount_allowlist trims paths, descriptions and patterns, and drops blank patterns, blank
// paths and repeats. A blank description, even one made of U+3000 spaces, becomes null. When two
// roots trim to the same path, the first is kept. The managed folder is appended read-write unless
// a root already names it, in which case that root stays as pushed, even read-only. Patterns keep
// their case, so ".ENV" and ".env" both stay.
TEST_F(MountPolicyTest, PushedListsAreNormalized) {
    struct Case {
        std::string name;
        Json roots;
        Json patterns;
        Json expected_roots;
        std::vector<std::string> expected_patterns;
    };
    const std::string m = managed.string();
    const Json managed_root = root(m, true, "Managed bot workspaces");
    const std::vector<Case> cases{
        {"star with blanks, repeated and blank patterns",
         Json::array({Json{{"path", "  *  "}, {"read_write", true}}}),
         Json::array({" .env ", ".env", ""}),
         Json::array({root("*", true, nullptr), managed_root}),
         {".env"}},
        {"managed root pushed read-only stays as given",
         Json::array({root(m, false, "  mine  ")}),
         Json::array({".ENV", ".env"}),
         Json::array({root(m, false, "mine")}),
         {".ENV", ".env"}},
        {"managed root with trailing blanks counts as present",
         Json::array({root(m + " \t", false, nullptr)}),
         Json::array(),
         Json::array({root(m, false, nullptr)}),
         {}},
        {"first of two equal roots wins, blank path and blank description dropped",
         Json::array({root("/a", false, "first"), root("  /a ", true, "second"), root("   ", true, "x"), root("/b", true, " \u3000 ")}),
         Json::array(),
         Json::array({root("/a", false, "first"), root("/b", true, nullptr), managed_root}),
         {}},
        {"empty list keeps the managed root", Json::array(), Json::array(), Json::array({managed_root}), {}},
    };
    for (const auto& c : cases) {
        // A successful set answers null; the stored list is read back with get_mount_allowlist.
        auto set = call("set_mount_allowlist", {{"allowlist", {{"allowed_roots", c.roots}, {"blocked_patterns", c.patterns}}}});
        ASSERT_TRUE(set.ok) << c.name << ": " << set.value;
        EXPECT_EQ(set.value, Json(nullptr));
        auto got = call("get_mount_allowlist").value;
        EXPECT_EQ(got["allowed_roots"].dump(), c.expected_roots.dump()) << c.name;
        auto patterns = got["blocked_patterns"].get<std::vector<std::string>>();
        // Both sides are sorted because the order of stored patterns is not part of what is
        // checked.
        std::sort(patterns.begin(), patterns.end());
        auto expected = c.expected_patterns;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(patterns, expected) << c.name;
    }
}

// Each malformed payload is refused with an error naming the field and the problem, and the list
// read afterwards must equal the one stored before.
TEST_F(MountPolicyTest, UnreadableListIsRefusedAndTheOldOneStays) {
    // A list other than the starting one is stored first, so a refused set that fell back to the
    // starting list would be noticed.
    ASSERT_TRUE(call("set_mount_allowlist",
                     {{"allowlist", {{"allowed_roots", Json::array({root("*", true, nullptr)})}, {"blocked_patterns", {"x"}}}}})
                    .ok);
    const Json before = call("get_mount_allowlist").value;
    struct Case {
        Json args;
        std::string error;
    };
    const std::vector<Case> cases{
        {Json{{"allowlist", {{"allowed_roots", Json::array()}}}},
         "invalid args `allowlist` for command `set_mount_allowlist`: missing field `blocked_patterns`"},
        {Json{{"allowlist", {{"allowed_roots", Json::array({Json{{"path", "/a"}}})}, {"blocked_patterns", Json::array()}}}},
         "invalid args `allowlist` for command `set_mount_allowlist`: missing field `read_write`"},
        {Json{{"allowlist",
               {{"allowed_roots", Json::array({Json{{"path", "/a"}, {"read_write", "yes"}}})}, {"blocked_patterns", Json::array()}}}},
         "invalid args `allowlist` for command `set_mount_allowlist`: invalid type: string \"yes\", expected a boolean"},
        {Json{{"allowlist", {{"allowed_roots", Json::array()}, {"blocked_patterns", Json::array({5})}}}},
         "invalid args `allowlist` for command `set_mount_allowlist`: invalid type: integer `5`, expected a string"},
        {Json::object(),
         "invalid args `allowlist` for command `set_mount_allowlist`: command set_mount_allowlist missing required key allowlist"},
    };
    for (const auto& c : cases) {
        auto answer = call("set_mount_allowlist", c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        EXPECT_EQ(answer.value, Json(c.error)) << c.args;
        EXPECT_EQ(call("get_mount_allowlist").value, before);
    }
}

// innocent links to a folder named .ssh, w links to Project, and notes.txt links to a file under
// .ssh that is never made. The custom list shows that "  PROJECT " is trimmed and case-folded and
// that a blank pattern is skipped.
TEST_F(MountPolicyTest, PolicyBlocksGivenAndCanonicalPaths) {
    fs::path secret = home.path() / "vault" / ".ssh";
    fs::create_directories(secret);
    std::ofstream(secret / "config") << "x";
    fs::create_directory_symlink(secret, home.path() / "innocent");
    fs::create_directories(home.path() / "Project");
    fs::create_directory_symlink(home.path() / "Project", home.path() / "w");
    fs::create_symlink(secret / "authorized_keys", home.path() / "notes.txt");

    MountAllowlist list;
    list.blocked_patterns = {"  PROJECT ", "", ".env"};
    struct Case {
        std::string path;
        bool blocked;
    };
    const std::vector<Case> cases{
        {(home.path() / "innocent" / "config").string(), true},       // built-in list, through the link
        {(home.path() / "w").string(), true},                         // custom pattern, through the link, any case
        {(home.path() / "x" / ".ENV.local").string(), true},          // custom pattern on the text, not existing
        {(home.path() / "new" / "notes.txt").string(), false},        // not existing, nothing blocked on the way
        {(home.path() / "innocent" / "new" / "key").string(), true},  // not existing, but would land in .ssh
        {(home.path() / "notes.txt").string(), true},                 // a dangling link to a key not made yet
        {"innocent/x", false},                                        // relative to the process's folder, which holds no link
        {(home.path() / "vault").string(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_path_blocked_by_policy(c.path, list), c.blocked) << c.path;
    // A pattern of only spaces matches nothing, while a real pattern matches any substring of the
    // path, as "credentials" inside "my_credentials.txt" shows.
    EXPECT_FALSE(matches_custom_blocked_pattern("/x/project", {"   "}));
    EXPECT_TRUE(matches_custom_blocked_pattern("/x/my_credentials.txt", {"credentials"}));
}

// A path that does not exist yet is judged by the place it names, whatever
// "./", "//" or "name/.." it is written with.
TEST_F(MountPolicyTest, DotFormsOfABlockedPlaceAreBlocked) {
    MountAllowlist list;
    // A custom pattern with a slash shows that dot folding applies to custom patterns as well as
    // built-in ones.
    list.blocked_patterns = {"team/secrets"};
    const std::string h = home.path().string();
    struct Case {
        std::string path;
        bool blocked;
    };
    const std::vector<Case> cases{
        {h + "/.docker/./config.json", true},      {h + "/.docker/new/../config.json", true},
        {h + "//.docker//./config.json", true},    {h + "/team/./secrets/prod.txt", true},
        {h + "/team/x/../secrets", true},          {h + "/.docker/../config.json", false},  // names ~/config.json
        {h + "/team/secrets/../public.txt", true},                                          // as written it still names the pattern
    };
    for (const auto& c : cases) EXPECT_EQ(is_path_blocked_by_policy(c.path, list), c.blocked) << c.path;
}

// Roots here are a folder that does not exist, data/work read-only and u read-write. data/work2 is
// refused although its text starts with data/work, so a root covers only itself and what lies
// under it. A missing path that cannot be resolved is refused with the OS error. One whose text
// holds a blocked pattern is refused first, under its given form. Accepted paths come back
// canonical, so the link w answers with u/project.
TEST_F(MountPolicyTest, ValidateWorkspace) {
    fs::path data = home.path() / "data";
    fs::create_directories(data / "work" / "sub");
    fs::create_directories(data / "work2");
    fs::create_directories(home.path() / "u" / "project");
    fs::create_directory_symlink(home.path() / "u" / "project", home.path() / "w");
    fs::create_directories(home.path() / "keys" / ".ssh");
    fs::create_directory_symlink(home.path() / "keys" / ".ssh", home.path() / "plain");
    const std::string work = (data / "work").string();
    const std::string canon_work2 = fs::canonical(data / "work2").string();

    MountAllowlist list;
    list.allowed_roots = {AllowedRoot{(home.path() / "missing").string(), true, std::nullopt}, AllowedRoot{work, false, std::nullopt},
                          AllowedRoot{(home.path() / "u").string(), true, std::nullopt}};
    struct Case {
        std::string path;
        std::string outcome;  // the canonical path, or the error
    };
    const std::string missing = (home.path() / "nope").string();
    const std::vector<Case> cases{
        {work, fs::canonical(work).string()},
        {(data / "work" / "sub").string(), fs::canonical(data / "work" / "sub").string()},
        {(data / "work2").string(), "Path '" + canon_work2 + "' is not under any allowed root"},
        {(home.path() / "w").string(), fs::canonical(home.path() / "u" / "project").string()},
        {missing, "Cannot resolve path '" + missing + "': No such file or directory (os error 2)"},
        {missing + "/.env", "Path '" + missing + "/.env' matches a blocked pattern"},
        // A harmless-looking link to a key folder is refused by its canonical path.
        {(home.path() / "plain").string(), "Path '" + fs::canonical(home.path() / "plain").string() + "' matches a blocked pattern"},
    };
    for (const auto& c : cases) {
        auto r = validate_workspace(c.path, list);
        EXPECT_EQ(r.ok() ? *r : r.error(), c.outcome) << c.path;
    }

    // A custom pattern matching the canonical path gets its own error, ending "from Security
    // settings", apart from the built-in one.
    list.blocked_patterns = {"project"};
    auto custom = validate_workspace((home.path() / "w").string(), list);
    ASSERT_FALSE(custom.ok());
    EXPECT_EQ(custom.error(), "Path '" + fs::canonical(home.path() / "w").string() + "' matches a blocked pattern from Security settings");

    list.blocked_patterns.clear();
    // Even read-only, a "*" root admits any path, "/" included, and the folder refused above.
    list.allowed_roots = {AllowedRoot{"*", false, std::nullopt}};
    // The failure branch gives "", which never equals "/", so a refusal fails this check.
    EXPECT_EQ(validate_workspace("/", list).ok() ? *validate_workspace("/", list) : "", "/");
    EXPECT_TRUE(validate_workspace(canon_work2, list).ok());
}

}  // namespace
}  // namespace vt::policies::mount
