/*
 * Runs the tool_bash host tool through the HostToolsTest fixture and checks the text and success
 * flag it answers with. The cases cover how the command reaches `sh`, how standard output and
 * standard error are joined, the working folder and spawn failures, and the 100000-byte cut on a
 * character boundary. They also check memory use under very large output and time-outs that end
 * the whole process group. answer_of_whole_output is a reference model: the long-output test
 * compares every real run against what it computes from the full text of both streams.
 */
#include "host_tools_fixture.h"

#include <signal.h>

#include <thread>

#include "support/peak_memory.h"
#include "util/utf8.h"

namespace vt::commands::tools {
namespace {

namespace fs = std::filesystem;

TEST_F(HostToolsTest, ShellCommandLineIsOneArgument) {
    // The whole command, with its quotes, pipe and exit, stays one `-c` argument, so the shell and
    // not the tool does the splitting.
    auto [program, arguments] = build_host_shell_command("echo 'a b' | tr a x; exit 2");
    EXPECT_EQ(program, "sh");
    EXPECT_EQ(arguments, (std::vector<std::string>{"-c", "echo 'a b' | tr a x; exit 2"}));
}

TEST_F(HostToolsTest, ShellOutputAssembly) {
    struct Case {
        std::string command;
        bool success;
        std::string output;
    };
    // Success is false for a non-zero exit and for a death by signal. Invalid bytes become U+FFFD.
    // The `[stderr]` block gets a leading line feed only when standard output is not empty, and
    // "(no output)" appears only when both streams are empty.
    const std::vector<Case> cases{
        {"echo hi", true, "hi\n"},
        {"printf 'a\\n'; printf 'b\\n' >&2", true, "a\n\n[stderr]\nb\n"},
        {"printf a; printf b >&2", true, "a\n[stderr]\nb"},
        {"echo oops >&2", true, "[stderr]\noops\n"},
        {"exit 3", false, "(no output)"},
        {"echo partial; exit 1", false, "partial\n"},
        {"printf 'x\\377y\\n'", true, "x\uFFFDy\n"},
        {"kill -TERM $$", false, "(no output)"},
    };
    for (const auto& c : cases) expect_result(tool("tool_bash", {{"command", c.command}}), c.success, c.output, c.command);
}

TEST_F(HostToolsTest, ShellWorkingFolderAndSpawnFailure) {
    fs::create_directories(root / "inner");
    // `pwd` prints the resolved folder, so the expectation canonicalizes root/inner to match it.
    auto r = tool("tool_bash", {{"command", "pwd"}, {"cwd", path("inner")}});
    expect_result(r, true, fs::canonical(root / "inner").string() + "\n");
    // A cwd that does not exist makes the spawn itself fail, so success is false and the answer is
    // the spawn error rather than any shell output.
    expect_result(tool("tool_bash", {{"command", "echo hi"}, {"cwd", path("absent")}}), false,
                  "Failed to spawn command: No such file or directory (os error 2)");
}

TEST_F(HostToolsTest, ShellOutputLimit) {
    // 200000 bytes on each stream at once: both are drained together, then cut.
    auto big = tool("tool_bash", {{"command", "head -c 200000 /dev/zero | tr '\\0' e >&2 & head -c 200000 /dev/zero | tr '\\0' o; wait"}});
    EXPECT_TRUE(big.success);
    // Standard output alone fills the 100000 bytes, so none of the 200000 bytes written to
    // standard error appear, not even the `[stderr]` marker.
    EXPECT_EQ(big.output, std::string(100000, 'o') + "\n\n[output truncated at 100KB]");

    // The cut never splits a character: 33334 three-byte characters pass 100000 bytes mid-character.
    auto wide = tool("tool_bash", {{"command", "i=0; while [ $i -lt 33334 ]; do printf '\\342\\202\\254'; i=$((i+1)); done"}});
    const std::string marker = "\n\n[output truncated at 100KB]";
    // This guards the substr below against underflow when the output is shorter than the marker.
    ASSERT_GT(wide.output.size(), marker.size());
    std::string kept = wide.output.substr(0, wide.output.size() - marker.size());
    EXPECT_EQ(wide.output.substr(kept.size()), marker);
    EXPECT_LE(kept.size(), 100000u);
    EXPECT_EQ(kept.size() % 3, 0u);
    // 33334 three-byte characters make 100002 bytes. The cut at 100000 falls inside character
    // 33334, so it backs off to 33333 × 3 = 99999 bytes.
    EXPECT_EQ(kept.size(), 99999u);

    auto exact = tool("tool_bash", {{"command", "head -c 100000 /dev/zero | tr '\\0' a"}});
    // Exactly 100000 bytes is within the limit, so the output is neither cut nor marked.
    EXPECT_EQ(exact.output, std::string(100000, 'a'));
}

// The answer the whole output gives: standard output, then standard error
// under its marker, cut at 100000 bytes on a character boundary.
std::string answer_of_whole_output(const std::string& out, const std::string& err) {
    // Invalid bytes are replaced before anything is measured, so the limit applies to the
    // converted text.
    std::string text = utf8::lossy(out);
    if (!err.empty()) text += (text.empty() ? "" : "\n") + std::string("[stderr]\n") + utf8::lossy(err);
    // floor_char_boundary backs off to the start of a character the cut would split. For example,
    // 99999 'a' followed by a three-byte character ends at byte 100002, so 99999 bytes are kept.
    if (text.size() > 100000) return text.substr(0, utf8::floor_char_boundary(text, 100000)) + "\n\n[output truncated at 100KB]";
    // "(no output)" is chosen only when both streams are empty after conversion.
    return text.empty() ? "(no output)" : text;
}

TEST_F(HostToolsTest, ShellLongOutputAnswersAsTheWholeOutputWould) {
    const std::string euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
    struct Case {
        const char* what;
        std::string out, err;
    } cases[] = {
        {"exactly the limit", std::string(100000, 'a'), ""},
        {"one byte past the limit", std::string(100001, 'a'), ""},
        {"a character across the cut", std::string(99999, 'a') + euro + std::string(300000, 'b'), ""},
        {"a character across the end of what is kept", std::string(100002, 'a') + euro + std::string(10, 'b'), ""},
        {"a four-byte character cut short at the end", std::string(100001, 'a') + smile.substr(0, 3), ""},
        {"invalid bytes growing the text", std::string(150000, '\xff'), "e"},
        {"long error output after short output", "short", std::string(50000, 'e') + smile + std::string(200000, 'e')},
        {"long output on both streams", std::string(250000, 'o'), std::string(250000, 'e')},
        {"short output filling the rest with errors", std::string(99990, 'o'), std::string(20, 'e')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("out", c.out);
        write("err", c.err);
        // With cwd set to root, `cat` reads out and err by their bare names. Both streams run in
        // one command, so the result shows how the tool joins them.
        auto r = tool("tool_bash", {{"command", "cat out; cat err >&2"}, {"cwd", root.string()}});
        EXPECT_TRUE(r.success);
        // Each case must match the reference model above byte for byte, including the cut and the
        // marker.
        EXPECT_EQ(r.output, answer_of_whole_output(c.out, c.err));
    }
}

TEST_F(HostToolsTest, ShellOutputPastTheLimitIsNotKept) {
    // 300 MB on each stream: the memory it costs stays far below what one stream holds.
    std::size_t base = test::restart_peak_resident();
    auto r = tool("tool_bash",
                  {{"command", "head -c 300000000 /dev/zero >&2 & head -c 300000000 /dev/zero | tr '\\0' y; wait"}, {"timeoutMs", 600000}});
    // The growth is measured from the peak reset just before the call, so earlier tests do not
    // count.
    std::size_t grown = test::peak_resident_bytes() - base;
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.output, std::string(100000, 'y') + "\n\n[output truncated at 100KB]");
    // 64 << 20 is 64 MiB, far below the 300000000 bytes either stream writes.
    EXPECT_LT(grown, std::size_t{64} << 20);
}

TEST_F(HostToolsTest, ShellTimeOut) {
    fs::path pid_file = home.path() / "bg.pid";
    // A background child keeps the output pipe open after the shell is done. The
    // time-out leaves a busy machine ample time to start it and note its id first.
    auto r = tool("tool_bash", {{"command", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo started"}, {"timeoutMs", 2000}});
    // Output printed before the time-out is kept, followed by a blank line and the time-out
    // notice.
    expect_result(r, false, "started\n\nCommand timed out after 2000ms");
    // The whole group was ended with the time-out, so nothing is left running.
    pid_t pid = std::stoi([&] {
        std::ifstream in(pid_file);
        std::string s;
        in >> s;
        return s;
    }());
    EXPECT_TRUE(test::eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // /proc/<pid>/stat holds "pid (name) state …". The process counts as ended when the file
        // is gone or its state after the closing parenthesis is Z.
        return !stat || line.find(") Z") != std::string::npos;
    }));

    // What the command printed before its time-out is kept, within the usual bound, then the time-out line.
    struct Case {
        std::string command;
        std::string output;
    };
    const std::vector<Case> cases{
        {"echo starting build; sleep 35", "starting build\n\nCommand timed out after 1500ms"},
        {"printf 'no line feed'; echo oops >&2; sleep 35", "no line feed\n[stderr]\noops\n\nCommand timed out after 1500ms"},
        {"sleep 35", "Command timed out after 1500ms"},
        {"head -c 200000 /dev/zero | tr '\\0' o; sleep 35",
         std::string(100000, 'o') + "\n\n[output truncated at 100KB]\n\nCommand timed out after 1500ms"},
    };
    for (const auto& c : cases) expect_result(tool("tool_bash", {{"command", c.command}, {"timeoutMs", 1500}}), false, c.output, c.command);

    // A time-out too large for the clock means no time-out.
    expect_result(tool("tool_bash", {{"command", "echo fine"}, {"timeoutMs", Json(std::numeric_limits<std::uint64_t>::max())}}), true,
                  "fine\n");
    // 9223372036854775807 is the largest signed 64-bit value. Like the unsigned maximum above, it
    // runs with no time-out instead of failing.
    expect_result(tool("tool_bash", {{"command", "echo fine"}, {"timeoutMs", 9223372036854775807LL}}), true, "fine\n");
}

}  // namespace
}  // namespace vt::commands::tools
