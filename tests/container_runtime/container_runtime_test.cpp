/*
 * Exercises the container runtime in two layers: pure text helpers (runtime names, container
 * names, path rebasing, exec output assembly, shell scripts, start arguments) checked against
 * fixed tables, and whole commands driven through a fake engine fixture that records each engine
 * invocation as a pipe-joined string and answers according to pattern rules. Fixture tests install
 * fake binaries, set rules, then call registry commands (directly or from a numbered page) and
 * compare answers, startup stage events and the recorded call list. Several tests depend on order:
 * rules and call logs are reset between cases, and a start must succeed before exec, read, write
 * or stop can reach a container.
 */
#include "container_runtime/container_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "container_runtime/fake_engine_fixture.h"
#include "fakes/event_log.h"
#include "core/command_registry.h"
#include "support/peak_memory.h"
#include "support/eventually.h"
#include "support/run_awaitable.h"
#include "support/test_env.h"
#include "util/log.h"

namespace vt::container_runtime {
namespace {

namespace fs = std::filesystem;
using policies::mount::AllowedRoot;
using policies::mount::MountAllowlist;
using policies::mount::MountPolicyState;

// Each case pairs a runtime path with the display name expected from it; the last case shows a
// path ending in a separator is returned unchanged rather than reduced to an empty name.
TEST(ContainerRuntimeText, DisplayNamesAndContainerNames) {
    struct Case {
        std::string bin, name;
    } cases[] = {{"/opt/homebrew/bin/podman", "podman"},
                 {"C:\\Program Files\\RedHat\\Podman\\podman.exe", "podman"},
                 {"C:\\bin\\Docker.EXE", "docker.exe"},
                 {"docker", "docker"},
                 {"/usr/local/bin/", "/usr/local/bin/"}};
    // The streamed bin makes a failing row name its input in the test output.
    for (const auto& c : cases) EXPECT_EQ(runtime_display_name(c.bin), c.name) << c.bin;
    // Podman detection ignores letter case and directory: the upper-case name under a path still
    // counts.
    EXPECT_TRUE(is_podman_runtime("/usr/bin/PODMAN"));
    EXPECT_FALSE(is_podman_runtime("docker"));

    // Container names keep at most twelve characters of the bot id: the sixteen-character id keeps
    // "0123456789ab", while a three-character id is kept whole.
    EXPECT_EQ(container_name_for("0123456789abcdef"), "vaxo-trel-0123456789ab");
    EXPECT_EQ(container_name_for("abc"), "vaxo-trel-abc");
    // Twelve repeated multi-byte characters followed by "xyz" keep all twelve characters and drop
    // "xyz", so the twelve-character cut counts characters, not bytes, and never splits one.
    EXPECT_EQ(container_name_for("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xyz"),
              "vaxo-trel-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");

    // The candidate list has eight entries, with absolute locations first and the bare names that
    // go through the search path last.
    auto list = runtime_candidates();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[2], "/usr/local/bin/docker");
    EXPECT_EQ(list[6], "docker");
    EXPECT_EQ(list[7], "podman");
    // Pushing a name already in the list leaves the size at eight, so duplicates are not added.
    push_runtime_candidate(list, "docker");
    EXPECT_EQ(list.size(), 8u);
}

// Rebasing maps host paths under the workspace to /workspace and paths under an extra mount to its
// container side; anything else keeps its host path.
TEST(ContainerRuntimeText, RebasePath) {
    // The first mount maps /srv/data to itself read-only; the second maps /srv to /other, so a
    // path can fall under both.
    std::vector<ContainerMount> mounts = {{"/srv/data", "/srv/data", true}, {"/srv", "/other", false}};
    struct Case {
        std::string in, out;
    } cases[] = {{"/home/u/ws", "/workspace"},
                 {"/home/u/ws/", "/workspace"},
                 {"/home/u/ws/src/a.txt", "/workspace/src/a.txt"},
                 {"/home/u/wsx/a", "/home/u/wsx/a"},
                 {"/srv/data/x/y", "/srv/data/x/y"},
                 {"/srv/logs", "/other/logs"},
                 {"/workspace/already", "/workspace/already"},
                 {"/etc/passwd", "/etc/passwd"}};
    // Traced rows: "/home/u/wsx/a" shares the text prefix "/home/u/ws" but not a whole component,
    // so it stays; "/srv/data/x/y" takes the /srv/data mount rather than becoming
    // "/other/data/x/y"; "/workspace/already" is left as given.
    for (const auto& c : cases) EXPECT_EQ(rebase_path(c.in, "/home/u/ws", mounts), c.out) << c.in;
    // The workspace goes first even when a mount contains it.
    EXPECT_EQ(rebase_path("/srv/ws/a", "/srv/ws", mounts), "/workspace/a");
}

// Exec output joins stdout and stderr under a "[stderr]" header, replaces bytes that are not valid
// UTF-8, and cuts at 100000 bytes with a fixed marker.
TEST(ContainerRuntimeText, ExecOutputAndReadScripts) {
    const std::string marker = "\n\n[output truncated at 100KB]";
    EXPECT_EQ(assemble_exec_output("", ""), "(no output)");
    EXPECT_EQ(assemble_exec_output("", "bad"), "[stderr]\nbad");
    EXPECT_EQ(assemble_exec_output("out", "bad"), "out\n[stderr]\nbad");
    // A lone byte that is not valid UTF-8 comes back replaced by a three-byte replacement
    // sequence.
    EXPECT_EQ(assemble_exec_output("a\xff", ""), "a\xef\xbf\xbd");
    std::string exact(100000, 'x');
    // Exactly 100000 bytes is at the limit and passes uncut; one byte more gets the marker.
    EXPECT_EQ(assemble_exec_output(exact, ""), exact);
    EXPECT_EQ(assemble_exec_output(exact + "y", ""), exact + marker);
    // A two-byte character across the cut moves the cut back to its start.
    std::string split(99999, 'x');
    // 99999 bytes plus a two-byte character makes 100001; a cut at 100000 would land inside the
    // character, so only the 99999 bytes are kept before the marker.
    EXPECT_EQ(assemble_exec_output(split + "\xc3\xa9", ""), split + marker);

    // The script opens the file on descriptor 3, prints its resolved path with readlink, and
    // numbers lines with cat -n; the line-range filter is placed between the two halves.
    const std::string opened = "{ readlink -z /proc/self/fd/3 || exit 1; cat -n <&3", on = "; } 3<\"$1\"";
    // An end line with no start line adds no filter, so the whole file is read.
    EXPECT_EQ(read_file_script(std::nullopt, 3), opened + on);
    EXPECT_EQ(read_file_script(5, std::nullopt), opened + " | tail -n +5" + on);
    EXPECT_EQ(read_file_script(5, 3), opened + " | sed -n '5,3p'" + on);
}

// Builds the 32 arguments every start command begins with for a given container name and bot id,
// including the current effective user and group so files written in the workspace belong to the
// host user.
std::vector<std::string> fixed_args(const std::string& name, const std::string& bot) {
    return {"run",
            "-d",
            "--rm",
            "--name",
            name,
            "--label",
            "vaxo-trel.managed=true",
            "--label",
            "vaxo-trel.bot_id=" + bot,
            "--cap-drop",
            "ALL",
            "--security-opt",
            "no-new-privileges",
            "--pids-limit",
            "256",
            "--memory",
            "2g",
            "--user",
            std::to_string(::geteuid()) + ":" + std::to_string(::getegid()),
            "-e",
            "HOME=/workspace",
            "--tmpfs",
            "/tmp:rw,noexec,nosuid,nodev,size=256m",
            "--tmpfs",
            "/run:rw,noexec,nosuid,nodev,size=256m",
            "--tmpfs",
            "/var/tmp:rw,noexec,nosuid,nodev,size=256m",
            "--read-only",
            "--shm-size",
            "256m",
            "-w",
            "/workspace"};
}

// The fixed rows bound the container (processes, memory, the size of its memory
// file systems); the mounts follow, then the covers that hide places inside them.
TEST(ContainerRuntimeText, StartArguments) {
    // The first mount is read-only and should gain a ":ro" suffix; the second is writable and gets
    // none.
    const std::vector<ContainerMount> mounts = {{"/ro", "/ro", true}, {"/rw", "/rw", false}};
    // Covers are mounts placed over paths inside other mounts; both here are read-only.
    const std::vector<ContainerMount> covers = {{"/empty", "/ro/.ssh", true}, {"/dev/null", "/workspace/.env", true}};
    // Only rootless Podman accepts keep-id.
    const std::vector<std::string> keep_id = ::geteuid() != 0 ? std::vector<std::string>{"--userns=keep-id"} : std::vector<std::string>{};
    // Each case lists only what follows the fixed rows, so a change to the fixed rows shows up
    // once in fixed_args rather than in every case.
    struct Case {
        const char* name;
        std::string runtime;
        std::vector<ContainerMount> mounts, covers;
        bool network;
        std::vector<std::string> after_fixed;
    } cases[] = {
        {"docker, network, nothing beside the workspace",
         "docker",
         {},
         {},
         true,
         {"-v", "/ws dir:/workspace", "img", "sh", "-c", kInitScript}},
        {"podman offline with mounts", "/usr/bin/podman", mounts, {}, false, {"--network", "none"}},
        {"covers after every mount",
         "docker",
         mounts,
         covers,
         true,
         {"-v", "/ws dir:/workspace", "-v", "/ro:/ro:ro", "-v", "/rw:/rw", "-v", "/empty:/ro/.ssh:ro", "-v", "/dev/null:/workspace/.env:ro",
          "img", "sh", "-c", kInitScript}},
        {"a cover over the whole workspace in its place",
         "docker",
         {},
         {{"/empty", "/workspace", true}},
         true,
         {"-v", "/empty:/workspace:ro", "img", "sh", "-c", kInitScript}},
    };
    // The offline Podman case is completed here because its keep-id flag depends on the effective
    // user at run time: after "--network none" come keep-id (when not root), then the workspace,
    // the mounts and the image.
    cases[1].after_fixed.insert(cases[1].after_fixed.end(), keep_id.begin(), keep_id.end());
    for (std::string a : {"-v", "/ws dir:/workspace", "-v", "/ro:/ro:ro", "-v", "/rw:/rw", "img", "sh", "-c", kInitScript}) {
        cases[1].after_fixed.push_back(a);
    }
    for (const auto& c : cases) {
        auto expected = fixed_args("vaxo-trel-b", "b");
        // Guards the table's assumption that the fixed part is 32 arguments long before the
        // expected tail is appended.
        ASSERT_EQ(expected.size(), 32u);
        expected.insert(expected.end(), c.after_fixed.begin(), c.after_fixed.end());
        EXPECT_EQ(build_start_args(c.runtime, "b", "vaxo-trel-b", "/ws dir", c.mounts, c.covers, "img", c.network), expected) << c.name;
    }
}

// Wraps the startup clean-up in an awaitable that yields true, so run_awaitable has a value to
// return and the tests can see the coroutine finish.
boost::asio::awaitable<bool> cleanup_task(std::shared_ptr<ContainerRuntime> runtime) {
    co_await run_startup_cleanup(std::move(runtime));
    co_return true;
}

// With no fakes installed, detection returns null; the rule then makes every fake's "info" fail,
// so both candidates are probed and rejected.
TEST_F(FakeEngineTest, DiscoveryProbesInOrderAndCachesOnlySuccess) {
    EXPECT_EQ(call("detect_container_runtime").value, Json(nullptr));
    install("docker");
    install("podman");
    rule("info", 1, "", "Cannot connect to the Docker daemon");
    // Every fake answers the same rule, so neither passes yet.
    EXPECT_EQ(call("detect_container_runtime").value, Json(nullptr));
    // Truncating the rules file removes every rule, so the next probe of docker succeeds.
    std::ofstream(rules) << "";
    EXPECT_EQ(call("detect_container_runtime").value, Json("docker"));
    // A failing rule added after success changes nothing, because the found runtime is cached.
    rule("info", 1);
    EXPECT_EQ(call("detect_container_runtime").value, Json("docker"));  // cached
    // Three probes in all: docker and podman failing once each, then docker succeeding; the cached
    // call adds none.
    EXPECT_EQ(calls(), (std::vector<std::string>{"info", "info", "info"}));

    // An absolute candidate that is a dangling link is skipped without running.
    fs::create_symlink(base / "nowhere", base / "dangling");
    // A runtime built with an explicit candidate list: a dangling link first, then the podman
    // fake.
    ContainerRuntime other(nullptr, {(base / "dangling").string(), (bin / "podman").string()});
    std::ofstream(rules) << "";
    clear_calls();
    EXPECT_EQ(test::run_awaitable(other.resolve_runtime_bin()), (bin / "podman").string());
    // The dangling link produced no probe; only podman's "info" was run.
    EXPECT_EQ(calls(), (std::vector<std::string>{"info"}));
}

// A failed program is not run again under the same name through the search path; a
// different program, or the same file under another name, still is.
TEST_F(FakeEngineTest, DiscoveryRunsEachFailingProgramOnce) {
    // Both fakes fail "info" under the rule below, so each case counts how many distinct programs
    // were probed before giving up.
    install("docker");
    install("podman");
    // A copy is another program; a link elsewhere leads to the same one.
    fs::path copy = base / "copy", link = base / "link";
    fs::create_directories(copy);
    fs::create_directories(link);
    // The copy is a separate file with the same contents, so it counts as a different program from
    // bin/docker.
    fs::copy_file(fs::path(VT_TEST_SOURCE_DIR) / "fakes/container_engine/fake_engine.sh", copy / "docker");
    fs::create_symlink(bin / "docker", link / "docker");
    rule("info", 1);
    struct Case {
        std::vector<std::string> candidates;
        std::size_t probes;
    } cases[] = {
        {{(bin / "docker").string(), "docker", "podman"}, 2},
        {{(bin / "docker").string(), (link / "docker").string(), "docker"}, 1},
        {{(copy / "docker").string(), "docker"}, 2},
        {{(bin / "podman").string(), "docker", "podman"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidates.front() + ", " + c.candidates[1]);
        ContainerRuntime runtime(nullptr, c.candidates);
        clear_calls();
        EXPECT_EQ(test::run_awaitable(runtime.resolve_runtime_bin()), std::nullopt);
        EXPECT_EQ(calls(), std::vector<std::string>(c.probes, "info"));
    }
}

// A successful start answers with the container's details and emits the stages prepare, start and
// ready in that order.
TEST_F(FakeEngineTest, StartReportsStagesAndRunsExactCommands) {
    install("podman");
    auto answer = start("0123456789abcdef", {{"image", "alpine:3"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["container_name"], "vaxo-trel-0123456789ab");
    EXPECT_EQ(answer.value["runtime_bin"], "podman");
    EXPECT_EQ(answer.value["workspace_host"], workspace.string());
    EXPECT_EQ(answer.value["workspace_container"], "/workspace");
    EXPECT_EQ(answer.value["image"], "alpine:3");
    EXPECT_EQ(stages(), (std::vector<std::string>{"prepare", "start", "ready"}));
    auto ready = events.of("trel:bot-startup").back();
    EXPECT_EQ(ready, Json::parse(R"({"bot_id":"0123456789abcdef","stage":"ready","progress":1.0,)"
                                 R"("message":"Container is ready.","status":"completed"})"));

    // Rebuilds the expected run call from build_start_args in the recorded pipe-joined form; the
    // start uses the network-off argument set with no mounts or covers.
    std::string run = "run";
    for (const auto& a :
         build_start_args("podman", "0123456789abcdef", "vaxo-trel-0123456789ab", workspace.string(), {}, {}, "alpine:3", false)) {
        if (a != "run") run += "|" + a;
    }
    // Before the run: the engine probe, an image check, a search for helper containers labelled
    // for this container, and a forced removal of any leftover container with the same name.
    std::vector<std::string> expected{"info", "image|inspect|alpine:3", "ps|-aq|--filter|label=vaxo-trel.helper_for=vaxo-trel-0123456789ab",
                                      "rm|-f|vaxo-trel-0123456789ab"};
    // Rootless Podman is asked once, before the run, which of the container's limits its cgroups hold.
    if (::geteuid() != 0) expected.push_back("info|--format|{{json .Host.CgroupControllers}}");
    expected.push_back(run);
    EXPECT_EQ(calls(), expected);
}

// Each rule row is a command pattern, an exit code, stdout and stderr for the fake to produce.
TEST_F(FakeEngineTest, StartFailuresSendOneErrorEvent) {
    struct Case {
        std::vector<std::array<std::string, 4>> rules;
        Json extra;
        std::vector<std::string> stages;
        std::string error;
    } cases[] = {
        {{{"image inspect *", "1", "", ""}, {"pull *", "1", "  net down \n", ""}},
         Json::object(),
         {"prepare", "pull-image", "error"},
         "The container image 'debian:bookworm-slim' is not on this computer and could not be downloaded. Check the network connection and "
         "try again."},
        {{{"image inspect curlimages*", "1", "", ""}, {"pull *", "125", "", "denied\n"}},
         Json::object(),
         {"prepare", "pull-web-helper", "error"},
         "The container image 'curlimages/curl:8.12.1' is not on this computer and could not be downloaded. Check the network connection "
         "and try again."},
        {{{"rm -f *", "1", "", "Error: no such container x\n"}, {"run *", "125", "", " bad mount \n"}},
         Json::object(),
         {"prepare", "start", "error"},
         "Container start failed: bad mount"},
        {{{"rm -f *", "1", "", "permission denied\n"}},
         Json::object(),
         {"prepare", "error"},
         "Failed to clean up container name 'vaxo-trel-bot-1': permission denied"},
    };
    install("docker");
    for (const auto& c : cases) {
        set_rules(c.rules);
        events.clear();
        // The helper image case cannot be reached through the start command here, so that case
        // calls runtime->start directly and turns its error into an answer.
        bool web = c.stages[1] == "pull-web-helper";
        auto answer = web ? test::Answer{} : start("bot-1", c.extra);
        if (web) {
            auto r = test::run_awaitable(runtime->start("bot-1", workspace.string(), true, true));
            answer.ok = false;
            answer.value = Json(r.error());
        }
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json(c.error));
        EXPECT_EQ(stages(), c.stages);
        EXPECT_EQ(events.of("trel:bot-startup").back()["status"], "failed");
        // Whatever stage failed, no container record is left for the bot.
        EXPECT_FALSE(runtime->container_of("bot-1"));
    }
}

TEST_F(FakeEngineTest, ExecOutputPastTheLimitIsNotKept) {
    install("docker");
    ASSERT_TRUE(start().ok);
    // 300 MB on each stream: the answer is the cut one, and the memory it costs
    // stays far below what one stream holds.
    std::size_t base = test::restart_peak_resident();
    // Both streams run concurrently for 300 MB each; the wait keeps the shell alive until both
    // have finished.
    auto ran = call("container_exec", {{"botId", "bot-1"},
                                       {"command", "head -c 300000000 /dev/zero >&2 & head -c 300000000 /dev/zero | tr '\\0' y; wait"},
                                       {"timeoutMs", 600000}});
    std::size_t grown = test::peak_resident_bytes() - base;
    ASSERT_TRUE(ran.ok) << ran.value;
    // Only the first 100000 stdout bytes and the marker come back; the stderr stream contributes
    // nothing once the cut output is full.
    EXPECT_EQ(ran.value["output"], std::string(100000, 'y') + "\n\n[output truncated at 100KB]");
    EXPECT_TRUE(ran.value["success"].get<bool>());
    // The peak grows by under 64 MiB (64 << 20 bytes), far less than one 300 MB stream, so output
    // past the limit is discarded as it arrives rather than collected.
    EXPECT_LT(grown, std::size_t{64} << 20);
}

TEST_F(FakeEngineTest, ExecReadAndWriteInsideTheContainer) {
    install("docker");
    // Before any start, exec answers with a plain sentence naming the bot.
    EXPECT_EQ(call("container_exec", {{"botId", "bot-1"}, {"command", "true"}}).value, Json("No container for bot 'bot-1'"));
    ASSERT_TRUE(start().ok);
    clear_calls();

    // The host cwd under the workspace is rebased to /workspace/sub for the engine's --workdir.
    auto ran =
        call("container_exec", {{"botId", "bot-1"}, {"command", "echo out; echo err >&2; exit 3"}, {"cwd", (workspace / "sub").string()}});
    ASSERT_TRUE(ran.ok) << ran.value;
    // Exit code 3 gives success false; the output is "out\n", then "\n[stderr]\n", then "err\n".
    EXPECT_EQ(ran.value, Json::parse(R"({"success":false,"output":"out\n\n[stderr]\nerr\n"})"));
    // The command travels as a positional argument after kCommandScript and "sh", so the outer
    // shell never parses the bot's text.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{std::string("exec|--env|VAXO_TREL_CALL=0|--workdir|/workspace/sub|vaxo-trel-bot-1|sh|-c|") +
                                        kCommandScript + "|sh|echo out; echo err >&2; exit 3"}));
    auto quiet = call("container_exec", {{"botId", "bot-1"}, {"command", "true"}});
    EXPECT_EQ(quiet.value, Json::parse(R"j({"success":true,"output":"(no output)"})j"));
    // (Long enough for the command to have begun: one the engine has not begun by then is the engine's to answer for.)
    auto slow = call("container_exec", {{"botId", "bot-1"}, {"command", "exec sleep 30"}, {"timeoutMs", 2000}});
    // The timeout answer names the limit in milliseconds.
    EXPECT_EQ(slow.value, Json::parse(R"({"success":false,"output":"Command timed out after 2000ms"})"));

