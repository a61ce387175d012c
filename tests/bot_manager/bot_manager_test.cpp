/*
 * Tests the bot manager in two groups: the JSON form of bot records and how bindings and creation
 * params are read, prompt previews, timestamps and ids, then a BotManager on a temporary home
 * driven through creation, workspace folders, the prompt queue, status changes, page claims,
 * config updates and deletion. Each fixture test gets a fresh App, an EventLog fake that records
 * what that App emits, and a BotManager on the same App. events.all() and events.of() then show
 * the emitted names and payloads in order. Tests clear the log after setup so that only the steps
 * under test are counted.
 */
#include "bot_manager/bot_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "fakes/event_log.h"
#include "support/test_env.h"

namespace vt::bot_manager {
namespace {

namespace fs = std::filesystem;

// Keeps keys in the order the Json type iterates them; the expected lists below are not
// alphabetical, so these checks pin the order in which to_json writes fields.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The channel id and chat id here reappear in expected payloads and enqueue calls below. The
// trigger word is unset and there are no sender groups, which the sorted form shows as null and
// [].
ChannelBinding telegram_binding() { return ChannelBinding{"telegram-default", "telegram", "tg:42", std::nullopt, {}}; }

// Creation params with only a binding set. bind_channel and update_bot_config refuse a missing or
// blank chat, so every create in these tests starts from this.
CreateBotParams host_params() {
    CreateBotParams params;
    params.channel_binding = telegram_binding();
    return params;
}

// home is declared first, so it is built before the App, the event log and the BotManager and
// destroyed after them.
class BotManagerTest : public ::testing::Test {
protected:
    test::TempHome home;
    App app;
    test::EventLog events{app};
    BotManager bots{app};

