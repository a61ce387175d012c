/*
 * Drives a managed bot's lifecycle across the bot manager and the container runtime, and registers
 * the page's bot commands. Start, stop, delete and update take the bot's lifecycle lock and read
 * the bot afresh after waiting for it; create does the same when it is about to start a container.
 * Under that lock they stop or start the container, so steps on one bot run one at a time and each
 * sees the outcome of the one before. Stop writes Stopped before it waits and abandons any start
 * under way. After a failed container start, both create and start check for that Stopped status,
 * so a stop issued meanwhile wins. The handlers in the lower anonymous namespace read the page's
 * arguments and call into these steps or straight into BotManager.
 */
#include "bot_commands/bot_commands.h"

#include "core/command_registry.h"
#include "policies/sender/sender_policy.h"
#include "core/app_database.h"
#include "core/app_statements.h"
#include "util/json_fields.h"
#include "util/log.h"

namespace vt::bot_commands {

namespace asio = boost::asio;
using bot_manager::BotStatus;
using bot_manager::ChannelBinding;

namespace {

// The workspace is judged again only when a path is set and not empty. An absent path reaches the
// runtime as an empty string.
asio::awaitable<Result<void>> start_container(std::shared_ptr<const BotManager> bots, std::shared_ptr<BotContainers> containers,
                                              BotInfo bot) {
    if (!containers) co_return fail(kNoContainerRuntimeError);
    // Judged again where it lands now: a link on the way may have been changed since.
    if (bot.workspace_path && !bot.workspace_path->empty()) VT_CO_TRY_VOID(bots->check_workspace(bot.id, *bot.workspace_path));
    co_return co_await containers->start(bot.id, bot.workspace_path.value_or(""), bot.container_network_enabled, bot.web_access_enabled);
}

// With no runtime there is no container to stop, so this succeeds, whereas start_container fails
// in the same case.
asio::awaitable<Result<void>> stop_container(std::shared_ptr<BotContainers> containers, std::string bot_id) {
    if (!containers) co_return Result<void>{};
    co_return co_await containers->stop(bot_id);
}

// The configuration that puts a bot back as it was before an update.
CreateBotParams restore_params_of(const BotInfo& bot) {
    // Built from the bot's record before an update, so update_managed_bot can save these settings
    // back if the new ones fail to bring the container up.
    CreateBotParams params;
    params.workspace_path = bot.workspace_path;
    params.custom_instructions = bot.custom_instructions;
    params.provider_id = bot.provider_id;
    params.model = bot.model;
    params.runtime_id = bot.runtime_id;
    params.shell_access_enabled = bot.shell_access_enabled;
    params.container_network_enabled = bot.container_network_enabled;
    params.web_access_enabled = bot.web_access_enabled;
    params.channel_binding = bot.channel_binding;
    return params;
}

// What an update asks of the container, as worked out by transition_between and carried out by
// run_transition.
enum class Transition { None, Start, Remove, Restart };

// A container bot whose network flag changes, or whose workspace path changes, gets Restart. One
// whose only change is web_access_enabled gets None, so its container keeps running. A bot that
// stays without a container also gets None.
Transition transition_between(const BotInfo& before, const BotInfo& after) {
    if (!before.is_container()) return after.is_container() ? Transition::Start : Transition::None;
    if (!after.is_container()) return Transition::Remove;
    if (before.workspace_path != after.workspace_path || before.container_network_enabled != after.container_network_enabled) {
        return Transition::Restart;
    }
    return Transition::None;
}

// Start and Restart mark the bot Starting before they touch the container; Remove leaves the
// status as it is. The first failed step ends the transition, so a Restart whose stop fails never
// starts. Ready is set by the caller, not here.
asio::awaitable<Result<void>> run_transition(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                             Transition transition, BotInfo updated) {
    switch (transition) {
        case Transition::None:
            break;
        case Transition::Start: {
            VT_CO_TRY_VOID(bots->set_bot_status(updated.id, BotStatus::Starting));
            VT_CO_TRY_VOID(co_await start_container(bots, containers, updated));
            break;
        }
        case Transition::Remove: {
            VT_CO_TRY_VOID(co_await stop_container(containers, updated.id));
            break;
        }
        case Transition::Restart: {
            VT_CO_TRY_VOID(bots->set_bot_status(updated.id, BotStatus::Starting));
            VT_CO_TRY_VOID(co_await stop_container(containers, updated.id));
            VT_CO_TRY_VOID(co_await start_container(bots, containers, updated));
            break;
        }
    }
    co_return Result<void>{};
}

}  // namespace

// An empty folder, or an app with no BotManager yet, passes unchecked; otherwise the manager's
// workspace rules decide.
Result<void> check_bot_workspace(const App& app, const std::string& bot_id, const std::string& folder) {
    if (folder.empty() || !app.has_state<BotManager>()) return {};
    return app.state<BotManager>().check_workspace(bot_id, folder);
}

// Creates the bot's record first. Only a container bot that is not created stopped then goes on to
// start its container under the lifecycle lock and is marked Ready. keep_id passes a saved id
// through to create_bot.
asio::awaitable<Result<BotInfo>> create_managed_bot(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                                    CreateBotParams params, bool stopped, std::optional<std::string> keep_id) {
    VT_CO_TRY(auto bot, bots->create_bot(params, stopped, keep_id));
    if (!bot.is_container() || stopped) co_return bot;
    // The bot may be deleted meanwhile: its lock lives as long as this step holds it.
    auto lifecycle = bots->lifecycle_lock(bot.id);
    // Waiting here lets a stop or delete that came right after the creation run first; the re-read
    // below sees its outcome.
    auto guard = co_await lifecycle->lock();
    // Stopped before its container was started: it starts none until Start.
    auto now = bots->get_bot(bot.id);
    // If the bot was deleted while this step waited, the answer is not-found rather than a
    // container for a bot that is gone.
    if (!now) co_return bot_manager::bot_not_found(bot.id);
    if (now->status == BotStatus::Stopped) co_return *now;
    auto started = co_await start_container(bots, containers, bot);
    // When a bot stopped meanwhile fails to start, the stopped bot is kept. Otherwise the new
    // record is deleted, with that result ignored, so a failed create leaves no bot behind and the
    // start error is answered.
    if (!started) {
        if (auto stopped_now = bots->get_bot(bot.id); stopped_now && stopped_now->status == BotStatus::Stopped) co_return *stopped_now;
        (void)bots->delete_bot(bot.id);
        co_return std::move(started).take_error();
    }
    // The answer is the record that set_bot_status gives back, now Ready.
    co_return bots->set_bot_status(bot.id, BotStatus::Ready);
}

// Changes the bot's status to stopped before waiting for the lock; the container is dealt with
// only after the lock is held.
asio::awaitable<Result<void>> stop_managed_bot(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                               std::string bot_id) {
    auto before = bots->get_bot(bot_id);
    if (!before) co_return bot_manager::bot_not_found(bot_id);
    // Stopped at once, so nothing under way can ready it again; the container
    // goes once a start or update of the bot that is under way has ended.
    VT_CO_TRY_VOID(bots->stop_bot(bot_id));
    // A start under way gives up at once rather than hold the stop behind a slow engine.
    if (containers) containers->abandon_start(bot_id);
    auto lifecycle = bots->lifecycle_lock(bot_id);
    auto guard = co_await lifecycle->lock();
    auto now = bots->get_bot(bot_id);
    // A bot that had a container when the stop came, or has one now after an update under way, has
    // its container stopped.
    if (before->is_container() || (now && now->is_container())) {
        auto stopped = co_await stop_container(containers, bot_id);
        // The container may still run: the bot does not read stopped.
        if (!stopped) {
            // The error is also answered, so stop_and_save_bot returns before it writes the bot as
            // stopped.
            bots->set_stop_failed(bot_id, stopped.error());
            co_return stopped;
        }
    }
    co_return Result<void>{};
}

// A failed stop writes nothing. Only after a successful stop is the bot's id saved with
// kSaveBotStopped.
asio::awaitable<Result<void>> stop_and_save_bot(std::reference_wrapper<App> app, std::string bot_id) {
    VT_CO_TRY_VOID(co_await stop_managed_bot(app.get().state_ptr<BotManager>(), containers_of(app.get()), bot_id));
    SqlStatement save{statements::kSaveBotStopped, Json::array({bot_id})};
    std::vector<SqlStatement> statements{std::move(save)};
    // Built apart from the wait: GCC 12 (docs/ARCHITECTURE.md).
    auto write = write_app_database(app, std::move(statements));
    auto saved = co_await std::move(write);
    // The bot is stopped for this run either way; the answer says it was not saved.
    if (!saved) {
        log::get("vaxo_trel_lib::bot_commands")->warn("[bots] bot {} stopped, but not saved as stopped: {}", bot_id, saved.error());
        co_return fail("the bot stopped for this run only; it could not be saved as stopped: " + saved.error());
    }
    co_return Result<void>{};
}

// Only a Stopped or Error bot is started. Any other status, such as Ready, answers the bot
// unchanged, so a repeated Start does nothing.
asio::awaitable<Result<BotInfo>> start_managed_bot(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                                   std::string bot_id) {
    auto lifecycle = bots->lifecycle_lock(bot_id);
    auto guard = co_await lifecycle->lock();
    auto before = bots->get_bot(bot_id);
    if (!before) co_return bot_manager::bot_not_found(bot_id);
    if (before->status != BotStatus::Stopped && before->status != BotStatus::Error) co_return *before;
    VT_CO_TRY(auto bot, bots->start_bot(bot_id));
    if (!bot.is_container()) co_return bot;
    // A failed bot may still have its container.
    (void)co_await stop_container(containers, bot_id);
    // Runs with the bot's record as start_bot returned it, so the container gets its current
    // settings.
    auto started = co_await start_container(bots, containers, bot);
    if (!started) {
        // Stopped while it started: it stays stopped.
        if (auto now = bots->get_bot(bot_id); now && now->status == BotStatus::Stopped) co_return *now;
        // The start's error is recorded on the bot before it is answered to the page.
        bots->set_bot_error(bot_id, started.error());
        co_return std::move(started).take_error();
    }
    co_return bots->set_bot_status(bot_id, BotStatus::Ready);
}

// Like stop, this abandons a start under way before waiting for the lock. If the container fails
// to stop, the delete ends there and the bot's record is kept.
asio::awaitable<Result<void>> delete_managed_bot(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                                 std::string bot_id) {
    if (containers) containers->abandon_start(bot_id);
    auto lifecycle = bots->lifecycle_lock(bot_id);
    auto guard = co_await lifecycle->lock();
    auto before = bots->get_bot(bot_id);
    if (!before) co_return bot_manager::bot_not_found(bot_id);
    if (before->is_container()) VT_CO_TRY_VOID(co_await stop_container(containers, bot_id));
    co_return bots->delete_bot(bot_id);
}

// Saves the new settings first, then moves the container to match. If that move fails, the old
// settings are saved back and the old container is brought up again.
asio::awaitable<Result<BotInfo>> update_managed_bot(std::shared_ptr<BotManager> bots, std::shared_ptr<BotContainers> containers,
                                                    std::string bot_id, CreateBotParams params) {
    auto lifecycle = bots->lifecycle_lock(bot_id);
    auto guard = co_await lifecycle->lock();
    auto previous = bots->get_bot(bot_id);
    if (!previous) co_return bot_manager::bot_not_found(bot_id);
    // Built before update_bot_config changes the settings.
    CreateBotParams restore = restore_params_of(*previous);
    VT_CO_TRY(auto updated, bots->update_bot_config(bot_id, params));

    // A stopped bot has no container: the new settings apply when it is started.
    if (previous->status == BotStatus::Stopped || updated.status == BotStatus::Stopped) co_return updated;
    // For example, turning the network off on a running container bot gives Restart, while
    // changing its instructions gives None, and the bot is answered with its status unchanged.
    Transition transition = transition_between(*previous, updated);
    auto outcome = co_await run_transition(bots, containers, transition, updated);
    if (outcome) {
        // None and Remove leave the status as update_bot_config set it.
        if (transition == Transition::Start || transition == Transition::Restart) {
            co_return bots->set_bot_status(bot_id, BotStatus::Ready);
        }
        co_return updated;
    }

    // Put the previous configuration back and bring its container up again.
    Error failure = std::move(outcome).take_error();
    // A failure here is not answered. It only decides the status of a bot that had no container
    // before.
    auto restored = bots->update_bot_config(bot_id, restore);
    // For a bot that had a container, the old container is stopped and started from the previous
    // record whatever the restore gave. That start alone decides between Ready and the update's
    // error.
    if (previous->is_container()) {
        (void)co_await stop_container(containers, bot_id);
        auto restarted = co_await start_container(bots, containers, *previous);
        if (restarted) (void)bots->set_bot_status(bot_id, BotStatus::Ready);
        else bots->set_bot_error(bot_id, failure.message);
    } else if (restored) {
        (void)bots->set_bot_status(bot_id, BotStatus::Ready);
    } else {
        bots->set_bot_error(bot_id, failure.message);
    }
    // The answer is always the update's own failure, never an error from the restore.
    co_return failure;
}

namespace {

// Wraps json_fields::string_list in the shape that optional_record takes.
Result<std::vector<std::string>> parse_string_list(const Json& value) { return json_fields::string_list(value); }

asio::awaitable<Result<Json>> get_bot_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    auto bot = ctx.app.state<BotManager>().get_bot(bot_id);
    // An unknown id answers null rather than an error.
    co_return bot ? to_json(*bot) : Json(nullptr);
}

asio::awaitable<Result<Json>> list_bots_command(CommandContext ctx) {
    Json out = Json::array();
    for (const auto& bot : ctx.app.state<BotManager>().list_bots()) out.push_back(to_json(bot));
    co_return out;
}

asio::awaitable<Result<Json>> enqueue_bot_prompt_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto prompt, ctx.args.text("prompt"));
    VT_CO_TRY(auto sender, ctx.args.optional_text("sender"));
    VT_CO_TRY(auto sender_name, ctx.args.optional_text("senderName"));
    VT_CO_TRY(auto channel_id, ctx.args.optional_text("channelId"));
    VT_CO_TRY(auto chat_id, ctx.args.optional_text("chatId"));
    VT_CO_TRY(auto result, ctx.app.state<BotManager>().enqueue_prompt(bot_id, std::move(prompt), std::move(sender), std::move(sender_name),
                                                                      std::move(channel_id), std::move(chat_id)));
    co_return to_json(result);
}

