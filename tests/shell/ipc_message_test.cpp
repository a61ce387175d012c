#include "shell/ipc_message.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>

#include "commands/tools/host_tools.h"
#include "commands/tools/installs/install_commands.h"
#include "app/mcp_commands.h"
#include "mcp_client/mcp_client_manager.h"
#include "policies/mount/mount_policy.h"
#include "policies/sender/sender_policy.h"
#include "support/eventually.h"
#include "support/test_env.h"

namespace vt::shell {
namespace {

const std::string kFakeServer = std::string(VT_TEST_SOURCE_DIR) + "/fakes/mcp/fake_mcp_server.py";

// A page that sends raw message text and waits for the answer to each call.
class Page {
public:
    Page(App& app, const CommandRegistry& registry)
        : app_(app), registry_(registry), link_(std::make_shared<PageLink>([this](std::string text) {
              std::lock_guard lock(mutex_);
              answers_.push_back(Json::parse(text));
              cv_.notify_all();
          })) {}

    // Sends `text` and returns the answer to it, or null when none came.
    Json send(const std::string& text) {
        std::size_t before = 0;
        {
            std::lock_guard lock(mutex_);
            before = answers_.size();
        }
        link_->receive(app_, registry_, text);
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answers_.size() > before; })) return nullptr;
        return answers_.back();
    }

private:
    App& app_;
    const CommandRegistry& registry_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json> answers_;
    std::shared_ptr<PageLink> link_;
};

std::string invoke(const std::string& cmd, const std::string& args) {
    return R"({"kind":"invoke","id":7,"cmd":")" + cmd + R"(","args":)" + args + "}";
}

// A key given twice makes a record unreadable, wherever the record comes from:
// the page's arguments or an MCP server's answers. Maps and free-form values
// keep the last value.
TEST(IpcMessageTest, KeysGivenTwiceInRecords) {
    std::signal(SIGPIPE, SIG_IGN);
    test::TempHome home;
    App app;
    app.manage(std::make_shared<policies::mount::MountPolicyState>(home.path() / "managed"));
    app.manage(std::make_shared<policies::sender::SenderPolicyState>());
    app.manage(std::make_shared<mcp_client::McpClientManager>());
    CommandRegistry registry;
    policies::mount::register_commands(registry);
    policies::sender::register_commands(registry);
    commands::tools::register_installer_commands(registry);
    register_mcp_commands(registry);
    app.start_runtime(2);
    Page page(app, registry);

    auto fake = [](const std::string& id, const std::string& more) {
        return R"({"config":{"id":")" + id + R"(","name":"n","command":"/usr/bin/python3","args":[")" + kFakeServer + "\"" + more + "}}";
    };
    struct Case {
        const char* what;
        std::string cmd;
        std::string args;
        bool ok;
        std::string answer;  // JSON text
    };
    const Case cases[] = {
        // Records the page hands over.
        {"server config", "mcp_connect", R"({"config":{"id":"a","name":"n","command":"c","args":[],"id":"b"}})", false,
         R"("invalid args `config` for command `mcp_connect`: duplicate field `id`")"},
        {"skill input", "tool_install_skill_from_github", R"({"input":{"repo":"a/b","repo":"c/d"}})", false,
         R"("invalid args `input` for command `tool_install_skill_from_github`: duplicate field `repo`")"},
        {"server install input", "tool_install_mcp_server_from_github", R"({"input":{"repo":"a/b","name":"x","repo":"c/d"}})", false,
         R"("invalid args `input` for command `tool_install_mcp_server_from_github`: duplicate field `repo`")"},
        {"uninstall input", "tool_uninstall_mcp_server", R"({"input":{"install_path":"/a","install_path":"/b"}})", false,
         R"("invalid args `input` for command `tool_uninstall_mcp_server`: duplicate field `install_path`")"},
        {"allow-list", "set_mount_allowlist", R"({"allowlist":{"allowed_roots":[],"blocked_patterns":[],"blocked_patterns":[".env"]}})",
         false, R"("invalid args `allowlist` for command `set_mount_allowlist`: duplicate field `blocked_patterns`")"},
        {"allowed root", "set_mount_allowlist",
         R"({"allowlist":{"allowed_roots":[{"path":"/a","read_write":true},{"path":"/b","read_write":false,"read_write":true}],"blocked_patterns":[]}})",
         false, R"("invalid args `allowlist` for command `set_mount_allowlist`: duplicate field `read_write`")"},
        {"sender group", "set_sender_group_policy", R"({"groups":[{"id":"ok"},{"id":"a","name":"n","id":"b"}]})", false,
         R"("invalid args `groups` for command `set_sender_group_policy`: duplicate field `id`")"},
        // Not records: the argument object itself, a map inside a record, tool arguments.
        {"argument object", "mcp_call_tool", R"({"serverId":"x","toolName":"t","arguments":{},"serverId":"rk"})", false,
         R"("MCP server 'rk' not connected")"},
        {"environment map", "mcp_connect", fake("rk", R"(],"env":{"A":"1","A":"2"})"), true, ""},
        // Records an MCP server sends: one tool definition with a key twice empties the list.
        {"tool definition", "mcp_connect", fake("listing", R"(,"--repeated-keys"])"), true, "[]"},
        {"tool result", "mcp_call_tool", R"({"serverId":"rk","toolName":"repeated_key","arguments":{}})", false,
         R"("Failed to parse tool result: duplicate field `content` — raw: {\"content\":[],\"content\":[{\"type\":\"text\",\"text\":\"second\"}]}")"},
        {"content item", "mcp_call_tool", R"({"serverId":"rk","toolName":"repeated_key_in_item","arguments":{}})", false,
         R"("Failed to parse tool result: duplicate field `text` — raw: {\"content\":[{\"type\":\"text\",\"text\":\"a\",\"text\":\"b\"}]}")"},
        {"free-form value in a result", "mcp_call_tool",
         R"({"serverId":"rk","toolName":"repeated_key_in_arguments","arguments":{"a":1,"a":2}})", true,
         R"({"content":[{"type":"text","text":"ok"}],"is_error":false})"},
    };
    for (const auto& c : cases) {
        Json answer = page.send(invoke(c.cmd, c.args));
        ASSERT_TRUE(answer.is_object()) << c.what << ": no answer";
        EXPECT_EQ(answer["kind"], c.ok ? "resolve" : "reject") << c.what << ": " << answer.dump();
        if (!c.answer.empty()) {
            EXPECT_EQ(answer[c.ok ? "value" : "error"].dump(), c.answer) << c.what;
        }
    }
    // A refused record changed nothing: the allow-list is still the first one.
    Json list = page.send(invoke("get_mount_allowlist", "{}"))["value"];
    EXPECT_EQ(list["allowed_roots"].size(), 1u) << list;
    app.stop_runtime();
}

// Whether process `pid` still runs (a zombie has ended).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return stat && line.find(") Z") == std::string::npos;
}

