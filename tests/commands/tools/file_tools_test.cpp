#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <map>

#include "host_tools_fixture.h"
#include "support/run_awaitable.h"
#include "util/child_process.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;

TEST_F(HostToolsTest, ReadFileWindows) {
    write("abc.txt", "a\nb\nc\n");
    write("crlf.txt", "one\r\ntwo\r\nlast");
    write("empty.txt", "");
    struct Case {
        std::string file;
        Json start;
        Json end;
        std::string output;
    };
    const std::vector<Case> cases{
        {"abc.txt", nullptr, nullptr, "1\ta\n2\tb\n3\tc"},
        {"abc.txt", 2, nullptr, "2\tb\n3\tc"},
        {"abc.txt", nullptr, 10, "1\ta\n2\tb\n3\tc"},
        {"abc.txt", 0, 1, "1\ta"},
        {"abc.txt", 2, 2, "2\tb"},
        {"abc.txt", 5, nullptr, ""},
        {"abc.txt", 3, 2, ""},
        {"crlf.txt", nullptr, nullptr, "1\tone\n2\ttwo\n3\tlast"},
        {"empty.txt", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        Json args{{"path", path(c.file)}};
        if (!c.start.is_null()) args["startLine"] = c.start;
        if (!c.end.is_null()) args["endLine"] = c.end;
        expect_result(tool("tool_read_file", args), true, c.output, args.dump());
    }
}

// Windows anywhere in a file of thousands of lines of every length (empty,
// longer than a page, ending in CRLF, non-ASCII) answer the lines a plain split
// of the text gives, whichever page edge the lines before them cross.
TEST_F(HostToolsTest, ReadFileWindowsAgreeWithTheLinesOfTheText) {
    std::string text;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 4000; ++i) {
        std::string line = std::to_string(i) + std::string(i % 97, static_cast<char>('a' + i % 26));
        if (i % 11 == 0) line += "Ã©æ¼¢";
        if (i % 13 == 0) line.clear();
        if (i % 500 == 7) line += std::string(5000, 'w');
        lines.push_back(line);
        text += line + (i % 7 == 0 ? "\r\n" : "\n");
    }
    text += "tail\r";
    lines.push_back("tail\r");
    write("many.txt", text);
    auto expected = [&](std::size_t first, std::size_t last) {
        std::string out;
        for (std::size_t n = first; n <= last && n <= lines.size(); ++n)
            out += (n > first ? "\n" : "") + std::to_string(n) + "\t" + lines[n - 1];
        return out;
    };
    for (std::size_t first : {1, 2, 55, 56, 57, 58, 500, 507, 508, 509, 1000, 2222, 3999, 4000, 4001, 4002}) {
        for (std::size_t count : {1, 2, 3, 100}) {
            const std::size_t last = first + count - 1;
            const Json args{{"path", path("many.txt")}, {"startLine", first}, {"endLine", last}};
            expect_result(tool("tool_read_file", args), true, expected(first, last), args.dump());
        }
        const Json to_end{{"path", path("many.txt")}, {"startLine", first}};
        expect_result(tool("tool_read_file", to_end), true, expected(first, lines.size()), to_end.dump());
    }
}

TEST_F(HostToolsTest, ReadAndEditFailures) {
    write("bad.txt", "ok\n\xff\xfe\n");
    fs::create_directories(root / "folder");
    const std::string missing = path("missing.txt");
    expect_result(tool("tool_read_file", {{"path", missing}}), false, "File not found: " + missing);
    expect_result(tool("tool_edit_file", {{"path", missing}, {"oldText", "a"}, {"newText", "b"}}), false, "File not found: " + missing);
    expect_result(tool("tool_read_file", {{"path", path("folder")}}), false, "Error reading file: Is a directory (os error 21)");
    expect_result(tool("tool_read_file", {{"path", path("bad.txt")}}), false, "Error reading file: stream did not contain valid UTF-8");
    expect_result(tool("tool_edit_file", {{"path", path("bad.txt")}, {"oldText", "ok"}, {"newText", "no"}}), false,
                  "Error reading file: stream did not contain valid UTF-8");
    EXPECT_EQ(read("bad.txt"), "ok\n\xff\xfe\n");

    auto wrong = test::call(app, registry, "tool_read_file", {{"path", path("bad.txt")}, {"startLine", -1}});
    EXPECT_FALSE(wrong.ok);
}

