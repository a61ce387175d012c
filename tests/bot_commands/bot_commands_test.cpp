/*
 * Tests the bot commands that register_commands adds, by calling them by name through a fixture
 * App that manages a real BotManager and a fake container runtime, and by checking three things:
 * each answer's ok flag and value, the "trel:bot-update" and "trel:bot-response" events the app
 * sends, and the start and stop calls the fake records. Failures and races are staged through the
 * fake: fail_next_start and fail_next_stop make its next call fail with a given message, and
 * hold_starts blocks starts until release_starts. Every test starts from a fresh fixture. Each
 * test sees only the bots and events it makes itself.
 */
#include "bot_commands/bot_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "fakes/event_log.h"
#include "fakes/fake_bot_containers.h"
#include "core/command_registry.h"
#include "shell/plugins/plugins.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "util/log.h"

namespace vt::bot_commands {
namespace {

namespace fs = std::filesystem;

// The chat binding that create and update add to every request, since a bot without a connected
// chat is refused (see CreationRefusals); trigger_word and sender_group_ids are left out here and
// come back filled in as null and [].
const Json kBinding = {{"channel_id", "telegram-default"}, {"platform", "telegram"}, {"chat_id", "tg:42"}};

// The members are built in the order they are declared. home comes before app, so app is built
// after it and destroyed before it. events and bots take app, so they must follow it.
class BotCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.manage(bots);
        // The fake is registered under the BotContainers interface, which is how the commands find
        // a container runtime. WithoutContainerRuntime shows what happens when nothing is
        // registered under it.
        app.manage<BotContainers>(containers);
        // Commands are registered after the managed state they act on is in place. The SQL plugin
        // provides the database where a stop is saved.
        register_commands(registry);
        // The app's database, where a stop is saved.
        shell::register_sql_plugin(app, registry);
        app.start_runtime(2);
    }