    // Reads XDG_DATA_HOME at call time. managed("") gives the workspaces root itself, because
    // appending an empty name adds only a trailing separator.
    fs::path managed(const std::string& id) { return fs::path(std::getenv("XDG_DATA_HOME")) / "VaxoTrel" / "workspaces" / id; }
};

// A bot with only id, runtime and binding set still writes every key: unset optionals become null
// rather than being left out. The nested binding keeps its own field order in to_json, while
// to_sorted_json writes keys alphabetically.
TEST(BotRecords, KeyOrderAndNulls) {
    BotInfo bot;
    bot.id = "b";
    bot.runtime_id = "host";
    bot.channel_binding = telegram_binding();
    Json json = to_json(bot);
    EXPECT_EQ(keys_of(json), (std::vector<std::string>{"id", "status", "workspace_path", "custom_instructions", "provider_id", "model",
                                                       "runtime_id", "shell_access_enabled", "container_network_enabled",
                                                       "web_access_enabled", "queue_length", "queued_prompt_previews", "current_prompt",
                                                       "channel_binding", "created_at", "updated_at", "last_error"}));
    EXPECT_EQ(json["provider_id"], Json(nullptr));
    // No status was set, so ready is the default.
    EXPECT_EQ(json["status"], Json("ready"));
    EXPECT_EQ(keys_of(json["channel_binding"]),
              (std::vector<std::string>{"channel_id", "platform", "chat_id", "trigger_word", "sender_group_ids"}));
    // This sorted form is the one the bot-response payloads carry further down.
    EXPECT_EQ(to_sorted_json(*bot.channel_binding).dump(),
              R"({"channel_id":"telegram-default","chat_id":"tg:42","platform":"telegram","sender_group_ids":[],"trigger_word":null})");
    // Seven values are given but only six keys come out, so one member stays out of the wire form.
    EXPECT_EQ(keys_of(to_json(QueuedBotPrompt{"p", {}, {}, {}, {}, "t", {}})),
              (std::vector<std::string>{"prompt", "sender", "sender_name", "channel_id", "chat_id", "queued_at"}));
    // The status enum is written as its lowercase name.
    EXPECT_EQ(to_json(BotUpdateEvent{"b", BotStatus::Processing, 2, "x"}).dump(),
              R"({"bot_id":"b","status":"processing","queue_length":2,"current_prompt":"x"})");
    // The reason text uses the capitalised status name, unlike the status field.
    EXPECT_EQ(to_json(EnqueuePromptResult{false, true, 0, "Bot is Stopped"}).dump(),
              R"({"queued":false,"dropped":true,"queue_length":0,"reason":"Bot is Stopped"})");
}

TEST(BotRecords, ReadingBindingsAndParams) {
    struct Case {
        const char* input;
        const char* expected_error;  // empty: accepted
    };
    // Objects accept unknown keys and a null trigger word but refuse a null sender_group_ids.
    // Arrays may stop after chat_id but not before it, so three elements pass and two fail.
    const Case bindings[] = {
        {R"({"channel_id":"c","platform":"telegram","chat_id":"tg:1"})", ""},
        {R"({"channel_id":"c","platform":"telegram","chat_id":"tg:1","trigger_word":null,"other":1})", ""},
        {R"(["c","telegram","tg:1","hey",["g"]])", ""},
        {R"(["c","telegram","tg:1"])", ""},
        {R"({"channel_id":"c","platform":"telegram"})", "missing field `chat_id`"},
        {R"({"channel_id":"c","platform":"telegram","chat_id":"x","sender_group_ids":null})", "invalid type: null, expected a sequence"},
        {R"({"channel_id":5,"platform":"telegram","chat_id":"x"})", "invalid type: integer `5`, expected a string"},
        {R"(["c","telegram"])", "invalid length 2, expected struct ChannelBinding with 5 elements"},
        {R"("c")", "invalid type: string \"c\", expected struct ChannelBinding"},
    };
    for (const auto& c : bindings) {
        auto parsed = parse_channel_binding(Json::parse(c.input));
        // A non-empty expected text means the case must fail with exactly that message.
        if (*c.expected_error) {
            ASSERT_FALSE(parsed.ok()) << c.input;
            EXPECT_EQ(parsed.error(), c.expected_error) << c.input;
        } else {
            // error() is only read when parsing failed, so a success never touches it.
            EXPECT_TRUE(parsed.ok()) << c.input << ": " << (parsed.ok() ? "" : parsed.error());
        }
    }
    // Array positions map in order to channel_id, platform, chat_id, trigger_word and
    // sender_group_ids.
    auto array = parse_channel_binding(Json::parse(R"(["c","telegram","tg:1","hey",["g"]])"));
    EXPECT_EQ(*array, (ChannelBinding{"c", "telegram", "tg:1", "hey", {"g"}}));

    // "name" is not a field and is ignored. A null flag stays unset, while an explicit false is
    // kept as a set false.
    auto params = parse_create_bot_params(Json::parse(
        R"({"name":"ignored","runtime_id":"container","web_access_enabled":null,"shell_access_enabled":false,
            "channel_binding":{"channel_id":"c","platform":"discord","chat_id":"discord:1"}})"));
    ASSERT_TRUE(params.ok());
    EXPECT_EQ(params->runtime_id, "container");
    EXPECT_FALSE(params->web_access_enabled.has_value());
    EXPECT_EQ(params->shell_access_enabled, false);
    EXPECT_EQ(params->channel_binding->platform, "discord");

    // Nine positional values; only workspace_path (first), model (fourth) and shell_access_enabled
    // (sixth) are checked here, and a null in the binding slot leaves no binding.
    auto as_array = parse_create_bot_params(Json::parse(R"(["/w",null,"p","m","host",true,null,null,null])"));
    ASSERT_TRUE(as_array.ok());
    EXPECT_EQ(as_array->workspace_path, "/w");
    EXPECT_EQ(as_array->model, "m");
    EXPECT_EQ(as_array->shell_access_enabled, true);
    EXPECT_FALSE(as_array->channel_binding);

    // A string where a boolean belongs fails with a message naming both the value and the expected
    // type.
    auto bad_flag = parse_create_bot_params(Json::parse(R"({"shell_access_enabled":"yes"})"));
    ASSERT_FALSE(bad_flag.ok());
    EXPECT_EQ(bad_flag.error(), R"(invalid type: string "yes", expected a boolean)");
}

TEST(BotRecords, PreviewsCutOnWholeCharacters) {
    const std::string a72(72, 'a');
    const std::string a71(71, 'a');
    struct Case {
        std::string prompt;
        std::string preview;
    };
    // Previews keep at most 72 bytes. Exactly 72 stays whole; at 73 bytes the cut lands at 72 and
    // a three-byte marker is appended. The cut never splits a multibyte character.
    const Case cases[] = {
        {"short", "short"},
        {a72, a72},
        {a72 + "b", a72 + "\xE2\x80\xA6"},
        // "é" takes bytes 72 and 73: the cut falls back to 71 bytes.
        {a71 + "\xC3\xA9" + "zz", a71 + "\xE2\x80\xA6"},
        // A four-byte character ending exactly at byte 72 stays.
        {std::string(68, 'a') + "\xF0\x9F\x98\x80" + "z", std::string(68, 'a') + "\xF0\x9F\x98\x80\xE2\x80\xA6"},
    };
    // The prompt is streamed after a failure so the failing case can be seen.
    for (const auto& c : cases) EXPECT_EQ(prompt_preview(c.prompt), c.preview) << c.prompt;
}

TEST(BotRecords, TimesAndIdentifiers) {
    std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    // Each call reads the clock afresh, so repeated samples cover fractions of different lengths.
    for (int i = 0; i < 20; ++i) {
        std::string now = now_rfc3339();
        ASSERT_TRUE(std::regex_match(now, rfc3339)) << now;
        // The fewest digits that show the value: never a trailing group of three zeros.
        auto dot = now.find('.');
        if (dot != std::string::npos) {
            // The fraction lies between the dot and the six-character "+00:00" suffix. For
            // example, ".345100+00:00" yields "345100", whose last three digits are "100". A value
            // written as "120000" would have to be "120" instead.
            std::string fraction = now.substr(dot + 1, now.size() - dot - 1 - 6);
            EXPECT_NE(fraction.substr(fraction.size() - 3), "000") << now;
        }
    }
    // Version 4 UUID in lowercase: the third group starts with 4 and the fourth with 8, 9, a or b.
    std::regex uuid_v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    std::string first = new_bot_id();
    EXPECT_TRUE(std::regex_match(first, uuid_v4)) << first;
    EXPECT_NE(first, new_bot_id());
}

// With no such bot, each call returns a not-found error or an empty result. set_bot_error and
// finish_processing return nothing and must not emit.
TEST_F(BotManagerTest, EmptyRegistryAndUnknownIds) {
    EXPECT_TRUE(bots.list_bots().empty());
    EXPECT_FALSE(bots.get_bot("nope"));
    EXPECT_EQ(bots.delete_bot("nope").error(), "Bot 'nope' not found");
    EXPECT_EQ(bots.set_bot_status("nope", BotStatus::Ready).error(), "Bot 'nope' not found");
    EXPECT_EQ(bots.enqueue_prompt("nope", "p", {}, {}, {}, {}).error(), "Bot 'nope' not found");
    EXPECT_FALSE(bots.dequeue_prompt("nope"));
    bots.set_bot_error("nope", "x");
    bots.finish_processing("nope", "reply");
    // A blank platform fails the check before the lookup; a valid binding then names the id.
    EXPECT_EQ(bots.bind_channel("nope", ChannelBinding{"c", " ", "tg:1", {}, {}}).error(), "Bots need a connected chat.");
    EXPECT_EQ(bots.bind_channel("nope", telegram_binding()).error(), "Bot 'nope' not found");
    // No call on a missing id emitted any event.
    EXPECT_TRUE(events.all().empty());
}

TEST_F(BotManagerTest, WorkspacesAreTheUsersAlone) {
    auto mode_of = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // Masks to the permission bits, including setuid, setgid and sticky, so any extra bit
        // fails the 0700 checks.
        return info.st_mode & 07777;
    };
    // A root left open by an earlier version is narrowed with the next bot's folder.
    const fs::path root = managed("");
    fs::create_directories(root);
    // Replacing the mode with 0755 first proves that creating a bot tightens an existing root, not
    // only a newly made one.
    fs::permissions(root, fs::perms(0755), fs::perm_options::replace);
    auto bot = bots.create_bot(host_params());
    ASSERT_TRUE(bot.ok()) << bot.error();
    EXPECT_EQ(mode_of(managed(bot->id)), 0700u);
    EXPECT_EQ(mode_of(root), 0700u);
    // A folder made for a chosen workspace is owner-only too.
    CreateBotParams chosen = host_params();
    // Both "chosen" and "ws" are new directories; only the final folder's mode is checked.
    chosen.workspace_path = (home.path() / "chosen" / "ws").string();
    auto chosen_bot = bots.create_bot(chosen);
    ASSERT_TRUE(chosen_bot.ok()) << chosen_bot.error();
    EXPECT_EQ(mode_of(home.path() / "chosen" / "ws"), 0700u);
}

TEST_F(BotManagerTest, CreationWorkspaceFolders) {
    auto managed_bot = bots.create_bot(host_params());
    ASSERT_TRUE(managed_bot.ok());
    EXPECT_EQ(managed_bot->workspace_path, managed(managed_bot->id).string());
    EXPECT_TRUE(fs::is_directory(managed(managed_bot->id)));
    // A new bot has both stamps equal.
    EXPECT_EQ(managed_bot->created_at, managed_bot->updated_at);

    CreateBotParams blank = host_params();
    // The result shows this value counts as no path at all: the bot gets its managed folder.
    blank.workspace_path = " \t\xC2\xA0";
    auto blank_bot = bots.create_bot(blank);
    EXPECT_EQ(blank_bot->workspace_path, managed(blank_bot->id).string());

    CreateBotParams chosen = host_params();
    // Surrounding spaces are trimmed from the stored path, and missing parent folders are created.
    chosen.workspace_path = "  " + (home.path() / "mine" / "deep").string() + "  ";
    auto chosen_bot = bots.create_bot(chosen);
    EXPECT_EQ(chosen_bot->workspace_path, (home.path() / "mine" / "deep").string());
    EXPECT_TRUE(fs::is_directory(home.path() / "mine" / "deep"));

    // A regular file in the path makes the folder under it impossible to create.
    std::ofstream(home.path() / "file") << "x";
    CreateBotParams under_file = host_params();
    under_file.workspace_path = (home.path() / "file" / "sub").string();
    auto refused = bots.create_bot(under_file);
    ASSERT_FALSE(refused.ok());
    // rfind from position 0 returning 0 checks that the error starts with this prefix; the
    // system's reason follows it.
    EXPECT_EQ(refused.error().rfind("Failed to create workspace directory: ", 0), 0u) << refused.error();
    // The three successful creates remain and the refused one left no record.
    EXPECT_EQ(bots.list_bots().size(), 3u);
}

TEST_F(BotManagerTest, QueueSequenceWithEvents) {
    auto bot = bots.create_bot(host_params());
    const std::string id = bot->id;
    // Drops the creation event so the expected sequence starts at the first enqueue.
    events.clear();

    for (const char* prompt : {"one", "two", "three", "four"}) {
        auto result = bots.enqueue_prompt(id, prompt, "u1", std::nullopt, "telegram-default", "tg:42");
        ASSERT_TRUE(result.ok());
        EXPECT_TRUE(result->queued);
    }
    auto info = bots.get_bot(id);
    EXPECT_EQ(info->queue_length, 4u);
    // Four prompts wait, but previews show only the first three.
    EXPECT_EQ(info->queued_prompt_previews, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(info->status, BotStatus::Ready);

    // Dequeuing sets Processing and current_prompt, and the previews shift to the next three
    // waiting prompts.
    auto first = bots.dequeue_prompt(id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->prompt, "one");
    EXPECT_EQ(first->sender, "u1");
    EXPECT_FALSE(first->sender_name);
    info = bots.get_bot(id);
    EXPECT_EQ(info->status, BotStatus::Processing);
    EXPECT_EQ(info->current_prompt, "one");
    EXPECT_EQ(info->queued_prompt_previews, (std::vector<std::string>{"two", "three", "four"}));

    // Finishing with prompts still waiting keeps the bot processing.
    bots.finish_processing(id, "reply one");
    info = bots.get_bot(id);
    EXPECT_EQ(info->status, BotStatus::Processing);
    EXPECT_FALSE(info->current_prompt);

    // An error keeps the waiting prompts.
    bots.set_bot_error(id, "model failed");
    info = bots.get_bot(id);
    EXPECT_EQ(info->status, BotStatus::Error);
    EXPECT_EQ(info->last_error, "model failed");
    EXPECT_EQ(info->queue_length, 3u);
    // A bot in Error drops new prompts without queueing them; the reason names the status.
    auto dropped = bots.enqueue_prompt(id, "five", {}, {}, {}, {});
    EXPECT_EQ(to_json(*dropped).dump(), R"({"queued":false,"dropped":true,"queue_length":3,"reason":"Bot is Error"})");
    // A failed bot with waiting prompts becomes processing again; last_error stays.
    EXPECT_EQ(bots.dequeue_prompt(id)->prompt, "two");
    EXPECT_EQ(bots.get_bot(id)->last_error, "model failed");

    // Stopping empties the queue and clears the prompt in work.
    auto stopped = bots.stop_bot(id);
    EXPECT_EQ(stopped->status, BotStatus::Stopped);
    EXPECT_EQ(stopped->queue_length, 0u);
    EXPECT_TRUE(stopped->queued_prompt_previews.empty());
    EXPECT_FALSE(stopped->current_prompt);
    EXPECT_FALSE(bots.dequeue_prompt(id));
    EXPECT_EQ(bots.enqueue_prompt(id, "six", {}, {}, {}, {})->reason, "Bot is Stopped");

    // The stop cancelled the prompt in work ("two"): its late finish, a late
    // failure and a status step leave the bot stopped and send no reply.
    bots.finish_processing(id, "late reply");
    bots.set_bot_error(id, "late failure");
    // set_bot_status still returns the record, which shows the bot is still stopped.
    EXPECT_EQ(bots.set_bot_status(id, BotStatus::Ready)->status, BotStatus::Stopped);
    EXPECT_EQ(bots.get_bot(id)->status, BotStatus::Stopped);
    // Only a start brings it back.
    EXPECT_EQ(bots.start_bot(id)->status, BotStatus::Ready);
    // Starting clears last_error.
    EXPECT_FALSE(bots.get_bot(id)->last_error);
    // A second start on a ready bot keeps it ready and emits nothing; the event list has a single
    // ready 0.
    EXPECT_EQ(bots.start_bot(id)->status, BotStatus::Ready);

    std::vector<std::string> seen;
    for (const auto& [name, payload] : events.all()) {
        // Payloads without status or queue_length show up as "-" and 0, which is how the response
        // entry reads "- 0".
        seen.push_back(name + " " + payload.value("status", std::string("-")) + " " + std::to_string(payload.value("queue_length", 0)));
    }
    // Dropped enqueues and the late calls on the stopped bot emit nothing. Finishing emits the
    // update before the response.
    EXPECT_EQ(seen, (std::vector<std::string>{"trel:bot-update ready 1", "trel:bot-update ready 2", "trel:bot-update ready 3",
                                              "trel:bot-update ready 4", "trel:bot-update processing 3", "trel:bot-update processing 3",
                                              "trel:bot-response - 0", "trel:bot-update error 3", "trel:bot-update processing 2",
                                              "trel:bot-update stopped 0", "trel:bot-update ready 0"}));
    auto responses = events.of("trel:bot-response");
    // The response carries the bot id, the binding in sorted key form and the reply content.
    EXPECT_EQ(
        responses[0].dump(),
        R"({"bot_id":")" + id +
            R"(","channel_binding":{"channel_id":"telegram-default","chat_id":"tg:42","platform":"telegram","sender_group_ids":[],"trigger_word":null},"content":"reply one"})");
}