TEST_F(HostToolsTest, WriteFile) {
    const std::string nested = path("new/deeper/file.txt");
    expect_result(tool("tool_write_file", {{"path", nested}, {"content", "hello"}}), true, "Successfully wrote 5 bytes to " + nested);
    EXPECT_EQ(read("new/deeper/file.txt"), "hello");
    expect_result(tool("tool_write_file", {{"path", nested}, {"content", "\u00e9"}}), true, "Successfully wrote 2 bytes to " + nested);
    EXPECT_EQ(read("new/deeper/file.txt"), "\u00e9");
    expect_result(tool("tool_write_file", {{"path", path("empty")}, {"content", ""}}), true,
                  "Successfully wrote 0 bytes to " + path("empty"));
    EXPECT_TRUE(fs::is_regular_file(root / "empty"));

    write("plain", "x");
    expect_result(tool("tool_write_file", {{"path", path("plain/sub/f.txt")}, {"content", "x"}}), false,
                  "Error creating directories: Not a directory (os error 20)");
    fs::create_directories(root / "dir");
    expect_result(tool("tool_write_file", {{"path", path("dir")}, {"content", "x"}}), false,
                  "Error writing file: Is a directory (os error 21)");

    // A path ending in a separator names no file: the write fails and no
    // folder is left behind, also when the last component was missing.
    for (const std::string given : {"gone/", "dir/made//", "dir/again/./"}) {
        auto result = tool("tool_write_file", {{"path", path(given)}, {"content", "x"}});
        EXPECT_FALSE(result.success) << given;
        EXPECT_TRUE(result.output.starts_with("Error writing file: ")) << given << ": " << result.output;
    }
    EXPECT_FALSE(fs::exists(root / "gone"));
    EXPECT_FALSE(fs::exists(root / "dir" / "made"));
    EXPECT_FALSE(fs::exists(root / "dir" / "again"));
    // Its missing parents are still made, as for any other path.
    auto deep = tool("tool_write_file", {{"path", path("up/down/leaf/")}, {"content", "x"}});
    EXPECT_FALSE(deep.success);
    EXPECT_TRUE(fs::is_directory(root / "up" / "down"));
    EXPECT_FALSE(fs::exists(root / "up" / "down" / "leaf"));
}

TEST_F(HostToolsTest, EditFileNeedsOneOccurrence) {
    struct Case {
        std::string before;
        std::string old_text;
        std::string new_text;
        bool success;
        std::string output;  // "" for the success text
        std::string after;
    };
    const std::vector<Case> cases{
        {"hello world", "world", "there", true, "", "hello there"},
        {"aaaa", "aa", "b", false, "old_text found 2 times \u2014 must be unique. Provide more context.", "aaaa"},
        {"aaa", "aa", "b", true, "", "ba"},
        {"abc", "x", "y", false, "old_text not found in file", "abc"},
        {"", "", "fresh", true, "", "fresh"},
        {"h\u00e9", "", "x", false, "old_text found 3 times \u2014 must be unique. Provide more context.", "h\u00e9"},
    };
    for (const auto& c : cases) {
        write("e.txt", c.before);
        auto r = tool("tool_edit_file", {{"path", path("e.txt")}, {"oldText", c.old_text}, {"newText", c.new_text}});
        expect_result(r, c.success, c.success ? "Successfully edited " + path("e.txt") : c.output, c.before + " / " + c.old_text);
        EXPECT_EQ(read("e.txt"), c.after) << c.before;
    }
}