asio::awaitable<Result<Json>> dequeue_bot_prompt_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    // The calling page goes to the manager along with the id. When no prompt is waiting, the
    // answer is null.
    auto prompt = ctx.app.state<BotManager>().dequeue_prompt(bot_id, ctx.page);
    co_return prompt ? to_json(*prompt) : Json(nullptr);
}

// True when the calling page is the one that answers bot prompts.
asio::awaitable<Result<Json>> claim_bot_processing_command(CommandContext ctx) {
    co_return Json(ctx.app.state<BotManager>().claim_prompt_processing(ctx.page));
}

asio::awaitable<Result<Json>> finish_bot_processing_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto response, ctx.args.text("response"));
    ctx.app.state<BotManager>().finish_processing(bot_id, response);
    co_return Json(nullptr);
}

// The page drops some prompts before they reach a queue (a sender over the rate
// limit); they are written to the app's log as the backend's own drops are.
asio::awaitable<Result<Json>> log_dropped_bot_prompt_command(CommandContext ctx) {
    // Sender, bot id and reason are each cut to 200 bytes, and every control byte becomes '?', so
    // one drop stays one log line. For example, "a\nb" is logged as "a?b".
    constexpr std::size_t kMaxShown = 200;
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto sender, ctx.args.optional_text("sender"));
    VT_CO_TRY(auto reason, ctx.args.text("reason"));
    auto shown = [](std::string text) {
        if (text.size() > kMaxShown) text.resize(kMaxShown);
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        }
        return text;
    };
    log::get("vaxo_trel_lib::bot_commands")
        ->warn("[bots] prompt from {} for bot {} dropped: {}", shown(sender.value_or("nobody")), shown(bot_id), shown(reason));
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> set_bot_error_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto error, ctx.args.text("error"));
    ctx.app.state<BotManager>().set_bot_error(bot_id, error);
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> create_bot_command(CommandContext ctx) {
    VT_CO_TRY(auto params, ctx.args.record<CreateBotParams>("params", bot_manager::parse_create_bot_params));
    // The page brings a bot the user had stopped back as stopped.
    VT_CO_TRY(auto stopped, ctx.args.optional_boolean("stopped"));
    // ... under the id it was saved with, so what is saved for it (its chats' history) stays its own.
    VT_CO_TRY(auto keep_id, ctx.args.optional_text("botId"));
    // An absent "stopped" counts as false, so the bot's container is started when it has one.
    VT_CO_TRY(auto bot, co_await create_managed_bot(ctx.app.state_ptr<BotManager>(), containers_of(ctx.app), std::move(params),
                                                    stopped.value_or(false), std::move(keep_id)));
    co_return to_json(bot);
}