// A reply goes to the chat its prompt came from; a change of the binding
// applies to prompts that arrive after it. A prompt that names no chat (the
// bot tool server's) is answered in the chat the bot was bound to when it came.
TEST_F(BotManagerTest, ReplyGoesWhereItsPromptCameFrom) {
    CreateBotParams params = host_params();
    params.channel_binding = ChannelBinding{"tg-chan", "telegram", "tg:6000", std::nullopt, {"anyone"}};
    const std::string id = bots.create_bot(params)->id;
    ASSERT_TRUE(bots.enqueue_prompt(id, "first", "u1", "Ann", "tg-chan", "tg:6000")->queued);
    // This prompt names no channel id; its reply still goes to tg:6000, where the bot was bound
    // when it arrived.
    ASSERT_TRUE(bots.enqueue_prompt(id, "from the tool server", "mcp", "MCP Client", std::nullopt, "mcp")->queued);

    // Moved to another chat while the prompts wait.
    params.channel_binding = ChannelBinding{"tg-chan", "telegram", "tg:6001", std::nullopt, {"anyone"}};
    // The binding moves to tg:6001 while the first two prompts are still waiting.
    ASSERT_TRUE(bots.update_bot_config(id, params).ok());
    ASSERT_TRUE(bots.enqueue_prompt(id, "second", "u2", "Bo", "tg-chan", "tg:6001")->queued);

    events.clear();
    // Each dequeue is finished before the next, so the replies come out in queue order.
    for (const char* reply : {"to 6000", "mcp to 6000", "to 6001"}) {
        ASSERT_TRUE(bots.dequeue_prompt(id));
        bots.finish_processing(id, reply);
    }
    std::vector<std::string> sent;
    for (const auto& response : events.of("trel:bot-response")) {
        sent.push_back(response["content"].get<std::string>() + " -> " + response["channel_binding"]["chat_id"].get<std::string>());
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"to 6000 -> tg:6000", "mcp to 6000 -> tg:6000", "to 6001 -> tg:6001"}));
    // The dequeued record keeps its wire form.
    ASSERT_TRUE(bots.enqueue_prompt(id, "p", {}, {}, "tg-chan", "tg:6001")->queued);
    EXPECT_EQ(to_json(*bots.dequeue_prompt(id)).size(), 6u);
    // Finishing twice announces one reply.
    events.clear();
    bots.finish_processing(id, "once");
    // The first finish cleared the prompt in work, so this second one has nothing to answer.
    bots.finish_processing(id, "twice");
    EXPECT_EQ(events.of("trel:bot-response").size(), 1u);
}