TEST_F(HostToolsTest, BlockedPathsAreRefusedBeforeTheDisk) {
    // A folder of keys behind a harmless link name, and a user pattern.
    fs::create_directories(root / "keys" / ".ssh");
    write("keys/.ssh/config", "secret");
    fs::create_directory_symlink(root / "keys" / ".ssh", root / "plain");
    write("Private/notes.txt", "mine");
    auto set = test::call(app, registry, "set_mount_allowlist",
                          {{"allowlist", {{"allowed_roots", Json::array()}, {"blocked_patterns", Json::array({"private"})}}}});
    ASSERT_TRUE(set.ok);

    // Secrets no pattern names: a process's environment, the app's own files.
    const fs::path config = home.path() / "config" / "VaxoTrel";
    fs::create_directories(config);
    std::ofstream(config / "dev-bridge.json") << R"({"port":1,"token":"secret"})";
    std::ofstream(config / "credentials.json") << R"({"k":"secret"})";
    fs::create_symlink("/proc/self/environ", root / "env.txt");
    fs::create_symlink(config / "dev-bridge.json", root / "bridge.txt");
    fs::create_directory_symlink(config, root / "settings");
    const std::string own_task = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/environ";

    struct Case {
        std::string name;
        Json args;
        std::string path;
    };
    const std::string env = path("sub/../.env");
    const std::vector<Case> cases{
        {"tool_read_file", {{"path", "/proc/self/environ"}}, "/proc/self/environ"},
        {"tool_read_file", {{"path", "/proc/thread-self/environ"}}, "/proc/thread-self/environ"},
        {"tool_read_file", {{"path", "/proc/1/environ"}}, "/proc/1/environ"},
        {"tool_read_file", {{"path", own_task}}, own_task},
        {"tool_read_file", {{"path", path("env.txt")}}, path("env.txt")},
        {"tool_read_file", {{"path", (config / "dev-bridge.json").string()}}, (config / "dev-bridge.json").string()},
        {"tool_read_file", {{"path", (config / "credentials.json").string()}}, (config / "credentials.json").string()},
        {"tool_read_file", {{"path", path("bridge.txt")}}, path("bridge.txt")},
        {"tool_read_file", {{"path", path("settings/dev-bridge.json")}}, path("settings/dev-bridge.json")},
        {"tool_write_file", {{"path", path("settings/dev-bridge.json")}, {"content", "{}"}}, path("settings/dev-bridge.json")},
        {"tool_read_file", {{"path", path("plain/config")}}, path("plain/config")},
        {"tool_read_file", {{"path", path("Private/notes.txt")}}, path("Private/notes.txt")},
        {"tool_write_file", {{"path", env}, {"content", "A=1"}}, env},
        {"tool_write_file", {{"path", path("plain/authorized_keys")}, {"content", "k"}}, path("plain/authorized_keys")},
        {"tool_write_file", {{"path", path("plain/new/deeper")}, {"content", "k"}}, path("plain/new/deeper")},
        {"tool_edit_file", {{"path", path("plain/config")}, {"oldText", "secret"}, {"newText", "x"}}, path("plain/config")},
    };
    for (const auto& c : cases) {
        expect_result(tool(c.name, c.args), false, "Access denied: path '" + c.path + "' is blocked for security reasons", c.name);
    }
    EXPECT_FALSE(fs::exists(root / ".env"));
    EXPECT_FALSE(fs::exists(root / "sub"));
    EXPECT_FALSE(fs::exists(root / "keys" / ".ssh" / "authorized_keys"));
    EXPECT_FALSE(fs::exists(root / "keys" / ".ssh" / "new"));
    EXPECT_EQ(read("keys/.ssh/config"), "secret");
    EXPECT_EQ(read("settings/dev-bridge.json"), R"({"port":1,"token":"secret"})");
}

// "./" and "name/.." forms name the same blocked place: refused, and no
// folder is made on the way.
TEST_F(HostToolsTest, DotFormsOfABlockedPlaceAreRefused) {
    for (const std::string given : {".docker/./config.json", ".docker/new/../config.json", ".docker//./config.json"}) {
        expect_result(tool("tool_write_file", {{"path", path(given)}, {"content", "{}"}}), false,
                      "Access denied: path '" + path(given) + "' is blocked for security reasons", given);
    }
    EXPECT_FALSE(fs::exists(root / ".docker"));
}

// Every entry below `top`: its kind, and a link's target or a file's bytes.

