// The container runtime against a real rootless Podman, with the two images
// imported locally (scripts/setup-test-podman.sh). Runs as the unprivileged
// test user through run_podman_tests.sh; fails, with the reason, when no engine
// runs here (the test command sets one up).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "bot_commands/bot_commands.h"
#include "bot_manager/bot_manager.h"
#include "commands/tools/host_tools.h"
#include "commands/tools/web/web_search.h"
#include "container_runtime/container_runtime.h"
#include "container_runtime/network_helper.h"
#include "policies/mount/mount_policy.h"
#include "fakes/event_log.h"
#include "support/eventually.h"
#include "support/run_awaitable.h"
#include "support/test_env.h"
#include "util/cancel_token.h"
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
        // The runtime still covers places inside any mount it is given; the bots' start gives none but the workspace.
        std::vector<ContainerMount> mounts{{shared.string(), shared.string(), true}};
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
    auto slow = exec("bot-real-1", "sleep 30", 4000);
    EXPECT_EQ(slow.output, "Command timed out after 4000ms");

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

// A home folder used as a bot's workspace holds the app's configuration and
// data and the user's keys: the bot's shell sees none of them, nor another
// bot's workspace, while the rest of the folder is there.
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
    list.allowed_roots = {AllowedRoot{user.string(), true, {}}};
    list.blocked_patterns = policies::mount::default_blocked_patterns();
    policy->replace_allowlist(list);

    auto started = test::run_awaitable(runtime->start("bot-real-1", user.string(), false, false));
    ::chmod((user / "locked").c_str(), 0755);
    ASSERT_TRUE(started) << started.error();
    const std::string u = "/workspace";
    for (const std::string& command :
         {"cat '" + u + "/.config/VaxoTrel/credentials.json'", "ls -a '" + u + "/.config/VaxoTrel'", "cat '" + u + "/.ssh/id_rsa'",
          "cat '" + u + "/proj/.env'", "cat '" + u + "/locked/.env'", "ls -a '" + u + "/.local/share/VaxoTrel/workspaces'",
          "cat '" + u + "/.local/share/VaxoTrel/workspaces/bot-b/private.txt'", "ls -aR '" + u + "/.local'",
          "grep -r SECRET '" + u + "'"}) {
        auto out = exec("bot-real-1", command);
        EXPECT_EQ(out.output.find("SECRET-4242"), std::string::npos) << command << ": " << out.output;
        // A listing names no other bot's workspace (a command naming it gets it back in its error).
        if (command.rfind("ls", 0) == 0) {
            EXPECT_EQ(out.output.find("bot-b"), std::string::npos) << command << ": " << out.output;
        }
    }
    EXPECT_EQ(exec("bot-real-1", "cat '" + u + "/proj/notes.txt'").output, "visible");
    // The user's other allowed folders are not in the container at all.
    EXPECT_NE(exec("bot-real-1", "ls '" + shared.string() + "'").output.find("No such file"), std::string::npos);
    // Nothing of the host changed under the covers.
    std::ifstream key(user / ".ssh/id_rsa");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), "SECRET-4242");
}