// An open chat cannot queue without end: past the bound a prompt is dropped,
// and taking one makes room again.
TEST_F(BotManagerTest, QueueIsBounded) {
    auto id = bots.create_bot(host_params())->id;
    // kMaxQueuedPrompts is 20, as the queue_length in the full result shows.
    for (std::size_t i = 0; i < kMaxQueuedPrompts; ++i) ASSERT_TRUE(bots.enqueue_prompt(id, "p", "u", {}, {}, {})->queued) << i;
    events.clear();
    auto full = bots.enqueue_prompt(id, "one too many", "stranger", {}, {}, {});
    EXPECT_EQ(to_json(*full).dump(), R"({"queued":false,"dropped":true,"queue_length":20,"reason":"Queue is full"})");
    // Dropping for a full queue emits no update.
    EXPECT_TRUE(events.all().empty());
    ASSERT_TRUE(bots.dequeue_prompt(id));
    // One dequeue frees one slot, so the next prompt is queued again.
    EXPECT_TRUE(bots.enqueue_prompt(id, "room again", "u", {}, {}, {})->queued);
}

// One page answers bot prompts; when it goes away (closed or reloaded) the next
// page may, and the prompt it was answering ends with its bot ready again.
TEST_F(BotManagerTest, OnePageProcessesAndItsPromptsEndWhenItGoes) {
    struct Step {
        std::uint64_t page;
        bool granted;
    };
    // The first claim wins. Repeated claims by the holder are granted, and other pages are refused
    // while it holds the claim.
    EXPECT_TRUE(bots.claim_prompt_processing(7));
    for (auto step : {Step{7, true}, Step{8, false}, Step{7, true}}) EXPECT_EQ(bots.claim_prompt_processing(step.page), step.granted);

    auto busy = bots.create_bot(host_params())->id;
    auto other = bots.create_bot(host_params())->id;
    for (const char* prompt : {"first", "second"}) ASSERT_TRUE(bots.enqueue_prompt(busy, prompt, {}, {}, {}, {})->queued);
    ASSERT_TRUE(bots.enqueue_prompt(other, "elsewhere", {}, {}, {}, {})->queued);
    // A page number passed to dequeue ties the prompt in work to that page.
    ASSERT_TRUE(bots.dequeue_prompt(busy, 7));
    // Page 9 takes the other bot's prompt here, even though page 7 holds the claim.
    ASSERT_TRUE(bots.dequeue_prompt(other, 9));
    events.clear();

    bots.page_gone(8);  // not the processing page: nothing changes
    EXPECT_FALSE(bots.claim_prompt_processing(8));
    EXPECT_TRUE(events.all().empty());

    // Only the bot whose prompt page 7 took goes back to Ready. The claim is released, and one
    // update is sent for that bot.
    bots.page_gone(7);
    auto after = bots.get_bot(busy);
    EXPECT_EQ(after->status, BotStatus::Ready);
    EXPECT_FALSE(after->current_prompt);
    EXPECT_EQ(after->queue_length, 1u);  // what waited is still answered, by the next page
    // This bot's prompt was taken by page 9, so page 7 leaving does not touch it.
    EXPECT_EQ(bots.get_bot(other)->status, BotStatus::Processing);
    ASSERT_EQ(events.of("trel:bot-update").size(), 1u);
    EXPECT_EQ(events.of("trel:bot-update")[0]["status"], Json("ready"));
    EXPECT_TRUE(bots.claim_prompt_processing(8));
    // The waiting prompt was kept and is now served to the new claimant.
    EXPECT_EQ(bots.dequeue_prompt(busy, 8)->prompt, "second");
}