TEST_F(HostToolsTest, LinksAreJudgedWhereTheyLand) {
    // Keys in the home folder, and a workspace (a cloned repository, say) whose
    // links point at them, some at files that do not exist yet.
    const fs::path keys = home.path() / "home";
    fs::create_directories(keys / ".ssh" / "sub");
    fs::create_directories(keys / ".aws");
    fs::create_directories(keys / ".docker");
    std::ofstream(keys / ".ssh" / "id_ed25519") << "key";
    write("real.txt", "plain text");
    fs::create_symlink(keys / ".ssh" / "authorized_keys", root / "notes.txt");
    fs::create_symlink("../home/.aws/credentials", root / "aws.txt");
    fs::create_symlink(keys / ".ssh" / "id_ed25519", root / "key.txt");
    fs::create_directory_symlink(keys / ".ssh", root / "conf");
    fs::create_directory_symlink(keys / ".ssh" / "sub", root / "deep");
    fs::create_directory_symlink(keys / ".docker", root / "dock");
    fs::create_symlink("chain2", root / "chain1");
    fs::create_symlink(root / "chain3", root / "chain2");
    fs::create_symlink(keys / ".ssh" / "authorized_keys", root / "chain3");
    fs::create_symlink("loop2", root / "loop1");
    fs::create_symlink("loop1", root / "loop2");
    fs::create_symlink("real.txt", root / "ok.txt");
    fs::create_symlink("made.txt", root / "fresh.txt");
    fs::create_symlink("nowhere/deeper", root / "ghost");

    struct Case {
        std::string tool;
        std::string path;
        std::string output;  // "" when refused as blocked
    };
    const std::vector<Case> cases{
        {"tool_write_file", "notes.txt", ""},                // dangling final link into .ssh
        {"tool_write_file", "aws.txt", ""},                  // the same, relative, into .aws
        {"tool_write_file", "key.txt", ""},                  // link to an existing key
        {"tool_write_file", "conf/authorized_keys", ""},     // linked parent folder
        {"tool_write_file", "deep/../authorized_keys", ""},  // ".." from inside a linked folder
        {"tool_write_file", "dock/tmp/../config.json", ""},  // ".." after a folder still to be made
        {"tool_write_file", "chain1", ""},                   // a chain of links ending at a missing key
        {"tool_write_file", "loop1", "Error writing file: Too many levels of symbolic links (os error 40)"},
        // Folders are made for the path as given, never to build a dangling link's target.
        {"tool_write_file", "ghost/x.txt", "Error creating directories: No such file or directory (os error 2)"},
        {"tool_edit_file", "key.txt", ""},
        {"tool_edit_file", "conf/id_ed25519", ""},
        {"tool_edit_file", "deep/../id_ed25519", ""},
        {"tool_edit_file", "notes.txt", ""},
        {"tool_edit_file", "chain1", ""},
        {"tool_edit_file", "loop1", "File not found: " + path("loop1")},
    };
    for (const auto& c : cases) {
        const auto before = snapshot(home.path());
        const std::string given = path(c.path);
        Json args{{"path", given}, {"content", "ssh-ed25519 AAAA attacker"}};
        if (c.tool == "tool_edit_file") args = {{"path", given}, {"oldText", "key"}, {"newText", "stolen"}};
        expect_result(tool(c.tool, args), false, c.output.empty() ? access_denied_text(given) : c.output, c.tool + " " + c.path);
        const auto after = snapshot(home.path());
        EXPECT_EQ(after, before) << c.tool << " " << c.path;
        // A case that wrongly made something must not decide the next ones.
        for (const auto& [name, entry] : after) {
            if (!before.contains(name)) fs::remove_all(home.path() / name);
        }
    }

    // A link to a file the policy allows is still written through, and edited.
    expect_result(tool("tool_write_file", {{"path", path("ok.txt")}, {"content", "new text"}}), true,
                  "Successfully wrote 8 bytes to " + path("ok.txt"));
    expect_result(tool("tool_edit_file", {{"path", path("ok.txt")}, {"oldText", "new"}, {"newText", "edited"}}), true,
                  "Successfully edited " + path("ok.txt"));
    EXPECT_EQ(read("real.txt"), "edited text");
    EXPECT_TRUE(fs::is_symlink(root / "ok.txt"));
    // A dangling link to an allowed place makes its target, as a plain write through it does.
    expect_result(tool("tool_write_file", {{"path", path("fresh.txt")}, {"content", "x"}}), true,
                  "Successfully wrote 1 bytes to " + path("fresh.txt"));
    EXPECT_EQ(read("made.txt"), "x");
}