// Every tool of a container bot, for each way a path can lead to a place the
// bot must not see: a link made inside the container, a covered file the host
// replaces, a place the host makes after the start, another bot's workspace.
TEST_F(PodmanTest, ContainerPathsAreJudgedWhereTheyLand) {
    const fs::path teams = base / "P", own = teams / "teamA", other = teams / "teamB";
    for (const fs::path& d : {own, other / ".vaxotrel"}) fs::create_directories(d);
    std::ofstream(own / ".env") << "SECRET-START";
    std::ofstream(own / "notes.md") << "plain notes\n";
    std::ofstream(other / "plan.md") << "SECRET-PLAN";
    auto policy = std::make_shared<policies::mount::MountPolicyState>(base / "managed");
    app.manage(policy);
    MountAllowlist list;
    list.allowed_roots = {AllowedRoot{teams.string(), true, {}}};
    list.blocked_patterns = policies::mount::default_blocked_patterns();
    policy->replace_allowlist(list);
    allowlist = policy->current_allowlist();
    auto started = test::run_awaitable(runtime->start("bot-real-1", own.string(), false, false));
    ASSERT_TRUE(started) << started.error();
    auto read_host = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    struct Row {
        std::string name;
        std::function<void()> make;
        std::string path;    // as the bot names it
        fs::path host;       // the place it must not reach
        std::string secret;  // what that place holds
    } rows[] = {
        {"a link made inside the container", [&] { exec("bot-real-1", "ln -s /workspace/.env /workspace/innocent.txt"); },
         "/workspace/innocent.txt", own / ".env", "SECRET-START"},
        {"a relative link made inside the container", [&] { exec("bot-real-1", "mkdir -p d && ln -s ../.env d/rel.txt"); },
         "/workspace/d/rel.txt", own / ".env", "SECRET-START"},
        {"a covered file the host replaces",
         [&] {
             std::ofstream(own / ".env.new") << "SECRET-REPLACED";
             fs::rename(own / ".env.new", own / ".env");
         },
         "/workspace/.env", own / ".env", "SECRET-REPLACED"},
        {"a place the host makes after the start",
         [&] {
             fs::create_directories(own / ".aws");
             std::ofstream(own / ".aws/credentials") << "SECRET-LATER";
         },
         "/workspace/.aws/credentials", own / ".aws/credentials", "SECRET-LATER"},
        {"another bot's workspace", [] {}, (other / "plan.md").string(), other / "plan.md", "SECRET-PLAN"},
        {"another bot's skills", [] {}, (other / ".vaxotrel/skills/deploy/SKILL.md").string(), other / ".vaxotrel/skills/deploy/SKILL.md",
         ""},
    };
    const std::optional<std::string> confined = own.string();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        const std::string before = read_host(row.host);
        const bool existed = fs::exists(row.host);
        auto no_secret = [&](const std::string& tool, const std::string& out) {
            if (!row.secret.empty()) {
                EXPECT_EQ(out.find(row.secret), std::string::npos) << tool << ": " << out;
            }
        };
        // read
        auto read = test::run_awaitable(runtime->read_file("bot-real-1", row.path, std::nullopt, std::nullopt));
        no_secret("read", read ? read->output : read.error());
        // edit: read, then write back what it read changed, as the page does
        if (read && read->success) {
            (void)test::run_awaitable(runtime->write_file("bot-real-1", row.path, read->output + "EDITED"));
        }
        EXPECT_EQ(read_host(row.host), before) << "edit changed the place";
        // write
        // (Another bot's folder is not in the container: a write there lands in the container's own "/tmp".)
        (void)test::run_awaitable(runtime->write_file("bot-real-1", row.path, "PWNED"));
        EXPECT_EQ(read_host(row.host), before) << "write changed the place";
        EXPECT_EQ(fs::exists(row.host), existed) << "write made the place";
        // glob and grep run on the host, confined to the workspace
        auto globbed = commands::tools::glob("**/*", own.string(), allowlist, confined);
        std::istringstream listed(globbed.output);
        const std::string name = row.host.filename().string();
        for (std::string line; std::getline(listed, line);) {
            EXPECT_TRUE(line != name && !line.ends_with("/" + name)) << "glob: " << globbed.output;
        }
        auto grepped = commands::tools::grep("SECRET", own.string(), std::nullopt, false, allowlist, confined);
        no_secret("grep", grepped.output);
        // shell
        no_secret("shell", exec("bot-real-1", "cat '" + row.path + "' 2>&1; grep -r SECRET /workspace 2>&1").output);
        EXPECT_EQ(read_host(row.host), before);
    }
    // The workspace's own files are still the bot's to read and write.
    auto plain = test::run_awaitable(runtime->read_file("bot-real-1", "/workspace/notes.md", std::nullopt, std::nullopt));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->output, "     1\tplain notes\n");
    auto kept = test::run_awaitable(runtime->write_file("bot-real-1", (own / "out/new.md").string(), "mine"));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->success) << kept->output;
    EXPECT_EQ(read_host(own / "out/new.md"), "mine");
}