// The page stops one call: its command and everything the command started end at
// once, and the call answers what the command printed, then that it was stopped.
// The page's other calls go on.
TEST(IpcMessageTest, ThePageStopsOneCall) {
    std::signal(SIGPIPE, SIG_IGN);
    test::TempHome home;
    App app;
    CommandRegistry registry;
    commands::tools::register_host_tools(registry);
    app.start_runtime(2);
    std::mutex mutex;
    std::condition_variable cv;
    std::map<int, Json> answers;
    auto link = std::make_shared<PageLink>([&](std::string text) {
        auto answer = Json::parse(text);
        std::lock_guard lock(mutex);
        const int id = answer["id"].get<int>();
        answers[id] = std::move(answer);
        cv.notify_all();
    });
    auto answer_of = [&](int id) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers.count(id) != 0; });
        return answers.count(id) ? answers[id] : Json();
    };
    const auto folder = home.path().string();
    auto shell = [&](int id, const std::string& command) {
        Json message{
            {"kind", "invoke"}, {"id", id}, {"cmd", "tool_bash"}, {"args", {{"command", command}, {"cwd", folder}, {"timeoutMs", 600000}}}};
        link->receive(app, registry, message.dump());
    };
    shell(1, "echo begun; sleep 600 & echo $! > one.part && mv one.part one.pid; wait");
    shell(2, "sleep 600 & echo $! > two.part && mv two.part two.pid; wait; echo finished");
    auto pid_in = [&](const char* name) {
        int pid = 0;
        EXPECT_TRUE(test::eventually([&] {
            std::ifstream in(home.path() / name);
            return static_cast<bool>(in >> pid);
        }));
        return pid;
    };
    const int first = pid_in("one.pid"), second = pid_in("two.pid");
    ASSERT_TRUE(running(first) && running(second));

    // A call the page never made, or one of another id, is not stopped.
    link->receive(app, registry, R"({"kind":"cancel","id":3})");
    link->receive(app, registry, R"({"kind":"cancel","id":1})");
    auto stopped = answer_of(1);
    ASSERT_EQ(stopped["kind"], "resolve") << stopped;
    EXPECT_EQ(stopped["value"], Json::parse(R"({"success":false,"output":"begun\n\nCommand stopped before it finished"})"));
    EXPECT_TRUE(test::eventually([&] { return !running(first); }));
    EXPECT_TRUE(running(second));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(answers.count(2), 0u);
    }
    // The other call ends on its own and answers in full; a late stop of the first changes nothing.
    ::kill(second, SIGTERM);
    link->receive(app, registry, R"({"kind":"cancel","id":1})");
    auto finished = answer_of(2);
    EXPECT_EQ(finished["value"], Json::parse(R"({"success":true,"output":"finished\n"})")) << finished;
}

}  // namespace
}  // namespace vt::shell