    // The Answer's value holds the result when ok is true, and the error text when it is false;
    // the tests compare it directly with messages.
    test::Answer call(const std::string& name, Json args = Json::object()) { return test::call(app, registry, name, std::move(args)); }
    // Adds the binding and wraps the fields under "params". It expects success and returns the
    // created bot's JSON.
    Json create(Json params) {
        params["channel_binding"] = kBinding;
        auto answer = call("create_bot", {{"params", params}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    }
    // Returns the value whether the update worked or not: an object on success, an error string on
    // refusal. That is why callers check is_object or is_string.
    Json update(const std::string& id, Json params) {
        params["channel_binding"] = kBinding;
        return call("update_bot_config", {{"botId", id}, {"params", params}}).value;
    }
    std::string status_of(const std::string& id) { return call("get_bot", {{"botId", id}}).value["status"]; }
    // Sleeps until the bot's update to "stopped" has been sent.
    bool stop_announced(const std::string& id) {
        // Passes on wait_until's result, which the tests assert is true before they release a held
        // start. This ensures the stop has run before the blocked step ends.
        return events.wait_until([&](const test::EventLog::Events& all) {
            return std::any_of(all.begin(), all.end(), [&](const auto& e) {
                return e.first == "trel:bot-update" && e.second["bot_id"] == id && e.second["status"] == "stopped";
            });
        });
    }
    // Only the events since the last events.clear(), in the order they were sent, so each
    // expectation sees just the step it follows.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& e : events.of("trel:bot-update")) out.push_back(e["status"]);
        return out;
    }
    // The managed workspace that a bot gets when no workspace path is given. It is built from
    // XDG_DATA_HOME, so that variable must be set while the test runs.
    fs::path managed(const std::string& id) { return fs::path(std::getenv("XDG_DATA_HOME")) / "VaxoTrel" / "workspaces" / id; }

    test::TempHome home;
    App app;
    test::EventLog events{app};
    std::shared_ptr<bot_manager::BotManager> bots = std::make_shared<bot_manager::BotManager>(app);
    std::shared_ptr<test::FakeBotContainers> containers = std::make_shared<test::FakeBotContainers>();
    CommandRegistry registry;
};

// Checks which defaults creation derives from the requested runtime and access flags, one table
// row per request.
TEST_F(BotCommandsTest, CreationDefaults) {
    struct Case {
        Json params;
        const char* runtime;
        bool shell, network, web;
        const char* status;
    };
    // Only runtime_id exactly "container" turns shell access on by default; "Container" and "" are
    // kept as written and count as non-container runtimes. Web access follows the request on other
    // runtimes, but inside a container it follows the network. For example, container with web
    // true and no network gives web false, while container with network true gives web true. An
    // explicit shell_access_enabled false still wins.
    const Case cases[] = {
        {Json::object(), "host", false, false, false, "ready"},
        {{{"web_access_enabled", true}}, "host", false, false, true, "ready"},
        {{{"runtime_id", "Container"}}, "Container", false, false, false, "ready"},
        {{{"runtime_id", ""}}, "", false, false, false, "ready"},
        {{{"runtime_id", "container"}}, "container", true, false, false, "ready"},
        {{{"runtime_id", "container"}, {"web_access_enabled", true}}, "container", true, false, false, "ready"},
        {{{"runtime_id", "container"}, {"container_network_enabled", true}}, "container", true, true, true, "ready"},
        {{{"runtime_id", "container"}, {"container_network_enabled", true}, {"shell_access_enabled", false}},
         "container",
         false,
         true,
         true,
         "ready"},
    };
    for (const auto& c : cases) {
        Json bot = create(c.params);
        EXPECT_EQ(bot["runtime_id"], c.runtime) << c.params.dump();
        EXPECT_EQ(bot["shell_access_enabled"], c.shell) << c.params.dump();
        EXPECT_EQ(bot["container_network_enabled"], c.network) << c.params.dump();
        EXPECT_EQ(bot["web_access_enabled"], c.web) << c.params.dump();
        EXPECT_EQ(bot["status"], c.status) << c.params.dump();
        EXPECT_EQ(bot["custom_instructions"], Json(nullptr));
        EXPECT_EQ(bot["channel_binding"].dump(),
                  R"({"channel_id":"telegram-default","platform":"telegram","chat_id":"tg:42","trigger_word":null,"sender_group_ids":[]})");
    }
    // Only the exact "container" started a container.
    std::size_t starts = 0;
    // Four rows ask for exactly "container", so four starts were recorded; "Container" and ""
    // started none.
    for (const auto& call : containers->calls()) starts += call.op == "start";
    EXPECT_EQ(starts, 4u);
    // Every row made a bot, so the list holds one bot per row.
    EXPECT_EQ(call("list_bots").value.size(), std::size(cases));
}

TEST_F(BotCommandsTest, CreationRefusals) {
    // A null binding and a chat_id of spaces are both refused with the same message. The workspace
    // named alongside them is never made.
    for (Json binding : {Json(nullptr), Json({{"channel_id", "c"}, {"platform", "telegram"}, {"chat_id", "  "}})}) {
        auto answer = call("create_bot", {{"params", {{"channel_binding", binding}, {"workspace_path", (home.path() / "w").string()}}}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "Bots need a connected chat.");
    }
    EXPECT_FALSE(fs::exists(home.path() / "w"));
    // A wrongly typed field fails while the arguments are read, with the argument parser's
    // message. No bot is saved and no event is sent.
    auto bad = call("create_bot", {{"params", {{"runtime_id", 5}}}});
    EXPECT_EQ(bad.value, "invalid args `params` for command `create_bot`: invalid type: integer `5`, expected a string");
    EXPECT_TRUE(call("list_bots").value.empty());
    EXPECT_TRUE(events.all().empty());
}

TEST_F(BotCommandsTest, ContainerCreationAndFailedStart) {
    // A container bot announces "starting" and then "ready". Its single start call carries the
    // managed folder, and web access set on because the network is on.
    Json bot = create({{"runtime_id", "container"}, {"container_network_enabled", true}});
    EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "ready"}));
    auto calls = containers->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bot_id, bot["id"].get<std::string>());
    EXPECT_EQ(calls[0].workspace_path, managed(bot["id"]).string());
    EXPECT_TRUE(calls[0].network_enabled);
    EXPECT_TRUE(calls[0].web_access_enabled);

    events.clear();
    containers->fail_next_start("Container start failed: no space left");
    // A failed start fails the creation with the runtime's own message and leaves only the first
    // bot listed.
    auto failed = call("create_bot", {{"params", {{"runtime_id", "container"}, {"channel_binding", kBinding}}}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "Container start failed: no space left");
    EXPECT_EQ(call("list_bots").value.size(), 1u);
    // The failed bot's folder stays; its removal sends no event.
    std::string failed_id = containers->calls().back().bot_id;
    EXPECT_TRUE(fs::is_directory(managed(failed_id)));
    // Only "starting" was sent for the failed bot; its removal afterwards sends no event.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"starting"}));
}