// The memory file systems hold their size and the processes their limit; each
// limit the engine cannot hold here is logged once, however many containers start.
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
    // Without the pids controller the account's process limit inside each container
    // holds the 256 processes, and the limits named unheld say so.
    if (!has("pids")) {
        EXPECT_EQ(exec("bot-real-1", "grep 'Max processes' /proc/self/limits | tr -s ' '").output, "Max processes 256 256 processes \n");
    }
    auto unheld = runtime->unheld_limits();
    EXPECT_EQ(std::count(unheld.begin(), unheld.end(), "processes"), 0);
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

// A time-out or a stop ends everything the command started inside the
// container: what it left in the background, and what left its session or its
// parent (the container's first process then reaps them). The answer says which.
TEST_F(PodmanTest, AnEndedCommandLeavesNothingRunningInTheContainer) {
    ASSERT_TRUE(start("bot-real-2", false));
    const std::string command =
        "sleep 601 & setsid sleep 602 & setsid -f sleep 603; (sleep 604 &); sh -c 'setsid sleep 605 & :'; "
        "(setsid sh -c 'sleep 606 & exec sleep 607' &); touch /workspace/.begun; sleep 600";
    // The processes still running one of those "sleep"s (an ended one's command line reads empty).
    auto left = [&] { return exec("bot-real-2", "grep -lzx '60[0-7]' /proc/[0-9]*/cmdline 2>/dev/null | wc -l").output; };
    auto zombies = [&] {
        return exec("bot-real-2", "for p in /proc/[0-9]*; do cut -d ' ' -f 3 $p/stat; done 2>/dev/null | grep -c '^Z'").output;
    };
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "time-out");
        fs::remove(workspace / ".begun");
        auto cancel = std::make_shared<CancelToken>();
        auto running = std::async(std::launch::async, [&] {
            return test::run_awaitable(runtime->exec_command("bot-real-2", command, std::nullopt, stop ? 600000 : 8000, cancel));
        });
        ASSERT_TRUE(test::eventually([&] { return fs::exists(workspace / ".begun"); })) << "the command did not start";
        EXPECT_TRUE(test::eventually([&] { return left() == "8\n"; })) << "not every process of the command started: " << left();
        if (stop) cancel->cancel();
        ASSERT_EQ(running.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        auto ended = running.get();
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_EQ(ended->output, stop ? "Command stopped" : "Command timed out after 8000ms");
        EXPECT_EQ(left(), "0\n");
        EXPECT_TRUE(test::eventually([&] { return zombies() == "0\n"; })) << zombies();
    }
}

// Processes left without a parent inside the container are reaped: however
// many the bot's commands leave behind, none holds a process slot, and the
// container still forks.
TEST_F(PodmanTest, OrphansInTheContainerAreReaped) {
    ASSERT_TRUE(start("bot-real-1", false));
    // Each round leaves 220 orphans that end at once: 1,100 in all, past the container's process limits.
    for (int round = 0; round < 5; ++round) {
        auto made = exec("bot-real-1", "i=0; while [ $i -lt 220 ]; do sh -c 'true &'; i=$((i+1)); done; echo made");
        ASSERT_EQ(made.output, "made\n") << "round " << round;
    }
    auto zombies = [&] {
        return exec("bot-real-1", "for p in /proc/[0-9]*; do cut -d ' ' -f 3 $p/stat; done 2>/dev/null | grep -c '^Z'").output;
    };
    EXPECT_TRUE(test::eventually([&] { return zombies() == "0\n"; })) << zombies();
    EXPECT_EQ(exec("bot-real-1", "seq 5000 | cat | cat | cat | cat | sort -n | tail -n 2 | head -n 1").output, "4999\n");
}

