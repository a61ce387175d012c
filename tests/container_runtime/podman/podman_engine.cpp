// The container runtime against a real rootless Podman, with the two images
// imported locally (scripts/setup-test-podman.sh). Runs as the unprivileged
// test user through run_podman_tests.sh; fails, with the reason, when no engine
// runs here (the test command sets one up).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "commands/tools/host_tools.h"
#include "commands/tools/web_search.h"
#include "container_runtime/container_runtime.h"
#include "container_runtime/network_helper.h"
#include "policies/mount/mount_policy.h"
#include "fakes/event_log.h"
#include "support/eventually.h"
#include "support/run_awaitable.h"
#include "support/test_env.h"
#include "util/child_process.h"
#include "util/log.h"

namespace vt::container_runtime {
namespace {

namespace fs = std::filesystem;
using policies::mount::AllowedRoot;
using policies::mount::MountAllowlist;

Output podman(std::vector<std::string> args) {
    RunOptions options;
    options.executable = "podman";
    options.arguments = std::move(args);
    options.stdin_data = std::string();
    auto out = test::run_awaitable(run(std::move(options)));
    if (!out) return Output{ExitStatus{127, std::nullopt}, "", out.error(), false};
    return *out;
}

std::string labelled_containers() { return podman({"ps", "-aq", "--filter", "label=vaxo-trel.managed=true"}).stdout_data; }

// Answers every request with its own head and body, so the test sees what
// arrived; listens on the loopback of the bot container's network, and leaves a
// file in the workspace once it does.
const char* kEchoServer =
    "perl -MIO::Socket::INET -e '"
    "my $s = IO::Socket::INET->new(LocalAddr => \"127.0.0.1\", LocalPort => 8080, Listen => 5, ReuseAddr => 1) or die;"
    "open(my $up, \">\", \"/workspace/.echo-listening\") or die; close $up;"
    "while (my $c = $s->accept) {"
    "  my ($head, $len) = (\"\", 0);"
    "  while (my $l = <$c>) { $head .= $l; $len = $1 if $l =~ /^content-length:\\s*(\\d+)/i; last if $l =~ /^\\r?$/ }"
    "  my $body = \"\"; read($c, $body, $len) if $len;"
    "  my $out = $head . $body;"
    "  print $c \"HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\nContent-Length: \" . length($out) . \"\\r\\n"
    "Connection: close\\r\\n\\r\\n\" . $out; close $c }"
    "' >/dev/null 2>&1 &";

class PodmanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() == 0) {
            missing = "runs as an unprivileged user (see tests/container_runtime/podman/run_podman_tests.sh)";
            return;
        }
        auto info = podman({"info"});
        if (!info.status.success()) {
            missing = "rootless Podman does not run here: " + info.stderr_data;
            return;
        }
        for (const char* image : {kDefaultImage, kWebHelperImage}) {
            if (!podman({"image", "exists", image}).status.success()) {
                missing = std::string("image ") + image + " is missing (scripts/setup-test-podman.sh imports it)";
                return;
            }
        }
        // A container with a network must start at all (runtime, user namespace, slirp4netns).
        auto probe = podman({"run", "--rm", kDefaultImage, "true"});
        if (!probe.status.success()) missing = "rootless Podman cannot start a container here: " + probe.stderr_data;
    }

    void SetUp() override {
        if (!missing.empty()) GTEST_FAIL() << missing;
        base = fs::canonical(home.path());
        workspace = base / "ws";
        shared = base / "shared";
        fs::create_directories(workspace);
        fs::create_directories(shared);
        std::ofstream(shared / "it's.txt") << "one\ntwo\nthree\n";
        allowlist.allowed_roots = {AllowedRoot{workspace.string(), true, {}}, AllowedRoot{shared.string(), false, {}}};
        app.manage(runtime);
        app.start_runtime(2);
    }
    void TearDown() override {
        if (!missing.empty()) return;
        for (const char* bot : {"bot-real-1", "bot-real-2"}) {
            (void)test::run_awaitable(runtime->stop_container(bot));
        }
        app.stop_runtime();
    }

    Result<ContainerInfo> start(const std::string& bot, bool network) {
        auto mounts = build_mounts_from_allowlist(allowlist, workspace.string(), (base / "managed").string());
        return test::run_awaitable(runtime->start_container(bot, workspace.string(), allowlist, std::nullopt, network, network, mounts));
    }
    ToolResult exec(const std::string& bot, const std::string& command, std::optional<std::uint64_t> timeout = {}) {
        auto r = test::run_awaitable(runtime->exec_command(bot, command, std::nullopt, timeout));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : ToolResult::failure(r.error());
    }

    static inline std::string missing;
    test::TempHome home;
    fs::path base, workspace, shared;
    MountAllowlist allowlist;
    App app;
    test::EventLog events{app};
    std::shared_ptr<ContainerRuntime> runtime = std::make_shared<ContainerRuntime>(&app, std::vector<std::string>{"podman"});
};