// A bot's workspace never is, holds or lies in another bot's workspace, nor is
// or holds the folder of managed workspaces: judged where the path lands, at
// creation and at every update.
TEST_F(BotCommandsTest, WorkspacesOfOtherBotsAndTheManagedRootAreRefused) {
    // Paths are made canonical because the refusal messages name resolved paths. The link case,
    // for instance, reports base/work/proj and not proj-link.
    const fs::path base = fs::canonical(home.path());
    std::string boxed = create({{"runtime_id", "container"}})["id"];
    // The managed root is the parent of any managed workspace, here the container bot's.
    const fs::path root = fs::canonical(managed(boxed).parent_path());
    std::string shared = create({{"workspace_path", (base / "work/proj").string()}})["id"];
    std::string moving = create({{"workspace_path", (base / "mine").string()}})["id"];
    // A link to another bot's workspace must be refused like the workspace itself, since the check
    // follows the path to where it lands.
    fs::create_directory_symlink(base / "work/proj", base / "proj-link");
    const fs::path boxed_folder = root / boxed;
    auto overlap = [&](const fs::path& place, const fs::path& other, const std::string& id) {
        return "Workspace '" + place.string() + "' overlaps the workspace '" + other.string() + "' of bot '" + id + "'";
    };
    auto holds_root = [&](const fs::path& place) {
        return "Workspace '" + place.string() + "' is or holds the folder of the managed bot workspaces ('" + root.string() + "')";
    };
    struct Case {
        fs::path workspace;
        // An empty error marks a workspace that both creation and update must accept.
        std::string error;  // empty: accepted
    } cases[] = {
        {root, holds_root(root)},
        {root.parent_path(), holds_root(root.parent_path())},
        {boxed_folder, overlap(boxed_folder, boxed_folder, boxed)},
        {boxed_folder / "sub", overlap(boxed_folder / "sub", boxed_folder, boxed)},
        {base / "work/proj", overlap(base / "work/proj", base / "work/proj", shared)},
        {base / "work/proj/src", overlap(base / "work/proj/src", base / "work/proj", shared)},
        {base / "work", overlap(base / "work", base / "work/proj", shared)},
        {base / "proj-link", overlap(base / "work/proj", base / "work/proj", shared)},
        {base, holds_root(base)},
        {base / "other", ""},
        {root / "left-by-a-deleted-bot", ""},
    };
    // Each workspace is tried twice, once as a new bot and once as the update of "moving".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workspace.string());
        // Recorded first, so the test can show that a refused workspace was not created on disk.
        const bool existed = fs::exists(c.workspace);
        auto created = call("create_bot", {{"params", {{"workspace_path", c.workspace.string()}, {"channel_binding", kBinding}}}});
        if (created.ok) {
            ASSERT_TRUE(call("delete_bot", {{"botId", created.value["id"]}}).ok);
        }
        auto updated = call("update_bot_config",
                            {{"botId", moving}, {"params", {{"workspace_path", c.workspace.string()}, {"channel_binding", kBinding}}}});
        if (c.error.empty()) {
            EXPECT_TRUE(created.ok) << created.value.dump();
            EXPECT_TRUE(updated.ok) << updated.value.dump();
            // The accepted update is moved back to base/mine, so every case starts from the same
            // three workspaces.
            ASSERT_TRUE(update(moving, {{"workspace_path", (base / "mine").string()}}).is_object());
            continue;
        }
        EXPECT_EQ(created.value, c.error);
        EXPECT_EQ(updated.value, c.error);
        EXPECT_EQ(fs::exists(c.workspace), existed) << "a refused workspace was made";
        EXPECT_EQ(call("get_bot", {{"botId", moving}}).value["workspace_path"], (base / "mine").string());
    }
    EXPECT_EQ(call("list_bots").value.size(), 3u);
    // A bot keeps its own folder when it is saved again.
    EXPECT_EQ(update(boxed, {{"runtime_id", "container"}, {"workspace_path", boxed_folder.string()}})["status"], "ready");
}

