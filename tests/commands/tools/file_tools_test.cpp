#include "host_tools_fixture.h"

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
    expect_result(tool("tool_write_file", {{"path", path("empty")}, {"content", ""}}), true, "Successfully wrote 0 bytes to " + path("empty"));
    EXPECT_TRUE(fs::is_regular_file(root / "empty"));

    write("plain", "x");
    expect_result(tool("tool_write_file", {{"path", path("plain/sub/f.txt")}, {"content", "x"}}), false,
                  "Error creating directories: Not a directory (os error 20)");
    fs::create_directories(root / "dir");
    expect_result(tool("tool_write_file", {{"path", path("dir")}, {"content", "x"}}), false, "Error writing file: Is a directory (os error 21)");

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

    struct Case {
        std::string name;
        Json args;
        std::string path;
    };
    const std::string env = path("sub/../.env");
    const std::vector<Case> cases{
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

}  // namespace
}  // namespace vt::commands::tools