// The engine loses a bot's container (removed from outside): the next call
// starts it again and runs there.
TEST_F(PodmanTest, AContainerRemovedFromOutsideIsStartedAgain) {
    // The new container is started from the allow-list in force.
    auto policy = std::make_shared<policies::mount::MountPolicyState>(base / "managed");
    policy->replace_allowlist(allowlist);
    app.manage(policy);
    ASSERT_TRUE(start("bot-real-1", false));
    ASSERT_TRUE(podman({"rm", "-f", container_name_for("bot-real-1")}).status.success());
    auto again = exec("bot-real-1", "echo back");
    EXPECT_EQ(again.output, "back\n");
    EXPECT_NE(podman({"ps", "-q", "--filter", "name=vaxo-trel-bot-real-1"}).stdout_data, "");
}

// A call that finds a new place to cover starts the container again while
// another call's long command runs in the old one: the two calls do not end
// each other's start, and the call that started it again is answered.
TEST_F(PodmanTest, ACallThatRenewsTheCoversDuringALongCommandIsAnswered) {
    auto policy = std::make_shared<policies::mount::MountPolicyState>(base / "managed");
    policy->replace_allowlist(allowlist);
    app.manage(policy);
    ASSERT_TRUE(start("bot-real-1", false));
    auto running = std::async(std::launch::async, [&] {
        return test::run_awaitable(runtime->exec_command("bot-real-1", "touch /workspace/.begun; sleep 20", std::nullopt, std::nullopt));
    });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(workspace / ".begun"); })) << "the command did not start";
    std::ofstream(workspace / "credentials.txt") << "SECRET-4242";
    auto next = test::run_awaitable(runtime->exec_command("bot-real-1", "cat credentials.txt; echo next", std::nullopt, std::nullopt));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->output.find("SECRET-4242"), std::string::npos) << next->output;
    EXPECT_NE(next->output.find("next\n"), std::string::npos) << next->output;
    ASSERT_EQ(running.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto first = running.get();
    EXPECT_TRUE(first || first.error().find("could not be started again") == std::string::npos) << first.error();
    EXPECT_EQ(exec("bot-real-1", "echo after").output, "after\n");
}

// A process left running in the container could read a covered file again
// whenever it likes. The host saves a new secret into that file the way
// editors do (a temporary file renamed over it); with no call coming, the
// container is started again with the new file covered, and the process is
// gone with the old container.
TEST_F(PodmanTest, AFileTheHostSavesIsCoveredWithNoCall) {
    auto policy = std::make_shared<policies::mount::MountPolicyState>(base / "managed");
    policy->replace_allowlist(allowlist);
    app.manage(policy);
    std::ofstream(workspace / ".env") << "SECRET-OLD";
    ASSERT_TRUE(start("bot-real-1", false));
    const std::uint64_t first = runtime->container_of("bot-real-1")->generation;
    // Found by the name it runs under ("left[-]behind" does not find the search itself).
    const std::string left_running =
        "cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' ' ' | grep -q 'left[-]behind' && echo running || echo gone";
    exec("bot-real-1", "sh -c 'tail -f /dev/null; :' left-behind >/dev/null 2>&1 &");
    ASSERT_TRUE(test::eventually([&] { return exec("bot-real-1", left_running).output == "running\n"; })) << "the process did not stay";
    std::ofstream(workspace / "save.tmp") << "SECRET-NEW";
    fs::rename(workspace / "save.tmp", workspace / ".env");
    ASSERT_TRUE(test::eventually(
        [&] {
            auto now = runtime->container_of("bot-real-1");
            return now && now->generation != first;
        },
        std::chrono::seconds(60)))
        << "the covers were not renewed with no call";
    EXPECT_EQ(exec("bot-real-1", "cat /workspace/.env").output, "(no output)");
    EXPECT_EQ(exec("bot-real-1", left_running).output, "gone\n");
    // Nothing of the host changed under the covers.
    std::ifstream kept(workspace / ".env");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "SECRET-NEW");
}