TEST_F(PodmanTest, BotContainerLifecycleFilesAndWebHelper) {
    auto info = start("bot-real-1", true);
    ASSERT_TRUE(info) << info.error();
    std::vector<std::string> stages;
    for (const auto& e : events.of("trel:bot-startup")) stages.push_back(e["stage"].get<std::string>());
    EXPECT_EQ(stages, (std::vector<std::string>{"prepare", "start", "ready"}));
    EXPECT_NE(labelled_containers(), "");

    // keep-id: the container's user is this user, so files on the host stay ours.
    auto who = exec("bot-real-1", "id -u; pwd");
    EXPECT_EQ(who.output, std::to_string(::getuid()) + "\n/workspace\n");
    auto slow = exec("bot-real-1", "sleep 30", 1500);
    EXPECT_EQ(slow.output, "Command timed out after 1500ms");

    auto wrote = test::run_awaitable(runtime->write_file("bot-real-1", (workspace / "sub/a b.txt").string(), "x\ny\n"));
    ASSERT_TRUE(wrote);
    EXPECT_EQ(wrote->output, "Successfully wrote 4 bytes to /workspace/sub/a b.txt");
    std::ifstream written(workspace / "sub/a b.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "x\ny\n");

    auto read = test::run_awaitable(runtime->read_file("bot-real-1", (shared / "it's.txt").string(), 2, std::nullopt));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->output, "     2\ttwo\n     3\tthree\n");
    auto refused = test::run_awaitable(runtime->write_file("bot-real-1", (shared / "new.txt").string(), "x"));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    EXPECT_NE(refused->output.find("Read-only file system"), std::string::npos) << refused->output;
    EXPECT_FALSE(fs::exists(shared / "new.txt"));

    // The helper shares the bot container's network, loopback included.
    exec("bot-real-1", kEchoServer);
    std::string config = build_search_helper_config("http://127.0.0.1:8080/search", "k\\e\"y",
                                                    commands::tools::web_search_request_body("a \"b\"", 3), 262144);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(workspace / ".echo-listening"); }))
        << "the echo server in the container did not start listening";
    auto echoed = test::run_awaitable(runtime->run_network_helper("bot-real-1", config, 15000));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->status, 200);
    EXPECT_EQ(echoed->header("content-type"), "text/plain");
    EXPECT_EQ(echoed->body.rfind("POST /search HTTP/1.1\r\n", 0), 0u) << echoed->body;
    EXPECT_NE(echoed->body.find("\r\nAuthorization: Bearer k\\e\"y\r\n"), std::string::npos) << echoed->body;
    EXPECT_NE(echoed->body.find("\r\n\r\n{\"num\":3,\"q\":\"a \\\"b\\\"\"}"), std::string::npos) << echoed->body;

    // Brackets and braces reach the server as written: no URL globbing.
    auto literal = test::run_awaitable(runtime->run_network_helper(
        "bot-real-1", build_fetch_helper_config("http://127.0.0.1:8080/a[1]{2}", "127.0.0.1", 8080, {}), 15000));
    ASSERT_TRUE(literal) << literal.error();
    EXPECT_EQ(literal->body.rfind("GET /a[1]{2} HTTP/1.1\r\n", 0), 0u) << literal->body;
    EXPECT_NE(literal->body.find("\r\nRange: bytes=0-524287\r\n"), std::string::npos) << literal->body;

    ASSERT_TRUE(test::run_awaitable(runtime->stop_container("bot-real-1")));
    EXPECT_EQ(podman({"ps", "-aq", "--filter", "name=vaxo-trel-bot-real-1"}).stdout_data, "");
    auto stopped = test::run_awaitable(runtime->run_network_helper("bot-real-1", config, 15000));
    EXPECT_EQ(stopped.error(), "No container for bot 'bot-real-1'");
}