asio::awaitable<Result<Json>> start_bot_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto bot, co_await start_managed_bot(ctx.app.state_ptr<BotManager>(), containers_of(ctx.app), bot_id));
    co_return to_json(bot);
}

asio::awaitable<Result<Json>> stop_bot_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    // Unlike the other lifecycle commands here, stop also writes the stopped state to the app
    // database.
    VT_CO_TRY_VOID(co_await stop_and_save_bot(ctx.app, bot_id));
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> delete_bot_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY_VOID(co_await delete_managed_bot(ctx.app.state_ptr<BotManager>(), containers_of(ctx.app), bot_id));
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> bind_bot_channel_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    ChannelBinding binding;
    VT_CO_TRY(binding.channel_id, ctx.args.text("channelId"));
    VT_CO_TRY(binding.platform, ctx.args.text("platform"));
    VT_CO_TRY(binding.chat_id, ctx.args.text("chatId"));
    VT_CO_TRY(binding.trigger_word, ctx.args.optional_text("triggerWord"));
    VT_CO_TRY(auto group_ids, ctx.args.optional_record<std::vector<std::string>>("senderGroupIds", parse_string_list));
    // With no senderGroupIds, the binding admits only the anyone group. An empty list sent by the
    // page stays empty, so that binding names no sender group.
    binding.sender_group_ids = group_ids ? std::move(*group_ids) : std::vector<std::string>{std::string(policies::sender::kAnyoneGroupId)};
    VT_CO_TRY_VOID(ctx.app.state<BotManager>().bind_channel(bot_id, std::move(binding)));
    co_return Json(nullptr);
}