TEST_F(BotCommandsTest, WithoutContainerRuntime) {
    // A separate app with no BotContainers managed stands for a machine without a container
    // runtime. The creation fails with kNoContainerRuntimeError and nothing is saved.
    App bare;
    CommandRegistry bare_registry;
    bare.manage(std::make_shared<bot_manager::BotManager>(bare));
    register_commands(bare_registry);
    bare.start_runtime(1);
    auto answer = test::call(bare, bare_registry, "create_bot", {{"params", {{"runtime_id", "container"}, {"channel_binding", kBinding}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, kNoContainerRuntimeError);
    EXPECT_TRUE(test::call(bare, bare_registry, "list_bots").value.empty());
}

TEST_F(BotCommandsTest, StopAndDelete) {
    std::string host = create(Json::object())["id"];
    std::string boxed = create({{"runtime_id", "container"}})["id"];
    // Two prompts are queued first, so the test can show that a stop empties the queue.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(call("enqueue_bot_prompt", {{"botId", host}, {"prompt", "p"}, {"sender", nullptr}}).value["queued"]);
    }
    events.clear();

    // Stopping twice succeeds twice and empties the queue.
    EXPECT_TRUE(call("stop_bot", {{"botId", host}}).ok);
    // A second stop also succeeds and sends another "stopped" event, as the two statuses below
    // show.
    EXPECT_TRUE(call("stop_bot", {{"botId", host}}).ok);
    Json stopped = call("get_bot", {{"botId", host}}).value;
    EXPECT_EQ(stopped["status"], "stopped");
    EXPECT_EQ(stopped["queue_length"], 0);
    EXPECT_EQ(stopped["queued_prompt_previews"], Json::array());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"stopped", "stopped"}));
    // A stopped bot drops new prompts with a reason instead of failing the call. The field order
    // is fixed by the dump.
    EXPECT_EQ(call("enqueue_bot_prompt", {{"botId", host}, {"prompt", "p"}}).value.dump(),
              R"({"queued":false,"dropped":true,"queue_length":0,"reason":"Bot is Stopped"})");

    // A failed container removal on stop is reported, and the bot, whose container
    // may still run, reads failed with the reason until a stop succeeds.
    containers->fail_next_stop("engine gone");
    // The stop reports the fake's removal error. Because the container may still be running, the
    // bot reads "error" with that reason and refuses prompts. A later stop that succeeds makes it
    // "stopped".
    auto stop = call("stop_bot", {{"botId", boxed}});
    EXPECT_EQ(stop.value, "engine gone");
    Json failed = call("get_bot", {{"botId", boxed}}).value;
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["last_error"], "engine gone");
    EXPECT_EQ(call("enqueue_bot_prompt", {{"botId", boxed}, {"prompt", "p"}}).value["queued"], false);
    EXPECT_TRUE(call("stop_bot", {{"botId", boxed}}).ok);
    EXPECT_EQ(call("get_bot", {{"botId", boxed}}).value["status"], "stopped");

    // A failed removal on delete keeps the bot; a working one deletes it without an event.
    events.clear();
    containers->fail_next_stop("engine gone");
    // A failed removal makes the delete fail and keeps the bot. A retry once removal works deletes
    // it, and no successful delete sends an event.
    EXPECT_EQ(call("delete_bot", {{"botId", boxed}}).value, "engine gone");
    EXPECT_FALSE(call("get_bot", {{"botId", boxed}}).value.is_null());
    EXPECT_TRUE(call("delete_bot", {{"botId", boxed}}).ok);
    EXPECT_TRUE(call("delete_bot", {{"botId", host}}).ok);
    EXPECT_TRUE(call("get_bot", {{"botId", boxed}}).value.is_null());
    EXPECT_TRUE(events.all().empty());
    EXPECT_TRUE(containers->running().empty());

    for (const char* name : {"stop_bot", "delete_bot"}) {
        EXPECT_EQ(call(name, {{"botId", "ghost"}}).value, "Bot 'ghost' not found");
    }
}