// The managed root holds every managed bot's workspace. A container bot whose
// own workspace lies elsewhere gets the user's allowed folders, not that root:
// it can neither read another bot's files nor plant a link among them.
TEST_F(PodmanTest, AContainerBotCannotReachAnotherBotsWorkspace) {
    fs::path managed = base / "managed";
    fs::path other = managed / "host-bot";
    fs::create_directories(other);
    std::ofstream(other / "private.txt") << "not yours\n";
    policies::mount::MountPolicyState policy(managed);
    allowlist = policy.normalize_allowlist(allowlist);
    ASSERT_EQ(allowlist.allowed_roots.back().path, managed.string());
    auto mounts = build_mounts_from_allowlist(allowlist, workspace.string(), policy.managed_root());
    auto info = test::run_awaitable(
        runtime->start_container("bot-real-1", workspace.string(), allowlist, std::nullopt, false, false, std::move(mounts)));
    ASSERT_TRUE(info) << info.error();

    auto read = exec("bot-real-1", "cat '" + (other / "private.txt").string() + "'");
    EXPECT_EQ(read.output.find("not yours"), std::string::npos) << read.output;
    exec("bot-real-1", "ln -s / '" + (other / "root").string() + "'");
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(other / "root", ec))) << "a link was planted in another bot's workspace";
    // The user's own allowed folder is still there.
    EXPECT_EQ(exec("bot-real-1", "ls '" + shared.string() + "'").output, "it's.txt\n");
}

// A container bot's glob runs on the host over its workspace: a link the bot
// makes there to the container's "/" is the host's "/" to the host, and the
// glob, told the workspace, follows it nowhere.
TEST_F(PodmanTest, AContainerBotsGlobStaysInItsWorkspace) {
    ASSERT_TRUE(start("bot-real-1", false));
    fs::create_directories(base / "config" / "VaxoTrel");
    std::ofstream(base / "config" / "VaxoTrel" / "canary.json") << "CANARY";
    exec("bot-real-1", "ln -s / root && ln -s '" + base.string() + "/config' cfg && echo notes > notes.md");
    ASSERT_TRUE(fs::is_symlink(workspace / "root"));
    const std::string outside = "Access denied: path is outside the workspace";
    const std::optional<std::string> confined = workspace.string();
    for (const fs::path& cwd : {workspace / "root", workspace / "root" / "etc", workspace / "cfg", workspace / "cfg" / "VaxoTrel"}) {
        auto r = commands::tools::glob("*", cwd.string(), allowlist, confined);
        EXPECT_FALSE(r.success) << cwd;
        EXPECT_EQ(r.output, outside) << cwd;
    }
    auto listed = commands::tools::glob("**/*", workspace.string(), allowlist, confined);
    EXPECT_EQ(listed.output, "notes.md");
    auto through = commands::tools::glob("*/*", workspace.string(), allowlist, confined);
    EXPECT_EQ(through.output, "No files matched the pattern");
}