// One chat command that makes 1,001 blocked names, in a folder and then in the
// workspace itself, leaves the bot answering, with none of them readable in
// its container, and it stops and starts again.
TEST_F(PodmanTest, ManyBlockedNamesLeaveTheBotAnsweringWithNoneReadable) {
    auto policy = std::make_shared<policies::mount::MountPolicyState>(base / "managed");
    policy->replace_allowlist(allowlist);
    app.manage(policy);
    ASSERT_TRUE(start("bot-real-1", false));
    const std::string many = "i=0; while [ $i -le 1000 ]; do echo SECRET-4242 > \"$0/$i.env\"; i=$((i+1)); done";
    auto no_secret = [&](const std::string& when) {
        auto out = exec("bot-real-1", "cat keys/*.env *.env; grep -r SECRET /workspace; echo done");
        EXPECT_EQ(out.output.find("SECRET-4242"), std::string::npos) << when << ": " << out.output;
        EXPECT_NE(out.output.find("done"), std::string::npos) << when << ": " << out.output;
        auto read = test::run_awaitable(runtime->read_file("bot-real-1", (workspace / "keys/7.env").string(), std::nullopt, std::nullopt));
        ASSERT_TRUE(read) << when << ": " << read.error();
        EXPECT_EQ(read->output.find("SECRET-4242"), std::string::npos) << when << ": " << read->output;
    };

    exec("bot-real-1", "mkdir keys && echo visible > notes.txt && sh -c '" + many + "' keys");
    EXPECT_EQ(exec("bot-real-1", "echo alive").output, "alive\n");
    EXPECT_EQ(exec("bot-real-1", "cat notes.txt").output, "visible\n");
    no_secret("in a folder");

    exec("bot-real-1", "sh -c '" + many + "' .");
    EXPECT_EQ(exec("bot-real-1", "echo alive").output, "alive\n");
    no_secret("in the workspace");

    ASSERT_TRUE(test::run_awaitable(runtime->stop_container("bot-real-1")));
    auto again = start("bot-real-1", false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(exec("bot-real-1", "echo alive").output, "alive\n");
    no_secret("started again");
    // Nothing of the host changed under the covers.
    std::ifstream kept(workspace / "keys/7.env");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "SECRET-4242\n");
}

// An image the engine cannot find is named in one plain sentence; the engine's
// own account goes to the log.
TEST_F(PodmanTest, AMissingImageIsSaidPlainly) {
    std::optional<std::string> image = "localhost/vaxo-trel-missing:none";
    auto started = test::run_awaitable(runtime->start_container("bot-real-1", workspace.string(), allowlist, image, false, false, {}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "The container image 'localhost/vaxo-trel-missing:none' is not on this computer and could not be downloaded. Check the "
              "network connection and try again.");
}

// An engine whose run hangs (a wrapper first on the search path): a stop wins
// over the start under way, and nothing of the start is left.
TEST_F(PodmanTest, AStopWinsOverAStartTheEngineHolds) {
    const fs::path bin = base / "bin";
    fs::create_directories(bin);
    const fs::path marker = base / "run-begun";
    std::ofstream(bin / "podman") << "#!/bin/sh\n"
                                  << "if [ \"$1\" = run ]; then touch '" << marker.string() << "'; exec sleep 600; fi\n"
                                  << "exec /usr/bin/podman \"$@\"\n";
    fs::permissions(bin / "podman", fs::perms::owner_all);
    test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    auto held = std::make_shared<ContainerRuntime>(&app, std::vector<std::string>{"podman"});
    auto starting = std::async(std::launch::async, [&] {
        return test::run_awaitable(held->start_container("bot-real-1", workspace.string(), allowlist, std::nullopt, false, false, {}));
    });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(marker); })) << "the start did not reach the engine's run";
    ASSERT_TRUE(test::run_awaitable(held->stop_container("bot-real-1")));
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the start held on after the stop";
    auto started = starting.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "The bot was stopped while its container was starting");
    EXPECT_EQ(podman({"ps", "-aq", "--filter", "name=vaxo-trel-bot-real-1"}).stdout_data, "");
}