TEST_F(BotCommandsTest, QueueCommands) {
    std::string id = create(Json::object())["id"];
    // Dequeuing from an empty queue answers null, not an error.
    EXPECT_EQ(call("dequeue_bot_prompt", {{"botId", id}}).value, Json(nullptr));
    EXPECT_EQ(call("enqueue_bot_prompt", {{"botId", "ghost"}, {"prompt", "p"}}).value, "Bot 'ghost' not found");
    auto queued = call("enqueue_bot_prompt", {{"botId", id},
                                              {"prompt", "hello"},
                                              {"sender", "u1"},
                                              {"senderName", "Ann"},
                                              {"channelId", "telegram-default"},
                                              {"chatId", "tg:42"}});
    EXPECT_EQ(queued.value.dump(), R"({"queued":true,"dropped":false,"queue_length":1,"reason":null})");
    Json prompt = call("dequeue_bot_prompt", {{"botId", id}}).value;
    EXPECT_EQ(prompt["sender_name"], "Ann");
    EXPECT_EQ(prompt["channel_id"], "telegram-default");
    // finish_bot_processing sends the one "trel:bot-response" counted at the end.
    EXPECT_EQ(call("finish_bot_processing", {{"botId", id}, {"response", "hi"}}).value, Json(nullptr));
    EXPECT_EQ(call("set_bot_error", {{"botId", id}, {"error", "bad"}}).value, Json(nullptr));
    EXPECT_EQ(call("get_bot", {{"botId", id}}).value["last_error"], "bad");
    // Unlike enqueue, finishing or failing an unknown bot succeeds quietly and sends nothing,
    // which keeps the response count at one.
    EXPECT_TRUE(call("finish_bot_processing", {{"botId", "ghost"}, {"response", "hi"}}).ok);
    EXPECT_TRUE(call("set_bot_error", {{"botId", "ghost"}, {"error", "x"}}).ok);
    EXPECT_EQ(events.of("trel:bot-response").size(), 1u);
}

// Prompts dropped before an answer, by a full queue or by the page's rate
// limit, are written to the log; the chat gets no message about them.
TEST_F(BotCommandsTest, DroppedPromptsAreLogged) {
    std::string id = create(Json::object())["id"];
    // A ring buffer of ten lines catches both loggers' output, formatted as level|message. It is
    // removed again before reading, so later logging cannot add lines.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
    sink->set_pattern("%l|%v");
    log::get("vaxo_trel_lib::bot_manager")->sinks().push_back(sink);
    log::get("vaxo_trel_lib::bot_commands")->sinks().push_back(sink);
    // The loop runs kMaxQueuedPrompts + 1 times, so only the last prompt overflows the queue and
    // is logged. The expected line gives the limit as 20.
    for (std::size_t i = 0; i <= bot_manager::kMaxQueuedPrompts; ++i) {
        (void)call("enqueue_bot_prompt", {{"botId", id}, {"prompt", "p"}, {"sender", "telegram:c1:42"}});
    }
    // A line break in the sender is written as '?', so a sender cannot add a line of its own to
    // the log.
    EXPECT_TRUE(call("log_dropped_bot_prompt", {{"botId", id}, {"sender", "telegram:c1:43\nforged"}, {"reason", "rate limited"}}).ok);
    log::get("vaxo_trel_lib::bot_manager")->sinks().pop_back();
    log::get("vaxo_trel_lib::bot_commands")->sinks().pop_back();
    auto lines = sink->last_formatted();
    // The formatter ends each line with CR/LF, which is trimmed so the lines compare as plain
    // text.
    for (auto& line : lines) line.erase(line.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "warning|[bots] queue of bot " + id + " is full (20 prompts): prompt from telegram:c1:42 dropped",
                         "warning|[bots] prompt from telegram:c1:43?forged for bot " + id + " dropped: rate limited",
                     }));
    EXPECT_TRUE(events.of("trel:bot-response").empty());
}