// A home folder allowed as a root holds the app's configuration and data and
// the user's keys: the bot's shell sees none of them, nor another bot's
// workspace, while the rest of the folder is there.
TEST_F(PodmanTest, TheContainerSeesNothingTheHostToolsBlock) {
    const fs::path user = base / "home";
    test::ScopedEnv config_env("XDG_CONFIG_HOME", (user / ".config").string());
    test::ScopedEnv data_env("XDG_DATA_HOME", (user / ".local/share").string());
    const fs::path config = user / ".config/VaxoTrel", managed = user / ".local/share/VaxoTrel/workspaces";
    for (const fs::path& d : {config, managed / "bot-b", user / ".ssh", user / "proj", user / "locked"}) fs::create_directories(d);
    std::ofstream(config / "credentials.json") << "{\"token\":\"SECRET-4242\"}";
    std::ofstream(managed / "bot-b/private.txt") << "SECRET-4242";
    std::ofstream(user / ".ssh/id_rsa") << "SECRET-4242";
    std::ofstream(user / "proj/.env") << "SECRET-4242";
    std::ofstream(user / "locked/.env") << "SECRET-4242";
    std::ofstream(user / "proj/notes.txt") << "visible";
    // Listing is closed, passing through is not: the walk cannot see what lies inside.
    ::chmod((user / "locked").c_str(), 0311);
    auto policy = std::make_shared<policies::mount::MountPolicyState>(managed);
    app.manage(policy);
    MountAllowlist list;
    list.allowed_roots = {AllowedRoot{workspace.string(), true, {}}, AllowedRoot{user.string(), false, {}}};
    list.blocked_patterns = policies::mount::default_blocked_patterns();
    policy->replace_allowlist(list);

    auto started = test::run_awaitable(runtime->start("bot-real-1", workspace.string(), false, false));
    ::chmod((user / "locked").c_str(), 0755);
    ASSERT_TRUE(started) << started.error();
    const std::string u = user.string();
    for (const std::string& command :
         {"cat '" + u + "/.config/VaxoTrel/credentials.json'", "ls -a '" + u + "/.config/VaxoTrel'", "cat '" + u + "/.ssh/id_rsa'",
          "cat '" + u + "/proj/.env'", "cat '" + u + "/locked/.env'", "ls -a '" + managed.string() + "'",
          "cat '" + managed.string() + "/bot-b/private.txt'", "ls -aR '" + u + "/.local'", "grep -r SECRET '" + u + "'"}) {
        auto out = exec("bot-real-1", command);
        EXPECT_EQ(out.output.find("SECRET-4242"), std::string::npos) << command << ": " << out.output;
        // A listing names no other bot's workspace (a command naming it gets it back in its error).
        if (command.rfind("ls", 0) == 0) {
            EXPECT_EQ(out.output.find("bot-b"), std::string::npos) << command << ": " << out.output;
        }
    }
    EXPECT_EQ(exec("bot-real-1", "cat '" + u + "/proj/notes.txt'").output, "visible");
    // Nothing of the host changed under the covers.
    std::ifstream key(user / ".ssh/id_rsa");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), "SECRET-4242");
}

// The memory file systems hold their size; each limit the engine cannot hold
// here is logged once, however many containers start.
TEST_F(PodmanTest, MemoryFileSystemsAreBoundedAndUnheldLimitsAreLoggedOnce) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    sink->set_pattern("%v");
    auto logger = log::get("vaxo_trel_lib::container_runtime");
    logger->sinks().push_back(sink);
    ASSERT_TRUE(start("bot-real-1", false));
    ASSERT_TRUE(start("bot-real-2", false));
    logger->sinks().pop_back();

    // The bot may write to "/tmp" ("/run" is root's), and no further than its size.
    auto filled = exec("bot-real-1", "dd if=/dev/zero of=/tmp/fill bs=1M count=300 2>&1; echo status=$?; du -k /tmp/fill");
    EXPECT_NE(filled.output.find("No space left on device"), std::string::npos) << filled.output;
    EXPECT_NE(filled.output.find("status=1\n262144\t/tmp/fill"), std::string::npos) << filled.output;
    for (const char* place : {"/tmp", "/run"}) {
        auto size = exec("bot-real-1", std::string("df -k ") + place + " | tail -n 1 | tr -s ' ' | cut -d ' ' -f 2");
        EXPECT_EQ(size.output, "262144\n") << place;
    }

    // What this machine's cgroups give the user decides which lines there are.
    auto controllers = Json::parse(podman({"info", "--format", "{{json .Host.CgroupControllers}}"}).stdout_data);
    auto has = [&](const char* name) { return std::find(controllers.begin(), controllers.end(), Json(name)) != controllers.end(); };
    std::vector<std::string> expected;
    if (!has("pids")) {
        expected.push_back(
            "[container] rootless Podman has no cgroup pids controller here: the containers' limit of 256 processes does "
            "not take effect");
    }
    if (!has("memory")) {
        expected.push_back(
            "[container] rootless Podman has no cgroup memory controller here: the containers' memory limit of 2g does "
            "not take effect");
    }
    auto lines = sink->last_formatted();
    for (auto& line : lines) line.erase(line.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(lines, expected);
}