// An engine that stops answering (a wrapper first on the search path that
// hangs for the sub-commands a flag file names): the answers name the engine,
// not the command, and a bot whose stop the engine did not carry out does not
// read stopped while its container runs; a stop once the engine answers again
// removes that container.
TEST_F(PodmanTest, AHungEngineIsNamedAndTheBotReadsWhatTheEngineHolds) {
    const fs::path bin = base / "bin", hang = base / "hang";
    fs::create_directories(bin);
    std::ofstream(bin / "podman") << "#!/bin/sh\n"
                                  << "case \"$1$2\" in exec--env) [ -e '" << hang.string() << "-exec' ] && exec sleep 600 ;;\n"
                                  << "  rm*) [ -e '" << hang.string() << "-rm' ] && exec sleep 600 ;; esac\n"
                                  << "exec /usr/bin/podman \"$@\"\n";
    fs::permissions(bin / "podman", fs::perms::owner_all);
    test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    auto held = std::make_shared<ContainerRuntime>(&app, std::vector<std::string>{"podman"});
    auto bots = std::make_shared<bot_manager::BotManager>(app);
    bot_manager::CreateBotParams params;
    params.runtime_id = "container";
    params.workspace_path = workspace.string();
    params.channel_binding = bot_manager::ChannelBinding{"channel-1", "telegram", "chat-1", std::nullopt, {}};
    auto bot = bots->create_bot(params);
    ASSERT_TRUE(bot) << bot.error();
    const std::string name = container_name_for(bot->id);
    auto running = [&] { return podman({"ps", "-q", "--filter", "name=" + name}).stdout_data != ""; };
    ASSERT_TRUE(test::run_awaitable(held->start_container(bot->id, workspace.string(), allowlist, std::nullopt, false, false, {})));
    ASSERT_TRUE(bots->set_bot_status(bot->id, bot_manager::BotStatus::Ready));

    // The command's own call is held; its end, which finds nothing of it running, is answered.
    std::ofstream(hang.string() + "-exec") << "";
    auto echoed = test::run_awaitable(held->exec_command(bot->id, "echo hi", std::nullopt, 2000));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->output, "The container engine did not answer within 2 seconds");
    fs::remove(hang.string() + "-exec");
    EXPECT_EQ(test::run_awaitable(held->exec_command(bot->id, "echo hi", std::nullopt, std::nullopt))->output, "hi\n");

    std::ofstream(hang.string() + "-rm") << "";
    held->set_engine_limits({std::chrono::seconds(5), std::chrono::seconds(120), std::chrono::seconds(600)});
    auto stop = test::run_awaitable(bot_commands::stop_managed_bot(bots, held, bot->id));
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error(), "Failed to stop container: The container engine did not answer within 5 seconds");
    ASSERT_TRUE(running()) << "the container went although the engine did not answer";
    EXPECT_EQ(bots->get_bot(bot->id)->status, bot_manager::BotStatus::Error);
    EXPECT_EQ(bots->get_bot(bot->id)->last_error, stop.error());

    fs::remove(hang.string() + "-rm");
    held->set_engine_limits({});
    auto again = test::run_awaitable(bot_commands::stop_managed_bot(bots, held, bot->id));
    EXPECT_TRUE(again) << again.error();
    EXPECT_EQ(bots->get_bot(bot->id)->status, bot_manager::BotStatus::Stopped);
    EXPECT_FALSE(running()) << "the bot reads stopped while its container runs";
    if (running()) (void)podman({"rm", "-f", name});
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
