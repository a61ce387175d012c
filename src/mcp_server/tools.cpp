/*
 * Dispatches MCP tool calls by name to coroutine handlers and supplies the pieces they share:
 * lenient argument readers that fall back to empty or nullopt on wrong types, text result
 * builders, and sender-group persistence. Sender-group changes flow through sync_sender_groups. It
 * replaces the in-memory SenderPolicyState groups, writes the registry's resulting list to the app
 * database, then emits an event to the page. Channel setup uses prepare_setup_sender_policy to
 * turn sender ids into scoped identities in a newly named group, or into the Anyone group when no
 * identity remains. Handlers report failures as error tool results.
 */
#include "mcp_server/tools.h"

#include <set>

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "bot_commands/bot_commands.h"
#include "bot_manager/bot_manager.h"
#include "channels/types/platforms.h"
#include "mcp_server/json_rpc.h"
#include "mcp_server/tool_handlers.h"
#include "core/app_database.h"
#include "core/app_statements.h"
#include "util/log.h"
#include "util/text_trim.h"
#include "util/log_safe.h"

namespace vt::mcp_server {

namespace asio = boost::asio;
using bot_manager::BotManager;
using policies::sender::SenderGroupPolicy;
using policies::sender::SenderPolicyState;

// Gives "" both for a missing key and for a non-string value, so an empty string cannot be told
// from absence; required-field checks simply test empty().
std::string get_str(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return "";
    auto it = arguments.find(std::string(key));
    if (it == arguments.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// Non-string elements and strings blank after trimming are skipped, so [" a ", 3, "  ", "b"] gives
// ["a", "b"].
std::vector<std::string> get_string_array(const Json& arguments, std::string_view key) {
    std::vector<std::string> out;
    if (!arguments.is_object()) return out;
    auto it = arguments.find(std::string(key));
    if (it == arguments.end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        if (!item.is_string()) continue;
        std::string_view trimmed = text::trim(item.get_ref<const std::string&>());
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

// Unlike get_str, keeps a present empty string apart from a missing or non-string member.
std::optional<std::string> get_optional_str(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(std::string(key));
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> get_optional_bool(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(std::string(key));
    if (it == arguments.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Wraps the message in the tool-result shape {"content": [{"type": "text", "text": ...}]}; sorted
// fixes the key order.
Json ok_text(const std::string& message) {
    SortedJson item = {{"type", "text"}, {"text", message}};
    return sorted(SortedJson{{"content", SortedJson::array({item})}});
}

// Same shape plus "isError": true, so a failed tool is still a normal result rather than a
// protocol error.
Json err_text(const std::string& message) {
    SortedJson item = {{"type", "text"}, {"text", message}};
    return sorted(SortedJson{{"content", SortedJson::array({item})}, {"isError", true}});
}

// A platform named foo gives "connect_foo" and "setup_foo_channel"; handle_tool_call matches
// these, so they are the public tool names.
std::string connect_tool_name(const channels::PlatformDescriptor& platform) { return std::string("connect_") + platform.name; }

std::string setup_tool_name(const channels::PlatformDescriptor& platform) { return std::string("setup_") + platform.name + "_channel"; }

// An unknown platform leaves the chat as given; rfind(prefix, 0) is a starts-with test, so with
// prefix "tg:" both "123" and "tg:123" give "tg:123".
std::string prefixed_chat_id(std::string_view platform, const std::string& chat) {
    const auto* known = channels::find_platform(platform);
    if (!known) return chat;
    std::string_view prefix = known->chat_id_prefix;
    if (chat.rfind(prefix, 0) == 0) return chat;
    return std::string(prefix) + chat;
}

namespace {

// The statements that make the saved sender groups the registry's `groups`:
// member labels the user gave stay with the members that stay.
std::vector<SqlStatement> save_groups_statements(const std::vector<SenderGroupPolicy>& groups) {
    std::vector<SqlStatement> out;
    // The Anyone row is written on every save, before any custom group.
    out.push_back({statements::kSaveAnyoneGroup});
    Json kept = Json::array();
    for (const auto& group : groups) {
        // Builtin groups and Anyone get no per-group statements and stay out of `kept`.
        if (group.builtin || group.id == policies::sender::kAnyoneGroupId) continue;
        kept.push_back(group.id);
        // The identities are serialized to one JSON text and passed as a single parameter to both
        // member statements; an unnamed group passes a SQL null name.
        Json identities = Json(group.sender_identities).dump();
        Json name = group.name ? Json(*group.name) : Json(nullptr);
        out.push_back({statements::kSaveGroup, Json::array({group.id, name})});
        out.push_back({statements::kDropGoneMembers, Json::array({group.id, identities})});
        out.push_back({statements::kAddMembers, Json::array({group.id, identities})});
    }
    // `kept` is complete only after the loop, so this statement comes last.
    out.push_back({statements::kDropGoneGroups, Json::array({kept.dump()})});
    return out;
}

}  // namespace

asio::awaitable<Result<void>> sync_sender_groups(std::reference_wrapper<App> app, std::vector<SenderGroupPolicy> groups) {
    auto& policy = app.get().state<SenderPolicyState>();
    // The registry changes before the write, so the new groups take effect even when saving fails.
    policy.replace_groups(groups);
    // What the registry holds now, the newest change, whichever door made it.
    auto statements = save_groups_statements(policy.list_groups());
    // Built apart from the wait: GCC 12 (docs/ARCHITECTURE.md).
    auto write = write_app_database(app, std::move(statements));
    auto saved = co_await std::move(write);
    // A failed save is only logged here; the Result is returned so each caller words its own
    // message.
    if (!saved) log::get("vaxo_trel_lib::mcp_server")->warn("[mcp-server] sender groups set, but not saved: {}", saved.error());
    SortedJson list = SortedJson::array();
    // The event lists the groups as passed in, and `saved` tells the page whether the database
    // matches them.
    for (const auto& group : groups) {
        list.push_back({{"id", group.id},
                        {"name", group.name ? SortedJson(*group.name) : SortedJson(nullptr)},
                        {"sender_identities", group.sender_identities},
                        {"builtin", group.builtin}});
    }
    // An emit failure is logged and swallowed; the return value reflects only the save.
    try {
        app.get().emit(kSetSenderGroupsEvent, sorted(SortedJson{{"groups", std::move(list)}, {"saved", static_cast<bool>(saved)}}));
    } catch (const std::exception& e) {
        log::get("vaxo_trel_lib::mcp_server")->warn("[mcp-server] failed to send sender groups: {}", util::log_safe(e.what()));
    }
    co_return saved;
}

std::vector<std::string> scope_sender_identities(std::string_view platform, std::string_view instance_id,
                                                 const std::vector<std::string>& sender_ids) {
    // The platform is trimmed and lower-cased, the instance and senders only trimmed. The set
    // drops duplicates and sorts, so " TG ", "i1", ["b", "a", "b"] gives ["tg:i1:a", "tg:i1:b"].
    std::string p = text::ascii_lower(text::trim(platform));
    std::string_view instance = text::trim(instance_id);
    if (p.empty() || instance.empty()) return {};
    std::set<std::string> identities;
    for (const auto& sender : sender_ids) {
        std::string_view s = text::trim(sender);
        if (s.empty()) continue;
        identities.insert(p + ":" + std::string(instance) + ":" + std::string(s));
    }
    return {identities.begin(), identities.end()};
}

std::string normalize_group_id_fragment(std::string_view input) {
    std::string out;
    bool in_run = false;
    // Walks bytes: ASCII letters and digits are kept in lower case, and anything else starts or
    // continues a run. For example "My Chat!" builds "my-chat-", which trims to "my-chat", and
    // "!!!" gives "group".
    for (std::size_t i = 0; i < input.size();) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            in_run = false;
            ++i;
            continue;
        }
        // `in_run` folds consecutive other characters into a single "-".
        if (!in_run) out += '-';
        in_run = true;
        // A multi-byte character is one character: skip its continuation bytes.
        ++i;
        while (i < input.size() && (static_cast<unsigned char>(input[i]) & 0xC0) == 0x80) ++i;
    }
    // Leading and trailing "-" are cut; a result made only of "-" falls back to "group".
    std::size_t begin = out.find_first_not_of('-');
    if (begin == std::string::npos) return "group";
    std::size_t end = out.find_last_not_of('-');
    return out.substr(begin, end - begin + 1);
}

asio::awaitable<SetupSenderPolicy> prepare_setup_sender_policy(std::reference_wrapper<App> app, std::string platform,
                                                               std::string instance_id, std::string chat,
                                                               std::vector<std::string> sender_ids) {
    auto identities = scope_sender_identities(platform, instance_id, sender_ids);
    // A blank platform or instance, or no non-blank sender, falls back to Anyone and writes
    // nothing.
    if (identities.empty()) {
        SetupSenderPolicy anyone{{std::string(policies::sender::kAnyoneGroupId)}, "3. Access group: Anyone"};
        co_return anyone;
    }
    // A copy of the current groups, so the new group is appended and existing ones are kept.
    auto groups = app.get().state<SenderPolicyState>().list_groups();
    // The suffix is the first 8 hex digits of a random UUID, with hyphens skipped, so repeated
    // setups of one chat get distinct ids. Platform "Foo" with chat "-100 Team" gives
    // "foo-100-team-" followed by those digits.
    std::string hex = boost::uuids::to_string(boost::uuids::random_generator()());
    std::string suffix;
    for (char c : hex) {
        if (c != '-' && suffix.size() < 8) suffix += c;
    }
    std::string id = normalize_group_id_fragment(platform) + "-" + normalize_group_id_fragment(chat) + "-" + suffix;
    const auto* known = channels::find_platform(platform);
    // An unknown platform names the group "Channel <chat>".
    std::string label = known ? known->label : "Channel";
    std::string name = label + " " + std::string(chat);
    // Taken before `identities` is moved into the group.
    std::size_t count = identities.size();
    groups.push_back(SenderGroupPolicy{id, name, std::move(identities), false});
    auto saved = co_await sync_sender_groups(app, std::move(groups));
    std::string line = "3. Created sender group \"" + name + "\" with " + std::to_string(count) + " sender identity(s)";
    if (!saved) line += " for this run only: it could not be saved (" + saved.error() + ")";
    // The id is returned even when unsaved, so this run's setup still uses the group.
    SetupSenderPolicy made{{id}, std::move(line)};
    co_return made;
}

namespace {

Json bot_summary(const bot_manager::BotInfo& bot) {
    // Absent binding or workspace become JSON null; sorted fixes the key order whatever the
    // assignment order.
    SortedJson summary = SortedJson::object();
    summary["channel_binding"] = bot.channel_binding ? SortedJson(bot_manager::to_sorted_json(*bot.channel_binding)) : SortedJson(nullptr);
    summary["id"] = bot.id;
    summary["queue_length"] = bot.queue_length;
    summary["status"] = std::string(bot_manager::status_name(bot.status));
    summary["workspace_path"] = bot.workspace_path ? SortedJson(*bot.workspace_path) : SortedJson(nullptr);
    return sorted(summary);
}

Json group_record_list(const std::vector<SenderGroupPolicy>& groups) {
    Json list = Json::array();
    for (const auto& group : groups) list.push_back(policies::sender::to_json(group));
    return list;
}

}  // namespace

asio::awaitable<Json> list_bots_tool(std::reference_wrapper<App> app, Json) {
    Json list = Json::array();
    for (const auto& bot : app.get().state<BotManager>().list_bots()) list.push_back(bot_summary(bot));
    co_return ok_text(to_pretty_text(list));
}

asio::awaitable<Json> stop_bot_tool(std::reference_wrapper<App> app, Json arguments) {
    std::string bot_id = get_str(arguments, "bot_id");
    // get_str yields "" for a missing or non-string id, so both cases get this message.
    if (bot_id.empty()) co_return err_text("bot_id is required");
    auto stopped = co_await bot_commands::stop_and_save_bot(app, bot_id);
    if (!stopped) co_return err_text("Failed to stop bot: " + stopped.error());
    co_return ok_text("Bot " + bot_id + " stopped");
}

asio::awaitable<Json> enqueue_prompt_tool(std::reference_wrapper<App> app, Json arguments) {
    std::string bot_id = get_str(arguments, "bot_id");
    std::string prompt = get_str(arguments, "prompt");
    // Missing and non-string fields both read as "", so both are reported as required.
    if (bot_id.empty() || prompt.empty()) co_return err_text("bot_id and prompt are required");
    if (!app.get().state<BotManager>().get_bot(bot_id)) co_return err_text("Bot " + bot_id + " not found");
    // With no page to take it, the prompt waits in the bot's queue for the next one; an open page hears it is `queued`.
    auto held = app.get().state<BotManager>().queue_unless_page_answers(bot_id, prompt, "mcp", "MCP Client", std::nullopt, "mcp");
    // An engaged outer value holding nothing means the bot disappeared between the check above and
    // the queueing. An engaged value whose result did not queue is reported with its reason. An
    // empty outer value emits the event without `queued`.
    if (held && !*held) co_return err_text("Bot " + bot_id + " not found");
    if (held && !(*held)->queued) co_return err_text("Failed to dispatch prompt: " + (*held)->reason.value_or(""));
    SortedJson payload = {{"bot_id", bot_id}, {"chat_id", "mcp"}, {"prompt", prompt}, {"sender", "mcp"}, {"sender_name", "MCP Client"}};
    // Tells the page that the prompt sits in the queue.
    if (held) payload["queued"] = true;
    try {
        app.get().emit(kBotPromptEvent, sorted(payload));
    } catch (const std::exception& e) {
        // An emit failure here becomes an error result, unlike in sync_sender_groups, where it is
        // only logged.
        co_return err_text(std::string("Failed to dispatch prompt: ") + e.what());
    }
    co_return ok_text("Prompt dispatched");
}

asio::awaitable<Json> set_sender_groups_tool(std::reference_wrapper<App> app, Json arguments, std::vector<DuplicateKey> duplicates) {
    // Guarded by contains, so operator[] reads the existing member and adds nothing.
    const Json* groups_value = arguments.is_object() && arguments.contains("groups") ? &arguments["groups"] : nullptr;
    if (!groups_value) co_return err_text("Invalid sender groups: missing field `groups`");
    // A key given twice inside a group is refused rather than silently resolved.
    for (const auto& d : duplicates) {
        // Top-level duplicates matter only when the key is "groups"; deeper ones matter when
        // duplicates_below places them under "groups". So "name" given twice inside one group is
        // refused.
        if (d.depth() == 0 ? d.key == "groups" : !duplicates_below({d}, {std::string("groups")}).empty()) {
            co_return err_text("Invalid sender groups: duplicate field `" + d.key + "`");
        }
    }
    auto groups = policies::sender::parse_sender_group_policies(*groups_value);
    if (!groups) co_return err_text("Invalid sender groups: " + groups.error());
    auto saved = co_await sync_sender_groups(app, std::move(groups).value());
    // Reported as an error although the groups already apply in memory for this run.
    if (!saved) co_return err_text("Sender groups set for this run only: they could not be saved: " + saved.error());
    std::size_t custom = 0;
    // Counts every listed group except the Anyone id, builtin ones included.
    for (const auto& group : app.get().state<SenderPolicyState>().list_groups()) {
        if (group.id != policies::sender::kAnyoneGroupId) ++custom;
    }
    co_return ok_text("Sender groups updated. " + std::to_string(custom) + " custom group(s) available.");
}

asio::awaitable<Json> get_sender_groups_tool(std::reference_wrapper<App> app, Json) {
    co_return ok_text(to_pretty_text(group_record_list(app.get().state<SenderPolicyState>().list_groups())));
}

asio::awaitable<Json> handle_tool_call(std::reference_wrapper<App> app, std::string name, Json arguments,
                                       std::vector<DuplicateKey> duplicates, std::shared_ptr<CancelToken> cancel) {
    // Fixed names are checked first, then connect names per platform, then more fixed names, then
    // setup names; the first match wins. Only connect and setup handlers receive `cancel`. An
    // unknown name becomes an error result.
    if (name == "list_bots") co_return co_await list_bots_tool(app, std::move(arguments));
    if (name == "create_bot") co_return co_await create_bot_tool(app, std::move(arguments));
    if (name == "stop_bot") co_return co_await stop_bot_tool(app, std::move(arguments));
    if (name == "enqueue_prompt") co_return co_await enqueue_prompt_tool(app, std::move(arguments));
    for (const auto& platform : channels::kPlatforms) {
        if (name == connect_tool_name(platform))
            co_return co_await connect_channel_tool(app, std::move(arguments), platform, std::move(cancel));
    }
    if (name == "disconnect_channel") co_return co_await disconnect_channel_tool(app, std::move(arguments));
    if (name == "get_channel_status") co_return co_await get_channel_status_tool(app, std::move(arguments));
    if (name == "set_sender_groups") co_return co_await set_sender_groups_tool(app, std::move(arguments), std::move(duplicates));
    if (name == "get_sender_groups") co_return co_await get_sender_groups_tool(app, std::move(arguments));
    for (const auto& platform : channels::kPlatforms) {
        if (name == setup_tool_name(platform))
            co_return co_await setup_channel_tool(app, std::move(arguments), platform, std::move(cancel));
    }
    co_return err_text("Unknown tool: " + name);
}

}  // namespace vt::mcp_server