TEST_F(BotCommandsTest, BindChannel) {
    std::string id = create(Json::object())["id"];
    // Leaving senderGroupIds out of bind_bot_channel gives ["anyone"], whereas a binding given at
    // creation without it keeps []. An explicit empty array is kept as empty.
    EXPECT_TRUE(call("bind_bot_channel",
                     {{"botId", id}, {"channelId", "d"}, {"platform", "discord"}, {"chatId", "discord:1"}, {"triggerWord", nullptr}})
                    .ok);
    Json binding = call("get_bot", {{"botId", id}}).value["channel_binding"];
    EXPECT_EQ(binding.dump(),
              R"({"channel_id":"d","platform":"discord","chat_id":"discord:1","trigger_word":null,"sender_group_ids":["anyone"]})");
    EXPECT_TRUE(call("bind_bot_channel", {{"botId", id},
                                          {"channelId", "d"},
                                          {"platform", "discord"},
                                          {"chatId", "discord:1"},
                                          {"triggerWord", "hey"},
                                          {"senderGroupIds", Json::array()}})
                    .ok);
    binding = call("get_bot", {{"botId", id}}).value["channel_binding"];
    EXPECT_EQ(binding["sender_group_ids"], Json::array());
    EXPECT_EQ(binding["trigger_word"], "hey");
    // A blank channel id is refused like a blank chat. A missing channelId fails too, though the
    // test checks only that it is not ok.
    EXPECT_EQ(call("bind_bot_channel", {{"botId", id}, {"channelId", " "}, {"platform", "discord"}, {"chatId", "x"}}).value,
              "Bots need a connected chat.");
    EXPECT_EQ(call("bind_bot_channel", {{"botId", "ghost"}, {"channelId", "d"}, {"platform", "discord"}, {"chatId", "x"}}).value,
              "Bot 'ghost' not found");
    EXPECT_FALSE(call("bind_bot_channel", {{"botId", id}, {"platform", "discord"}, {"chatId", "x"}}).ok);
}