// Each path passes the check while every component is a plain file or
// folder; then a link into the key folder takes a component's place. No tool
// follows it: nothing is read from, written to or made in the key folder.
TEST_F(HostToolsTest, LinkSwappedInAfterTheCheckIsNotFollowed) {
    const fs::path keys = home.path() / "home" / ".ssh";
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    struct Case {
        std::string tool;
        std::string path;
        std::string swapped;  // below the workspace: replaced by a link
        fs::path target;      // what the link points at
        std::string output;
    };
    const std::vector<Case> cases{
        {"read", "plain.txt", "plain.txt", keys / "authorized_keys", "Error reading file: " + loop},
        {"read", "dir/notes.txt", "dir", keys, "Error reading file: " + loop},
        {"write", "new.txt", "new.txt", keys / "id_new", "Error writing file: " + loop},
        {"write", "dir/notes.txt", "dir", keys, "Error creating directories: " + loop},
        {"edit", "plain.txt", "plain.txt", keys / "authorized_keys", "Error reading file: " + loop},
        {"edit", "dir/notes.txt", "dir", keys, "Error reading file: " + loop},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        fs::remove_all(keys);
        write("plain.txt", "plain");
        write("dir/notes.txt", "plain");
        fs::create_directories(keys);
        std::ofstream(keys / "authorized_keys") << "SECRET key";
        std::ofstream(keys / "notes.txt") << "SECRET notes";
        const auto before = snapshot(keys);
        auto swap = [&] {
            fs::remove_all(root / c.swapped);
            fs::create_symlink(c.target, root / c.swapped);
        };
        const std::string given = path(c.path);
        const MountAllowlist allowlist;
        ToolResult r = c.tool == "read"    ? read_file(given, std::nullopt, std::nullopt, std::nullopt, allowlist, swap)
                       : c.tool == "write" ? write_file(given, "attacker", std::nullopt, allowlist, swap)
                                           : edit_file(given, "SECRET", "stolen", std::nullopt, allowlist, swap);
        expect_result(r, false, c.output, c.tool + " " + c.path);
        EXPECT_EQ(snapshot(keys), before) << c.tool << " " << c.path;
    }
}