    // Files outside every mount keep their host path, which the fake engine serves.
    fs::path dir = base / "files";
    // The file name holds a quote and a command substitution; the checks below show that neither
    // is evaluated.
    std::string odd = (dir / "it's $(touch pwned).txt").string();
    clear_calls();
    auto wrote = call("container_write_file", {{"botId", "bot-1"}, {"path", odd}, {"content", "a\nb\nc\nd\ne\nf\n"}});
    // Twelve bytes: six letters, each followed by a newline.
    EXPECT_EQ(wrote.value["output"], "Successfully wrote 12 bytes to " + odd);
    // Where the path lands is judged first; the file is then written only where it was judged.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           std::string("exec|--workdir|/workspace|vaxo-trel-bot-1|sh|-c|") + kLandingScript + "|sh|" + odd,
                           "exec|vaxo-trel-bot-1|mkdir|-p|--|" + dir.string(),
                           std::string("exec|-i|--workdir|/workspace|vaxo-trel-bot-1|sh|-c|") + kWriteAtLandingScript + "|sh|" + odd}));
    // The substitution never ran: no "pwned" file appears in the workspace or the working
    // directory.
    EXPECT_FALSE(fs::exists(base / "ws" / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    struct Case {
        Json extra;
        std::string output;
    } cases[] = {{Json::object(), "     1\ta\n     2\tb\n     3\tc\n     4\td\n     5\te\n     6\tf\n"},
                 {{{"startLine", 5}}, "     5\te\n     6\tf\n"},
                 {{{"startLine", 2}, {"endLine", 3}}, "     2\tb\n     3\tc\n"},
                 {{{"startLine", 5}, {"endLine", 3}}, "     5\te\n"},
                 {{{"endLine", 2}}, "     1\ta\n     2\tb\n     3\tc\n     4\td\n     5\te\n     6\tf\n"}};
    for (const auto& c : cases) {
        Json args = {{"botId", "bot-1"}, {"path", odd}};
        // update merges the case's optional range keys into the base arguments.
        args.update(c.extra);
        auto read = call("container_read_file", args);
        EXPECT_EQ(read.value, Json({{"success", true}, {"output", c.output}})) << c.extra;
    }
    auto missing = call("container_read_file", {{"botId", "bot-1"}, {"path", (dir / "none").string()}});
    EXPECT_FALSE(missing.value["success"].get<bool>());
    // rfind with position 0 checks for a prefix: a missing file's answer begins with the stderr
    // header.
    EXPECT_EQ(missing.value["output"].get<std::string>().rfind("[stderr]\n", 0), 0u);

    // Empty content still creates every missing parent directory and an empty file.
    auto empty = call("container_write_file", {{"botId", "bot-1"}, {"path", (dir / "new/deep/e.txt").string()}, {"content", ""}});
    EXPECT_EQ(empty.value["output"], "Successfully wrote 0 bytes to " + (dir / "new/deep/e.txt").string());
    EXPECT_TRUE(fs::exists(dir / "new/deep/e.txt"));

    // The rule makes the parent-directory step fail, so the write stops there and quotes mkdir's
    // stderr with its newline trimmed.
    rule("exec vaxo-trel-bot-1 mkdir *", 1, "", "mkdir: read-only file system\n");
    auto refused = call("container_write_file", {{"botId", "bot-1"}, {"path", "/ro/x"}, {"content", "x"}});
    EXPECT_EQ(refused.value,
              Json::parse(R"({"success":false,"output":"Failed to create parent directory: mkdir: read-only file system"})"));
}

// An engine that hangs (a wrapper on the search path that never answers) is
// ended at each command's time limit: every door answers with a sentence.
TEST_F(FakeEngineTest, AHungEngineIsEndedAtItsTimeLimit) {
    install("docker");
    ASSERT_TRUE(start().ok);
    // Sets each engine limit to 300 ms so the sleeping rules below are cut short quickly.
    runtime->set_engine_limits({std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    const std::string late = "The container engine did not answer within 1 second";
    struct Case {
        std::vector<std::array<std::string, 4>> rules;
        std::string command;
        std::string sentence;
    } cases[] = {
        {{{"image inspect *", "sleep600", "", ""}}, "start_container", "Failed to inspect image 'debian:bookworm-slim': " + late},
        {{{"image inspect *", "1", "", ""}, {"pull *", "sleep600", "", ""}},
         "start_container",
         "Failed to pull debian:bookworm-slim: " + late},
        {{{"ps *", "sleep600", "", ""}, {"rm *", "sleep600", "", ""}},
         "start_container",
         "Failed to clean up container name 'vaxo-trel-bot-1': " + late},
        {{{"run *", "sleep600", "", ""}}, "start_container", "Failed to start container: " + late},
        {{{"rm *", "sleep600", "", ""}}, "stop_container", "Failed to stop container: " + late},
    };
    // Each case starts from an answering engine, starts the container, then makes one step hang,
    // so the failing command meets a live container record.
    for (const auto& c : cases) {
        set_rules({});
        ASSERT_TRUE(start().ok);
        set_rules(c.rules);
        Json args = {{"botId", "bot-1"}};
        if (c.command == "start_container") args["workspacePath"] = workspace.string();
        // The 60-second bound on the call is far above the engine limit, so a pass shows the
        // runtime ended the hung step itself.
        auto answer = test::call(app, registry, c.command, args, std::chrono::seconds(60));
        EXPECT_FALSE(answer.ok) << c.sentence;
        EXPECT_EQ(answer.value, Json(c.sentence));
    }
    // The stop case left the engine unanswered, so the record had to stay.
    EXPECT_TRUE(runtime->container_of("bot-1")) << "a stop the engine did not answer forgot the container";
    // A command the engine answers nothing for (nor for its end) did not run too long: the engine held it.
    set_rules({});
    ASSERT_TRUE(start().ok);
    // Every exec hangs here, including the one that would end the command, and the answer is the
    // engine sentence.
    set_rules({{"exec *", "sleep600", "", ""}});
    auto held = test::call(app, registry, "container_exec", {{"botId", "bot-1"}, {"command", "echo hi"}, {"timeoutMs", 300}},
                           std::chrono::seconds(60));
    EXPECT_EQ(held.value, (Json{{"success", false}, {"output", late}}));
    // The engine holds the command's own call but answers its end, which finds
    // nothing of the command running: the engine is named, not the command.
    set_rules({{"exec --env *", "sleep600", "", ""}});
    auto never_ran = test::call(app, registry, "container_exec", {{"botId", "bot-1"}, {"command", "echo hi"}, {"timeoutMs", 300}},
                                std::chrono::seconds(60));
    EXPECT_EQ(never_ran.value, (Json{{"success", false}, {"output", late}}));
}

// A stop while the engine is still starting the container wins: the start ends,
// removes what it may have made, and the stop does not wait for the engine.
TEST_F(FakeEngineTest, AStopEndsAStartUnderWay) {
    install("docker");
    // The run hangs, so the start is still waiting on the engine when the stop arrives.
    set_rules({{"run *", "sleep600", "", ""}});
    // Called from page 1 so the start runs in the background and yields a future.
    auto starting = test::call_from_page(app, registry, 1, "start_container", {{"botId", "bot-1"}, {"workspacePath", workspace.string()}});
    // Waits until a recorded call begins with "run|", so the stop is known to land during the run.
    ASSERT_TRUE(test::eventually([&] {
        auto all = calls();
        return std::any_of(all.begin(), all.end(), [](const std::string& c) { return c.rfind("run|", 0) == 0; });
    })) << "the start did not reach the engine's run";
    auto stopped = test::call(app, registry, "stop_container", {{"botId", "bot-1"}}, std::chrono::seconds(60));
    EXPECT_TRUE(stopped.ok) << stopped.value;
    // The start must return within 60 seconds of the stop, although its run would sleep for 600.
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the start held on after the stop";
    auto started = starting.get();
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(started.value, Json("The bot was stopped while its container was starting"));
    EXPECT_EQ(stages().back(), "error");
    EXPECT_FALSE(runtime->container_of("bot-1"));
    // The last engine call is the forced removal of anything the interrupted run may have made.
    EXPECT_EQ(calls().back(), "rm|-f|vaxo-trel-bot-1");
}

// The page that asked for a command goes (as a Stop does): the command's whole
// session ends, not only the engine's client, and the answer says it stopped.
TEST_F(FakeEngineTest, ACancelledCommandEndsItsWholeSession) {
    install("docker");
    ASSERT_TRUE(start().ok);
    const fs::path pid_file = base / "pid";
    // The command backgrounds a long sleep, records its pid in a file and waits, so the pid
    // identifies a child that outlives a kill of the shell alone.
    auto running = test::call_from_page(
        app, registry, 7, "container_exec",
        {{"botId", "bot-1"}, {"command", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait"}, {"timeoutMs", 600000}});
    // Waits for a non-empty pid file so the read below sees a whole number.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; })) << "the command did not start";
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // Page 7 going away cancels the call it made.
    app.page_gone(7);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(running.get().value, Json::parse(R"({"success":false,"output":"Command stopped"})"));
    // kill with signal 0 only checks whether the process exists; once it fails, the child is gone.
    EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; })) << "the command's child outlived the stop";
}

// The engine lost the bot's container (removed from outside): the runtime
// starts a new one and never hands the engine's own text to the bot's chat.
TEST_F(FakeEngineTest, AContainerRemovedFromOutsideIsStartedAgain) {
    install("docker");
    ASSERT_TRUE(start().ok);
    // Every exec fails as if the container were gone, and inspection confirms it, so each command
    // tries a new start.
    set_rules({{"exec *", "125", "", "Error: no container with name or ID \"vaxo-trel-bot-1\" found: no such container\n"},
               {"container inspect *", "125", "", "Error: no such container\n"}});
    clear_calls();
    for (const auto& [command, args] :
         std::vector<std::pair<std::string, Json>>{{"container_exec", {{"command", "true"}}},
                                                   {"container_read_file", {{"path", "/x"}}},
                                                   {"container_write_file", {{"path", "/x"}, {"content", "x"}}}}) {
        Json full = args;
        full["botId"] = "bot-1";
        auto answer = call(command, full);
        // The engine's raw error text must not appear in any answer.
        EXPECT_EQ(answer.value.dump().find("no container with name"), std::string::npos) << command << answer.value;
        EXPECT_NE(answer.value.dump().find("The bot's container was removed and could not be started again"), std::string::npos)
            << command << answer.value;
    }
    // Each call started the container again before it gave up.
    auto all = calls();
    // Three commands, three runs: each command restarted the container once, then gave up when the
    // new one was not found either.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("run|", 0) == 0; }), 3);
}

// Two calls that each find a new place to cover while the container is being
// started again share that start: neither ends the other's, and both are answered.
TEST_F(FakeEngineTest, CallsThatRenewTheCoversTogetherShareOneStart) {
    install("docker");
    // No watch of the folders (as past its limit): each call checks the covers itself.
    runtime->set_watch_limit(0);
    ASSERT_TRUE(start().ok);
    // A blocked name added after the start needs a new cover, which needs a new start.
    std::ofstream(workspace / ".env") << "x";
    // Each run takes two seconds, long enough for both calls to arrive while the first restart is
    // still running.
    set_rules({{"run *", "sleep2", "", ""}});
    clear_calls();
    auto first = test::call_from_page(app, registry, 1, "container_exec", {{"botId", "bot-1"}, {"command", "echo one"}});
    auto second = test::call_from_page(app, registry, 2, "container_exec", {{"botId", "bot-1"}, {"command", "echo two"}});
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(first.get().value, Json::parse(R"({"success":true,"output":"one\n"})"));
    EXPECT_EQ(second.get().value, Json::parse(R"({"success":true,"output":"two\n"})"));
    auto all = calls();
    // One run served both calls.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("run|", 0) == 0; }), 1);
}

// A chat command that makes more blocked names than a container may cover
// leaves the bot working: the watch of its folders has the container started
// again with the folder that holds them covered whole.
TEST_F(FakeEngineTest, ManyBlockedNamesAreCoveredByTheirFolder) {
    install("docker");
    ASSERT_TRUE(start().ok);
    // (The fake engine runs commands on this host, where the workspace has its own path.)
    auto made = call("container_exec",
                     {{"botId", "bot-1"},
                      {"command", "cd '" + workspace.string() +
                                      "' && mkdir many && cd many && i=0; while [ $i -le 1000 ]; do echo x > $i.env; i=$((i+1)); done"}});
    ASSERT_TRUE(made.ok) << made.value;
    // Returns the most recent recorded run call, or an empty string if none.
    auto last_run = [&] {
        std::string run;
        for (const auto& c : calls()) {
            if (c.rfind("run|", 0) == 0) run = c;
        }
        return run;
    };
    // The watch restarts the container with the folder "many" covered read-only as a whole.
    ASSERT_TRUE(test::eventually([&] { return last_run().find(":/workspace/many:ro|") != std::string::npos; }))
        << "the container was not started again: " << last_run();
    // No single .env cover remains in the new run's arguments.
    EXPECT_EQ(last_run().find(".env"), std::string::npos) << last_run();
    auto answer = call("container_exec", {{"botId", "bot-1"}, {"command", "echo alive"}});
    EXPECT_EQ(answer.value, Json::parse(R"({"success":true,"output":"alive\n"})"));
}

// With the folders watched, a call walks them only when something moved there,
// and a blocked file the host saves after the start is covered with no call:
// the container is held (paused, or ended where the engine cannot pause it),
// its covers checked, and it goes on or is started again.
TEST_F(FakeEngineTest, TheWatchRenewsTheCoversWithNoCall) {
    install("podman");
    // A blocked file present before the start is covered from the first run.
    std::ofstream(workspace / "covered.env") << "old";
    ASSERT_TRUE(start().ok);
    const std::string name = "vaxo-trel-bot-1";
    auto echo = [&] {
        auto answer = call("container_exec", {{"botId", "bot-1"}, {"command", "echo hi"}});
        EXPECT_EQ(answer.value, Json::parse(R"({"success":true,"output":"hi\n"})"));
    };
    // Once the watch has read every event and the covers were checked since.
    auto settled = [&] {
        return test::eventually([&] {
            auto info = runtime->container_of("bot-1");
            return info && info->watch && info->watch->unchanged_since(info->covers_seen);
        });
    };
    ASSERT_TRUE(settled());
    // cover_walks counts folder walks; with nothing changed two echo calls must add none.
    std::uint64_t walks = runtime->cover_walks();
    echo();
    echo();
    EXPECT_EQ(runtime->cover_walks(), walks) << "a call walked the folders with nothing moved there";

    struct Row {
        std::string name;
        bool engine_pauses;
        std::function<void()> act;
        bool started_again;
        std::string covered;  // a cover the new container gets
    } rows[] = {
        {"a covered file written in place", true, [&] { std::ofstream(workspace / "covered.env") << "new"; }, false, ""},
        {"a covered file replaced as editors save it", true,
         [&] {
             // Writing a new file and renaming it over the covered one replaces the file, and the
             // container is started again with the cover.
             std::ofstream(workspace / "save.tmp") << "SECRET";
             fs::rename(workspace / "save.tmp", workspace / "covered.env");
         },
         true, "/dev/null:/workspace/covered.env:ro"},
        {"a blocked file made in a folder made after the start", true,
         [&] {
             fs::create_directories(workspace / "later");
             std::ofstream(workspace / "later" / "made.env") << "x";
         },
         true, "/dev/null:/workspace/later/made.env:ro"},
        {"a covered file written in place, where the engine cannot pause", false,
         [&] { std::ofstream(workspace / "covered.env") << "newer"; }, true, "/dev/null:/workspace/covered.env:ro"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        set_rules({});
        if (!row.engine_pauses) set_rules({{"pause *", "125", "", "Error: cannot pause without using Cgroups\n"}});
        clear_calls();
        // The generation changes when the container is started again; rows that expect no restart
        // wait for the unpause instead.
        const std::uint64_t generation = runtime->container_of("bot-1")->generation;
        row.act();
        auto has = [&](const std::string& prefix) {
            auto all = calls();
            return std::any_of(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
        };
        ASSERT_TRUE(test::eventually([&] {
            return row.started_again ? runtime->container_of("bot-1")->generation != generation : has("unpause|" + name);
        })) << "the covers were not renewed";
        ASSERT_TRUE(settled());
        auto all = calls();
        ASSERT_FALSE(all.empty());
        // Every renewal begins with a pause attempt, whether or not the engine manages it.
        EXPECT_EQ(all[0], "pause|" + name);
        // Kill appears only where the engine could not pause.
        EXPECT_EQ(has("kill|" + name), !row.engine_pauses);
        EXPECT_EQ(has("unpause|"), !row.started_again);
        auto run = std::find_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("run|", 0) == 0; });
        ASSERT_EQ(run != all.end(), row.started_again);
        if (row.started_again) {
            EXPECT_NE(run->find(row.covered), std::string::npos) << *run;
        }
        // After each renewal the watch is settled, so the next call must not walk the folders.
        walks = runtime->cover_walks();
        echo();
        EXPECT_EQ(runtime->cover_walks(), walks) << "a call walked the folders with nothing moved there since the renewal";
    }
}

// Without a whole watch (past its limit of folders) each call walks the folders.
TEST_F(FakeEngineTest, WithoutAWholeWatchEachCallWalksTheFolders) {
    install("docker");
    // A watch limit of 0 leaves the watch partial, so calls cannot rely on it.
    runtime->set_watch_limit(0);
    ASSERT_TRUE(start().ok);
    auto info = runtime->container_of("bot-1");
    ASSERT_TRUE(info && info->watch);
    EXPECT_FALSE(info->watch->whole());
    const std::uint64_t walks = runtime->cover_walks();
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(call("container_exec", {{"botId", "bot-1"}, {"command", "true"}}).ok);
    // Each of the two calls walked the folders once.
    EXPECT_EQ(runtime->cover_walks(), walks + 2);
}

TEST_F(FakeEngineTest, AnEngineThatCannotBeRunGivesEachCommandsSentence) {
    // With no fake installed, discovery finds nothing and the start fails after prepare.
    auto none = start();
    EXPECT_EQ(none.value, Json("No container runtime found. Install Docker or Podman."));
    EXPECT_EQ(stages(), (std::vector<std::string>{"prepare", "error"}));
    install("docker");
    ASSERT_TRUE(start().ok);
    // The engine found at start-up disappears: every later run fails to start.
    fs::remove(bin / "docker");
    // Each later command fails to launch the removed binary and quotes the operating system's
    // error after its own prefix.
    const std::string gone = "No such file or directory (os error 2)";
    struct Case {
        std::string command;
        Json args;
        std::string sentence;
    } cases[] = {
        {"container_exec", {{"command", "true"}}, "Failed to exec in container: " + gone},
        {"container_read_file", {{"path", "/x"}}, "Failed to exec in container: " + gone},
        {"container_write_file", {{"path", "/x"}, {"content", "x"}}, "Failed to write file in container: " + gone},
        {"start_container", {{"workspacePath", workspace.string()}}, "Failed to inspect image 'debian:bookworm-slim': " + gone},
        {"stop_container", Json::object(), "Failed to stop container: " + gone},
    };
    for (const auto& c : cases) {
        Json args = c.args;
        args["botId"] = "bot-1";
        auto answer = call(c.command, args);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.value, Json(c.sentence)) << c.command;
    }
}

TEST_F(FakeEngineTest, WriteReportsTheEnginesError) {
    install("docker");
    ASSERT_TRUE(start().ok);
    // The pattern matches only the stdin-fed exec that writes the content, so the landing and
    // mkdir steps succeed.
    rule("exec -i *", 1, "", "sh: 1: cannot create /ro/x: Read-only file system\n");
    auto refused = call("container_write_file", {{"botId", "bot-1"}, {"path", "/ro/x"}, {"content", "x"}});
    EXPECT_EQ(refused.value,
              Json::parse(R"({"success":false,"output":"Write failed: sh: 1: cannot create /ro/x: Read-only file system"})"));
}

TEST_F(FakeEngineTest, BlockedPathsAreRefusedBeforeTheLookup) {
    // A workspace link to a key that does not exist yet is judged where it points.
    fs::create_directories(workspace);
    const std::string link = (workspace / "notes.txt").string();
    fs::create_symlink(base / ".ssh" / "authorized_keys", link);
    for (std::string cmd : {"container_read_file", "container_write_file"}) {
        for (const std::string& path : {std::string("/home/u/.ssh/id_rsa"), link}) {
            // Bot "none" has no container, yet both answers are the blocked-path sentence with ok
            // true, so the path check runs before the container lookup.
            auto answer = call(cmd, {{"botId", "none"}, {"path", path}, {"content", "x"}});
            EXPECT_TRUE(answer.ok);
            EXPECT_EQ(answer.value,
                      (Json{{"success", false}, {"output", "Access denied: path '" + path + "' is blocked for security reasons"}}))
                << cmd << " " << path;
        }
    }
    // A path that is not blocked reaches the lookup and gets the no-container sentence.
    EXPECT_EQ(call("container_read_file", {{"botId", "none"}, {"path", "/x"}}).value, Json("No container for bot 'none'"));
}

TEST_F(FakeEngineTest, StopForgetsTheRecordOnceTheContainerIsGone) {
    install("docker");
    // Stopping a bot with no record answers null and runs nothing on the engine.
    EXPECT_EQ(call("stop_container", {{"botId", "bot-1"}}).value, Json(nullptr));
    EXPECT_TRUE(calls().empty());
    ASSERT_TRUE(start().ok);
    clear_calls();
    EXPECT_EQ(call("stop_container", {{"botId", "bot-1"}}).value, Json(nullptr));
    // Its web helpers first: the engine keeps a container that another one depends on.
    EXPECT_EQ(calls(), (std::vector<std::string>{"ps|-aq|--filter|label=vaxo-trel.helper_for=vaxo-trel-bot-1", "rm|-f|vaxo-trel-bot-1"}));
    // A second stop after a successful one is also null.
    EXPECT_EQ(call("stop_container", {{"botId", "bot-1"}}).value, Json(nullptr));

    // A refused removal of a container the engine no longer has is a stop.
    ASSERT_TRUE(start().ok);
    // The removal fails, and inspection reports the container gone, so the stop counts as done.
    rule("rm -f *", 1, "", "Error: No such container: vaxo-trel-bot-1\n");
    rule("container inspect *", 125, "", "Error: No such container: vaxo-trel-bot-1\n");
    EXPECT_EQ(call("stop_container", {{"botId", "bot-1"}}).value, Json(nullptr));
    EXPECT_FALSE(runtime->container_of("bot-1"));

    // One the engine still runs stays the bot's, so a later stop removes it.
    set_rules({});
    ASSERT_TRUE(start().ok);
    // Inspection exits 0 with "true", so the container still exists and the refused removal is an
    // error.
    set_rules({{"rm -f *", "1", "", "Error: container is paused\n"}, {"container inspect *", "0", "true\n", ""}});
    auto refused = call("stop_container", {{"botId", "bot-1"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, Json("Failed to stop container: Error: container is paused"));
    // The record stays, and the stop after the rules are cleared removes it.
    EXPECT_TRUE(runtime->container_of("bot-1"));
    set_rules({});
    clear_calls();
    EXPECT_EQ(call("stop_container", {{"botId", "bot-1"}}).value, Json(nullptr));
    EXPECT_EQ(calls().back(), "rm|-f|vaxo-trel-bot-1");
    EXPECT_FALSE(runtime->container_of("bot-1"));
}

TEST_F(FakeEngineTest, StaleContainerCleanup) {
    // With no engine installed there is nothing to clean, and the result is success.
    EXPECT_TRUE(test::run_awaitable(runtime->cleanup_stale_containers()));  // no engine: nothing to do
    install("docker");
    // Rule stdout uses written escapes that the fake turns into line breaks; the helper rule
    // precedes the generic ps rule.
    set_rules({{"ps -aq --filter label=vaxo-trel.helper=true", "0", "h1\\n", ""}, {"ps *", "0", "abc\\r\\n  def  \\n\\n", ""}});
    ASSERT_TRUE(test::run_awaitable(runtime->cleanup_stale_containers()));
    // Web helpers first, as their bots' containers cannot go while they are there.
    EXPECT_EQ(calls(), (std::vector<std::string>{"info", "ps|-aq|--filter|label=vaxo-trel.helper=true", "rm|-f|h1",
                                                 "ps|-aq|--filter|label=vaxo-trel.managed=true", "rm|-f|abc|def"}));

    // Listings of only blank lines produce no removal calls; discovery is cached, so "info" is not
    // run again.
    set_rules({{"ps *", "0", "\\n  \\n", ""}});
    clear_calls();
    ASSERT_TRUE(test::run_awaitable(runtime->cleanup_stale_containers()));
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"ps|-aq|--filter|label=vaxo-trel.helper=true", "ps|-aq|--filter|label=vaxo-trel.managed=true"}));

    set_rules({{"ps *", "1", "", " cannot connect \\n"}});
    auto listed = test::run_awaitable(runtime->cleanup_stale_containers());
    ASSERT_FALSE(listed);
    // The listing's stderr is trimmed and quoted after a fixed prefix.
    EXPECT_EQ(listed.error(), "Failed to list stale containers: cannot connect");
    set_rules({{"ps *", "0", "abc", ""}, {"rm *", "1", "", "busy"}});
    auto removed = test::run_awaitable(runtime->cleanup_stale_containers());
    ASSERT_FALSE(removed);
    // A failed removal has its own prefix.
    EXPECT_EQ(removed.error(), "Failed to clean up stale containers: busy");
}

TEST_F(FakeEngineTest, AFailedStartupCleanupWarnsOnceUnderTheAppTarget) {
    install("docker");
    set_rules({{"ps *", "1", "", "cannot connect"}});
    // The sink keeps the last 100 lines, formatted as logger name, level and message, so the test
    // sees which logger wrote.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    sink->set_pattern("%n|%l|%v");
    std::vector<std::shared_ptr<spdlog::logger>> loggers = {log::get("vaxo_trel_lib"), log::get("vaxo_trel_lib::container_runtime")};
    // The sink is added to both the app logger and the container logger and removed after, so a
    // line under either would show.
    for (auto& logger : loggers) logger->sinks().push_back(sink);
    // cleanup_task yields true even though the listing fails: the failure is logged, not returned.
    EXPECT_TRUE(test::run_awaitable(cleanup_task(runtime)));
    // Start-up may ask for the clean-up more than once; it runs once.
    EXPECT_TRUE(test::run_awaitable(cleanup_task(runtime)));
    for (auto& logger : loggers) logger->sinks().pop_back();
    auto lines = sink->last_formatted();
    // Strips the trailing line break each formatted line carries.
    for (auto& line : lines) line.erase(line.find_last_not_of("\r\n") + 1);
    // Exactly one warning line, under the app logger: the second request did not run the clean-up
    // again.
    EXPECT_EQ(lines, (std::vector<std::string>{"vaxo_trel_lib|warning|[container] failed to clean up stale containers: "
                                               "Failed to list stale containers: cannot connect"}));
}

TEST_F(FakeEngineTest, StartsWaitForTheCleanup) {
    install("docker");
    // A closed gate holds any start until the startup clean-up has run.
    runtime->close_start_gate();
    // The start runs on its own thread because it blocks at the gate.
    auto pending = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(test::eventually([&] { return runtime->starts_at_gate() == 1; }));
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The held start has reached no engine call.
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(test::run_awaitable(cleanup_task(runtime)));
    EXPECT_TRUE(pending.get().ok);
    auto log = calls();
    ASSERT_GE(log.size(), 3u);
    // After the first call come the two clean-up listings, helpers first, so the clean-up ran
    // before the start's own engine calls.
    EXPECT_EQ(log[1], "ps|-aq|--filter|label=vaxo-trel.helper=true");
    EXPECT_EQ(log[2], "ps|-aq|--filter|label=vaxo-trel.managed=true");
}

}  // namespace
}  // namespace vt::container_runtime