TEST_F(BotCommandsTest, UpdateTransitions) {
    std::string id = create(
        {{"runtime_id", "container"}, {"container_network_enabled", true}, {"workspace_path", (home.path() / "mine").string()}})["id"];
    events.clear();

    // Same folder and network, web access off: the running container is left alone.
    std::size_t calls_before = containers->calls().size();
    // Same folder and same network, with only web access turned off: the fake records no new call,
    // so the running container is kept.
    Json same = update(id, {{"workspace_path", (home.path() / "mine").string()}, {"web_access_enabled", false}});
    EXPECT_EQ(same["web_access_enabled"], false);
    EXPECT_EQ(same["status"], "ready");
    EXPECT_EQ(containers->calls().size(), calls_before);

    // No workspace path: the managed folder, so the container restarts there.
    events.clear();
    // Empty params move the bot to its managed folder, which restarts the container there. The
    // events are "ready", "starting", "ready".
    Json moved = update(id, Json::object());
    EXPECT_EQ(moved["workspace_path"], managed(id).string());
    EXPECT_EQ(moved["status"], "ready");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "starting", "ready"}));
    EXPECT_EQ(containers->calls().back().workspace_path, managed(id).string());

    // Network off forces web access off and restarts the container.
    Json offline = update(id, {{"container_network_enabled", false}, {"web_access_enabled", true}});
    EXPECT_EQ(offline["web_access_enabled"], false);
    EXPECT_FALSE(containers->calls().back().network_enabled);

    // A failed restart puts the old settings back and restarts the old container.
    events.clear();
    containers->fail_next_start("Container start failed: boom");
    // When the restart fails, the old settings are restored and the old container is started
    // again. The event order shows a second "starting" before the final "ready".
    auto failed =
        call("update_bot_config", {{"botId", id}, {"params", {{"container_network_enabled", true}, {"channel_binding", kBinding}}}});
    EXPECT_EQ(failed.value, "Container start failed: boom");
    Json after = call("get_bot", {{"botId", id}}).value;
    EXPECT_EQ(after["container_network_enabled"], false);
    EXPECT_EQ(after["status"], "ready");
    // Update, "starting", the restore (still starting), then ready once the old container runs.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "starting", "starting", "ready"}));
    EXPECT_FALSE(containers->calls().back().network_enabled);
    EXPECT_EQ(containers->calls().back().op, "start");

    // Failed removal when switching to host: container bot again; a failing restart leaves "error".
    containers->fail_next_stop("remove failed");
    containers->fail_next_start("still broken");
    auto to_host = call("update_bot_config", {{"botId", id}, {"params", {{"runtime_id", "host"}, {"channel_binding", kBinding}}}});
    EXPECT_EQ(to_host.value, "remove failed");
    after = call("get_bot", {{"botId", id}}).value;
    EXPECT_EQ(after["runtime_id"], "container");
    EXPECT_EQ(after["status"], "error");
    EXPECT_EQ(after["last_error"], "remove failed");

    // Switching to host removes the container and keeps the status.
    Json host = update(id, {{"runtime_id", "host"}});
    EXPECT_EQ(host["runtime_id"], "host");
    EXPECT_EQ(host["status"], "error");
    EXPECT_EQ(containers->calls().back().op, "stop");
    EXPECT_TRUE(containers->running().empty());

    // A stopped host bot becoming a container bot stays stopped and gets its container when started.
    ASSERT_TRUE(call("stop_bot", {{"botId", id}}).ok);
    // A stopped bot switched to a container runtime stays stopped and gets no container. start_bot
    // is what starts one.
    Json boxed = update(id, {{"runtime_id", "container"}});
    EXPECT_EQ(boxed["status"], "stopped");
    EXPECT_TRUE(containers->running().empty());
    EXPECT_EQ(call("start_bot", {{"botId", id}}).value["status"], "ready");
    EXPECT_EQ(containers->running(), (std::vector<std::string>{id}));

    // Back to host, then a failed start: host bot again, status ready, previous settings.
    ASSERT_FALSE(update(id, {{"runtime_id", "host"}, {"model", "m"}}).is_string());
    // A failed start on switching to a container runtime restores the host runtime, the earlier
    // model and status "ready".
    containers->fail_next_start("No container runtime found. Install Docker or Podman.");
    auto start_failed =
        call("update_bot_config", {{"botId", id}, {"params", {{"runtime_id", "container"}, {"channel_binding", kBinding}}}});
    EXPECT_EQ(start_failed.value, "No container runtime found. Install Docker or Podman.");
    after = call("get_bot", {{"botId", id}}).value;
    EXPECT_EQ(after["runtime_id"], "host");
    EXPECT_EQ(after["model"], "m");
    EXPECT_EQ(after["status"], "ready");

    EXPECT_EQ(call("update_bot_config", {{"botId", "ghost"}, {"params", {{"channel_binding", kBinding}}}}).value, "Bot 'ghost' not found");
    // An update for an unknown bot creates no managed folder for that id.
    EXPECT_FALSE(fs::exists(managed("ghost")));
}