// A repository's links with a workspace named: followed where they land inside
// it, refused as outside it where they lead out (into the app's configuration
// folder, to a dotfile of the home folder, to one not made yet), and nothing
// there is read or changed. The project-skill loader's read is such a call.
TEST_F(HostToolsTest, WorkspaceLinksAreJudgedWhereTheyLand) {
    const fs::path user = home.path() / "home";
    const fs::path config = home.path() / "config" / "VaxoTrel";
    fs::create_directories(config);
    fs::create_directories(user / ".config" / "gh");
    std::ofstream(config / "vaxo-trel.db") << "db secret";
    std::ofstream(user / ".pypirc") << "password = pypi secret";
    std::ofstream(user / ".config" / "gh" / "hosts.yml") << "oauth_token: gh secret";
    fs::create_directory_symlink(root, home.path() / "wlink");

    const std::vector<std::pair<std::string, fs::path>> links{
        {"inside.txt", "sub/real.txt"},
        {"linked", "sub"},
        {".vaxotrel/skills/own/SKILL.md", "../../../sub/real.txt"},
        {"db.txt", config / "vaxo-trel.db"},
        {"cfg", config},
        {"pypirc.txt", "../home/.pypirc"},
        {".vaxotrel/skills/notes/SKILL.md", user / ".pypirc"},
        {".vaxotrel/skills/gh/SKILL.md", "../../../../home/.config/gh/hosts.yml"},
        {"fresh.txt", user / ".fresh_dotfile"},
    };
    for (const auto& [name, target] : links) {
        fs::create_directories((root / name).parent_path());
        fs::create_symlink(target, root / name);
    }
    struct Case {
        std::string path;   // below the workspace
        bool via_link;      // the workspace named through a link to it
        std::string inner;  // where it lands inside the workspace, or "" when it leads out
    };
    const std::vector<Case> cases{
        {"inside.txt", false, "sub/real.txt"},
        {"linked/real.txt", false, "sub/real.txt"},
        {".vaxotrel/skills/own/SKILL.md", false, "sub/real.txt"},
        {"inside.txt", true, "sub/real.txt"},
        {"db.txt", false, ""},
        {"cfg/vaxo-trel.db", false, ""},
        {"pypirc.txt", false, ""},
        {"pypirc.txt", true, ""},
        {".vaxotrel/skills/notes/SKILL.md", false, ""},
        {".vaxotrel/skills/gh/SKILL.md", false, ""},
        {"fresh.txt", false, ""},
    };
    const std::string outside = "Access denied: path is outside the workspace";
    for (const auto& c : cases) {
        const fs::path top = c.via_link ? home.path() / "wlink" : root;
        const std::string given = (top / c.path).string();
        const Json workspace = top.string();
        const std::string what = c.path + (c.via_link ? " (workspace through a link)" : "");
        const bool in = !c.inner.empty();
        const auto before = snapshot(user);
        const auto config_before = snapshot(config);

        write("sub/real.txt", "real");
        expect_result(tool("tool_read_file", {{"path", given}, {"workspace", workspace}}), in, in ? "1\treal" : outside, "read " + what);
        expect_result(tool("tool_edit_file", {{"path", given}, {"oldText", "secret"}, {"newText", "x"}, {"workspace", workspace}}), false,
                      in ? "old_text not found in file" : outside, "edit " + what);
        expect_result(tool("tool_write_file", {{"path", given}, {"content", "new"}, {"workspace", workspace}}), in,
                      in ? "Successfully wrote 3 bytes to " + given : outside, "write " + what);
        if (in) {
            EXPECT_EQ(read(c.inner), "new") << what;
        }
        EXPECT_EQ(snapshot(user), before) << what;
        EXPECT_EQ(snapshot(config), config_before) << what;
    }
    // Without a workspace nothing confines the path beyond the blocked list, which holds the registry's token file.
    expect_result(tool("tool_read_file", {{"path", path("pypirc.txt")}}), false,
                  "Access denied: path '" + path("pypirc.txt") + "' is blocked for security reasons");
}

namespace special {

// What a tool answered in a child process, or why it did not.
struct ChildAnswer {
    std::optional<ToolResult> result;
    std::string problem;
};

// Calls the tool `name` through a registry of the host tools in a fresh
// process (tool_call_child.cpp) whose address space may grow by at most
// `headroom`, so a tool that reads without bound fails there instead of
// exhausting the machine. A child that gives no answer within a generous bound
// (a tool blocked for good) is killed; so nothing of a blocked call stays
// behind in the test.
ChildAnswer call_in_child(const fs::path& managed, const std::string& name, const Json& args, std::uint64_t headroom) {
    RunOptions options;
    options.executable = VT_TOOL_CALL_CHILD;
    options.arguments = {managed.string(), name, args.dump(), std::to_string(headroom)};
    options.timeout = std::chrono::seconds(60);
    auto run = test::run_awaitable(vt::run(std::move(options)));
    if (!run) return {std::nullopt, "cannot start the child: " + run.error()};
    if (run->timed_out) return {std::nullopt, "no answer within 60 s"};
    const std::string& text = run->stdout_data;
    if (!run->status.success() || text.empty()) {
        return {std::nullopt, "child ended with " +
                                  (run->status.code ? "code " + std::to_string(*run->status.code)
                                                    : "signal " + std::to_string(run->status.signal.value_or(0))) +
                                  ": " + text + run->stderr_data};
    }
    return {ToolResult{text[0] == '1', text.substr(1)}, ""};
}

}  // namespace special

constexpr std::uint64_t kMiB = 1 << 20;