// A bot stopped while its shell command runs: the command ends with the
// container instead of running on, and later tool calls find no container.
TEST_F(PodmanTest, AStopEndsTheCommandRunningInTheContainer) {
    ASSERT_TRUE(start("bot-real-2", false));
    auto running = std::async(std::launch::async, [&] {
        return test::run_awaitable(
            runtime->exec_command("bot-real-2", "touch /workspace/.begun; exec sleep 600", std::nullopt, std::nullopt));
    });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(workspace / ".begun"); })) << "the command did not start";
    ASSERT_TRUE(test::run_awaitable(runtime->stop_container("bot-real-2")));
    // Far below the command's own ten minutes.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the command outlived its container";
    auto ended = running.get();
    EXPECT_TRUE(!ended || !ended->success) << ended->output;
    EXPECT_EQ(podman({"ps", "-aq", "--filter", "name=vaxo-trel-bot-real-2"}).stdout_data, "");
    auto after = test::run_awaitable(runtime->exec_command("bot-real-2", "true", std::nullopt, std::nullopt));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "No container for bot 'bot-real-2'");
}

// A web helper the app left behind (it ended while the helper was being made)
// shares its bot container's network, which the engine will not remove under
// it: the bot still starts again and stops, and the start-up clean-up finds it.
TEST_F(PodmanTest, ALeftBehindWebHelperKeepsNoBotFromStartingOrStopping) {
    auto left_behind = [&] {
        auto args = build_network_helper_args(container_name_for("bot-real-1"));
        args.front() = "create";
        auto made = podman(args);
        ASSERT_TRUE(made.status.success()) << made.stderr_data;
    };
    ASSERT_TRUE(start("bot-real-1", true));
    left_behind();
    auto again = start("bot-real-1", true);
    ASSERT_TRUE(again) << again.error();
    left_behind();
    ASSERT_TRUE(test::run_awaitable(runtime->stop_container("bot-real-1")));
    EXPECT_EQ(podman({"ps", "-aq"}).stdout_data, "");

    ASSERT_TRUE(start("bot-real-1", true));
    left_behind();
    ContainerRuntime next(nullptr, {"podman"});
    ASSERT_TRUE(test::run_awaitable(next.cleanup_stale_containers()));
    EXPECT_EQ(podman({"ps", "-aq"}).stdout_data, "");
}

TEST_F(PodmanTest, OfflineContainerHelperFailsAndCleanupRemovesLeftovers) {
    ASSERT_TRUE(start("bot-real-2", false));
    auto offline = test::run_awaitable(
        runtime->run_network_helper("bot-real-2", build_fetch_helper_config("http://203.0.113.1/", "203.0.113.1", 80, {}), 15000));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().rfind("Web helper failed: ", 0), 0u) << offline.error();
    EXPECT_NE(offline.error().find("curl: (7)"), std::string::npos) << offline.error();

    // A later process start finds the container by its label alone.
    ContainerRuntime next(nullptr, {"podman"});
    ASSERT_TRUE(test::run_awaitable(next.cleanup_stale_containers()));
    EXPECT_EQ(labelled_containers(), "");
}

}  // namespace
}  // namespace vt::container_runtime