// A chat prompt to a stopped bot is refused as it arrives, even while a page
// answers prompts: a Start before that page would have queued it does not
// bring it back.
TEST_F(BotManagerTest, AStoppedBotRefusesAChatPromptAsItArrives) {
    ASSERT_TRUE(bots.claim_prompt_processing(7));
    auto id = bots.create_bot(host_params())->id;
    // An empty optional means the prompt went to the page that holds the claim, not into the
    // queue.
    auto running = bots.queue_unless_page_answers(id, "while running", "42", {}, {}, {});
    EXPECT_FALSE(running) << "a page answers: the prompt is handed to it";
    ASSERT_TRUE(bots.stop_bot(id).ok());
    // A stopped bot gets a result back instead of a hand-off, even with a page holding the claim.
    auto held = bots.queue_unless_page_answers(id, "while stopped", "42", {}, {}, {});
    ASSERT_TRUE(held) << "a stopped bot's prompt was handed to the page";
    ASSERT_TRUE(held->ok());
    // Two dereferences: the first for the optional, the second for the result inside it.
    EXPECT_EQ(to_json(**held).dump(), R"({"queued":false,"dropped":true,"queue_length":0,"reason":"Bot is Stopped"})");
    ASSERT_TRUE(bots.start_bot(id).ok());
    // The refused prompt was not kept, so starting the bot again brings back nothing.
    EXPECT_EQ(bots.get_bot(id)->queue_length, 0u);
    EXPECT_FALSE(bots.dequeue_prompt(id, 7));
}