// A stop sticks whatever is under way: an update or a creation whose container
// is still starting ends with the bot stopped and no container running, and an
// update after the stop starts none. Start brings the container back.
TEST_F(BotCommandsTest, StopSticksAgainstStepsUnderWay) {
    std::string id = create({{"runtime_id", "container"}, {"container_network_enabled", true}})["id"];
    ASSERT_EQ(containers->running(), (std::vector<std::string>{id}));

    // An update restarting the container, and a stop (as from the tool server) while the new one starts.
    containers->hold_starts();
    auto updating =
        test::call_from_page(app, registry, 1, "update_bot_config",
                             {{"botId", id}, {"params", {{"container_network_enabled", false}, {"channel_binding", kBinding}}}});
    ASSERT_TRUE(test::eventually([&] { return containers->held_starts() == 1; }));
    auto stopping = test::call_from_page(app, registry, 1, "stop_bot", {{"botId", id}});
    // The stop must be announced before the held start is released, so the update finishes after
    // the stop. It must still leave the bot stopped with nothing running.
    ASSERT_TRUE(stop_announced(id));
    containers->release_starts();
    EXPECT_TRUE(updating.get().ok);
    EXPECT_TRUE(stopping.get().ok);
    EXPECT_EQ(status_of(id), "stopped");
    EXPECT_TRUE(containers->running().empty());

    // Steps after the stop: an update, a failed prompt, a finish.
    std::size_t starts = containers->calls().size();
    // After the stop, an update, an error report and a finish leave the status "stopped", cause no
    // container call and send no response event.
    EXPECT_EQ(update(id, {{"container_network_enabled", true}})["status"], "stopped");
    EXPECT_TRUE(call("set_bot_error", {{"botId", id}, {"error", "late failure"}}).ok);
    EXPECT_TRUE(call("finish_bot_processing", {{"botId", id}, {"response", "late reply"}}).ok);
    EXPECT_EQ(status_of(id), "stopped");
    EXPECT_EQ(containers->calls().size(), starts);
    EXPECT_TRUE(events.of("trel:bot-response").empty());

    // Start brings the container back with the settings saved meanwhile.
    Json started = call("start_bot", {{"botId", id}}).value;
    EXPECT_EQ(started["status"], "ready");
    EXPECT_EQ(containers->running(), (std::vector<std::string>{id}));
    // start_bot uses the network setting saved while the bot was stopped.
    EXPECT_TRUE(containers->calls().back().network_enabled);

    // A creation whose container is still starting when the bot is stopped.
    containers->hold_starts();
    auto creating =
        test::call_from_page(app, registry, 1, "create_bot", {{"params", {{"runtime_id", "container"}, {"channel_binding", kBinding}}}});
    ASSERT_TRUE(test::eventually([&] { return containers->held_starts() == 1; }));
    // The held creation has not answered yet, so its id comes from the fake's last call.
    std::string fresh = containers->calls().back().bot_id;
    auto stopping_fresh = test::call_from_page(app, registry, 1, "stop_bot", {{"botId", fresh}});
    ASSERT_TRUE(stop_announced(fresh));
    containers->release_starts();
    EXPECT_TRUE(creating.get().ok);
    EXPECT_TRUE(stopping_fresh.get().ok);
    EXPECT_EQ(status_of(fresh), "stopped");
    // Only the first bot's container runs; the stopped creation's container was not left running.
    EXPECT_EQ(containers->running(), (std::vector<std::string>{id}));

    // A stopped bot brought back by the page starts no container.
    Json restored = call("create_bot", {{"params", {{"runtime_id", "container"}, {"channel_binding", kBinding}}}, {"stopped", true}}).value;
    EXPECT_EQ(restored["status"], "stopped");
    EXPECT_EQ(containers->running(), (std::vector<std::string>{id}));
    EXPECT_EQ(call("start_bot", {{"botId", "ghost"}}).value, "Bot 'ghost' not found");
}

}  // namespace
}  // namespace vt::bot_commands