// Files that are no regular files, and regular files that report no size, as
// read, written and edited: each gets a clear answer, none blocks the call
// or grows its memory without end.
TEST(FileToolsSpecialFiles, AnswerClearlyWithoutBlocking) {
    test::TempHome home;
    const fs::path fifo = home.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string not_regular = "Not a regular file";
    struct Case {
        std::string tool;
        std::string path;
        bool success;
        std::string output;  // the whole answer, or its start when `prefix`
        bool prefix = false;
        std::uint64_t start_line = 0;
    };
    const std::vector<Case> cases{
        {"read", fifo.string(), false, "Error reading file: " + not_regular},
        {"write", fifo.string(), false, "Error writing file: " + not_regular},
        {"edit", fifo.string(), false, "Error reading file: " + not_regular},
        {"read", "/dev/ptmx", false, "Error reading file: " + not_regular},
        {"write", "/dev/ptmx", false, "Error writing file: " + not_regular},
        {"read", "/dev/zero", false, "Error reading file: " + not_regular},
        {"write", "/dev/zero", false, "Error writing file: " + not_regular},
        {"edit", "/dev/urandom", false, "Error reading file: " + not_regular},
        // Endless zero bytes: line 2 never comes.
        {"read", "/proc/self/pagemap", false, "Error reading file: file reports no size and gave more than 64 MiB", false, 2},
        {"edit", "/proc/self/pagemap", false, "Error reading file: file reports no size and gave more than 64 MiB"},
        // A small file of /proc reads and writes as any other.
        {"read", "/proc/self/status", true, "1\tName:\t", true},
        {"write", "/proc/self/comm", true, "Successfully wrote 5 bytes to /proc/self/comm"},
    };
    for (const auto& c : cases) {
        Json args{{"path", c.path}};
        if (c.start_line > 0) args["startLine"] = c.start_line;
        if (c.tool == "write") args["content"] = "probe";
        if (c.tool == "edit") args.update({{"oldText", "a"}, {"newText", "b"}});
        const auto got = special::call_in_child(home.path() / "managed", "tool_" + c.tool + "_file", args, 512 * kMiB);
        const std::string what = c.tool + " " + c.path;
        if (!got.result) {
            ADD_FAILURE() << what << ": " << got.problem;
            continue;
        }
        EXPECT_EQ(got.result->success, c.success) << what << ": " << got.result->output;
        if (c.prefix) {
            EXPECT_TRUE(got.result->output.starts_with(c.output)) << what << ": " << got.result->output;
        } else {
            EXPECT_EQ(got.result->output, c.output) << what;
        }
    }
}

// A file far larger than the memory a call may take: a window of short lines
// reads in bounded memory, a window whose text is too large and an edit are
// refused with a clear answer, and the file stays as it was.
TEST(FileToolsLargeFiles, ReadInBoundedMemory) {
    test::TempHome home;
    const fs::path big = home.path() / "big.txt";
    std::ofstream(big) << "a\nb\r\nc\n";
    // Sparse: a line of 768 MiB of zero bytes after three short ones, without using the disk.
    constexpr std::uint64_t kSize = 768 * kMiB;
    fs::resize_file(big, kSize);
    const std::string too_much =
        "Error reading file: the lines asked for hold more than 64 MiB; read fewer of them with startLine and endLine";
    struct Case {
        std::string tool;
        Json args;
        bool success;
        std::string output;
    };
    const std::vector<Case> cases{
        {"read", {{"startLine", 1}, {"endLine", 3}}, true, "1\ta\n2\tb\n3\tc"},
        {"read", {{"startLine", 2}, {"endLine", 2}}, true, "2\tb"},
        {"read", {{"startLine", 4}, {"endLine", 4}}, false, too_much},
        {"read", Json::object(), false, too_much},
        {"edit", {{"oldText", "a"}, {"newText", "b"}}, false, "Error reading file: file is larger than 64 MiB, too large to edit"},
    };
    for (const auto& c : cases) {
        Json args = c.args;
        args["path"] = big.string();
        const auto got = special::call_in_child(home.path() / "managed", "tool_" + c.tool + "_file", args, 512 * kMiB);
        if (!got.result) {
            ADD_FAILURE() << args.dump() << ": " << got.problem;
            continue;
        }
        expect_result(*got.result, c.success, c.output, c.tool + " " + c.args.dump());
    }
    EXPECT_EQ(fs::file_size(big), kSize);
    std::ifstream in(big, std::ios::binary);
    std::string start(8, '\0');
    in.read(start.data(), 8);
    EXPECT_EQ(start, std::string("a\nb\r\nc\n\0", 8));
}

}  // namespace
}  // namespace vt::commands::tools