TEST_F(BotManagerTest, EnqueueRecordsTimeAndNulls) {
    auto id = bots.create_bot(host_params())->id;
    ASSERT_TRUE(bots.enqueue_prompt(id, "p", {}, {}, {}, {}).ok());
    auto bot = bots.get_bot(id);
    auto prompt = bots.dequeue_prompt(id);
    // Enqueuing stamps the prompt and the bot's updated_at with the same time.
    EXPECT_EQ(prompt->queued_at, bot->updated_at);
    // Absent sender and chat are written as null rather than left out.
    EXPECT_EQ(to_json(*prompt)["sender"], Json(nullptr));
    EXPECT_EQ(to_json(*prompt)["chat_id"], Json(nullptr));
}

TEST_F(BotManagerTest, UpdateConfigRules) {
    CreateBotParams start = host_params();
    start.workspace_path = (home.path() / "chosen").string();
    start.custom_instructions = "be brief";
    start.model = "m1";
    start.runtime_id = "container";
    start.container_network_enabled = true;
    auto id = bots.create_bot(start)->id;
    // Web access was not asked for, yet it is on for a container bot with network enabled.
    EXPECT_TRUE(bots.get_bot(id)->web_access_enabled);

    // Absent values: workspace goes to the managed folder, texts clear, runtime and flags stay.
    CreateBotParams update = host_params();
    auto updated = bots.update_bot_config(id, update);
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(updated->workspace_path, managed(id).string());
    EXPECT_FALSE(updated->custom_instructions);
    EXPECT_FALSE(updated->model);
    EXPECT_EQ(updated->runtime_id, "container");
    EXPECT_TRUE(updated->container_network_enabled);
    EXPECT_TRUE(updated->web_access_enabled);

    // A container bot without network has no web access, whatever is asked.
    update.container_network_enabled = false;
    update.web_access_enabled = true;
    // The requested web access is overridden because the network is now off.
    EXPECT_FALSE(bots.update_bot_config(id, update)->web_access_enabled);

    // Refusals change nothing and emit nothing.
    events.clear();
    auto before = bots.get_bot(id);
    CreateBotParams no_binding;
    // A missing binding is refused before anything changes.
    EXPECT_EQ(bots.update_bot_config(id, no_binding).error(), "Bots need a connected chat.");
    CreateBotParams blank_chat = host_params();
    blank_chat.channel_binding->chat_id = "  ";
    EXPECT_EQ(bots.update_bot_config(id, blank_chat).error(), "Bots need a connected chat.");
    // The full JSON is unchanged, so neither refusal touched any field.
    EXPECT_EQ(to_json(*bots.get_bot(id)), to_json(*before));
    EXPECT_TRUE(events.all().empty());

    // An unknown bot gets no folder, neither managed nor requested.
    CreateBotParams elsewhere = host_params();
    elsewhere.workspace_path = (home.path() / "never").string();
    // The id is looked up before any folder is made, for a requested path and for the managed one
    // alike.
    EXPECT_EQ(bots.update_bot_config("ghost", elsewhere).error(), "Bot 'ghost' not found");
    EXPECT_EQ(bots.update_bot_config("ghost", host_params()).error(), "Bot 'ghost' not found");
    EXPECT_FALSE(fs::exists(home.path() / "never"));
    EXPECT_FALSE(fs::exists(managed("ghost")));
}