asio::awaitable<Result<Json>> update_bot_config_command(CommandContext ctx) {
    VT_CO_TRY(auto bot_id, ctx.args.text("botId"));
    VT_CO_TRY(auto params, ctx.args.record<CreateBotParams>("params", bot_manager::parse_create_bot_params));
    VT_CO_TRY(auto bot,
              co_await update_managed_bot(ctx.app.state_ptr<BotManager>(), containers_of(ctx.app), std::move(bot_id), std::move(params)));
    co_return to_json(bot);
}

}  // namespace

// The bot commands are added first, then the sender policy's commands on the same registry; these
// names are the ones the page calls.
void register_commands(CommandRegistry& registry) {
    registry.add_async("get_bot", get_bot_command);
    registry.add_async("list_bots", list_bots_command);
    registry.add_async("enqueue_bot_prompt", enqueue_bot_prompt_command);
    registry.add_async("dequeue_bot_prompt", dequeue_bot_prompt_command);
    registry.add_async("claim_bot_processing", claim_bot_processing_command);
    registry.add_async("finish_bot_processing", finish_bot_processing_command);
    registry.add_async("set_bot_error", set_bot_error_command);
    registry.add_async("log_dropped_bot_prompt", log_dropped_bot_prompt_command);
    registry.add_async("create_bot", create_bot_command);
    registry.add_async("stop_bot", stop_bot_command);
    registry.add_async("start_bot", start_bot_command);
    registry.add_async("delete_bot", delete_bot_command);
    registry.add_async("bind_bot_channel", bind_bot_channel_command);
    registry.add_async("update_bot_config", update_bot_config_command);
    policies::sender::register_commands(registry);
}

}  // namespace vt::bot_commands