TEST_F(BotManagerTest, StatusErrorAndDelete) {
    auto id = bots.create_bot(host_params())->id;
    bots.set_bot_error(id, "boom");
    // Setting Error again keeps the message that set_bot_error recorded.
    EXPECT_EQ(bots.set_bot_status(id, BotStatus::Error)->last_error, "boom");
    // Moving to Ready clears last_error.
    EXPECT_FALSE(bots.set_bot_status(id, BotStatus::Ready)->last_error);

    ASSERT_TRUE(bots.enqueue_prompt(id, "p", {}, {}, {}, {}).ok());
    events.clear();
    // Rebinding a bot with a waiting prompt succeeds and stores the trigger word.
    ASSERT_TRUE(bots.bind_channel(id, ChannelBinding{"d", "discord", "discord:9", "hey", {"ops"}}).ok());
    EXPECT_EQ(bots.get_bot(id)->channel_binding->trigger_word, "hey");
    ASSERT_TRUE(bots.delete_bot(id).ok());
    EXPECT_FALSE(bots.get_bot(id));
    // The bot's queue goes with it: nothing can be dequeued under the deleted id.
    EXPECT_FALSE(bots.dequeue_prompt(id));
    // Neither rebinding nor deleting emitted an event.
    EXPECT_TRUE(events.all().empty());
}

}  // namespace
}  // namespace vt::bot_manager
