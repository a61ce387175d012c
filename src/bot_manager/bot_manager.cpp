/*
 * Keeps every bot's state in one map guarded by `mutex_`, and makes nearly every state change
 * through `change_bot`, which runs an edit under the lock, stamps `updated_at` and emits the
 * update event once the lock is released. Prompts flow from `enqueue` into a bot's queue, out
 * through `dequeue_prompt`, which marks the bot Processing and records the answering page in
 * `in_work`, and end in `finish_processing`, which emits the reply to the binding captured when
 * the prompt was queued. Only one page at a time holds the claim to answer prompts
 * (`claim_prompt_processing`), and `page_gone` releases it and ends that page's prompts in work.
 * Stopped is sticky: status and error setters leave a stopped bot alone, and only `start_bot`
 * moves it on.
 */
#include "bot_manager/bot_manager.h"

#include "util/log.h"
#include "util/log_safe.h"

// The bots' lifecycle: create, start, stop, change and delete, and each bot's
// queue of prompts with the page that answers them.
namespace vt::bot_manager {

BotManager::BotManager(App& app) : app_(app) {}

// Mirrors the queue into `info`, the copy handed to callers and events: the length plus previews
// of at most the first three prompts, so 5 queued prompts give `queue_length` 5 and three
// previews. Must be called under the lock after every queue change.
void BotManager::refresh_queue_fields(BotState& state) {
    state.info.queue_length = state.queue.size();
    state.info.queued_prompt_previews.clear();
    for (std::size_t i = 0; i < state.queue.size() && i < 3; ++i) {
        state.info.queued_prompt_previews.push_back(prompt_preview(state.queue[i].prompt));
    }
}

// Returns a copy taken under the lock, so the caller holds a snapshot that later changes do not
// touch.
std::optional<BotInfo> BotManager::get_bot(const std::string& bot_id) const {
    std::lock_guard lock(mutex_);
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) return std::nullopt;
    return it->second.info;
}

std::vector<BotInfo> BotManager::list_bots() const {
    std::lock_guard lock(mutex_);
    std::vector<BotInfo> out;
    out.reserve(bots_.size());
    for (const auto& [id, state] : bots_) out.push_back(state.info);
    return out;
}

// Drops the bot's queue and any prompt in work along with its state, and emits no update event.
Result<void> BotManager::delete_bot(const std::string& bot_id) {
    std::lock_guard lock(mutex_);
    if (bots_.erase(bot_id) == 0) return bot_not_found(bot_id);
    // A step still waiting for the lock holds its own reference to it.
    lifecycle_locks_.erase(bot_id);
    return {};
}

// Creates one AsyncMutex per id on first request, including for ids with no bot. Every holder of
// the returned pointer shares the same mutex, and after `delete_bot` a new request gets a fresh
// one.
std::shared_ptr<AsyncMutex> BotManager::lifecycle_lock(const std::string& bot_id) {
    std::lock_guard lock(mutex_);
    auto& slot = lifecycle_locks_[bot_id];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    return slot;
}

// The binding is validated before the lock is taken, so an invalid binding leaves the bot
// untouched. Unlike the `change_bot` path, this change stamps `updated_at` but emits no update
// event.
Result<void> BotManager::bind_channel(const std::string& bot_id, ChannelBinding binding) {
    VT_TRY_VOID(validate_channel_binding(binding));
    std::lock_guard lock(mutex_);
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) return bot_not_found(bot_id);
    it->second.info.channel_binding = std::move(binding);
    it->second.info.updated_at = now_rfc3339();
    return {};
}

// A `false` from `change` means no change: no timestamp, no event, and `nullopt` exactly as for an
// unknown id, so callers that must tell the two apart set their own flag inside the lambda. The
// event is sent from a copy after unlocking, so `app_.emit` never runs under `mutex_`.
std::optional<BotInfo> BotManager::change_bot(const std::string& bot_id,
                                              const std::function<bool(BotState&, const std::string& now)>& change) {
    BotInfo copy;
    {
        std::lock_guard lock(mutex_);
        auto it = bots_.find(bot_id);
        if (it == bots_.end()) return std::nullopt;
        // Taken once so the edit and `updated_at` share one timestamp; `enqueue` stores it as the
        // prompt's queued time.
        std::string now = now_rfc3339();
        if (!change(it->second, now)) return std::nullopt;
        it->second.info.updated_at = std::move(now);
        copy = it->second.info;
    }
    emit_bot_update(copy);
    return copy;
}

// A stopped bot refuses any other status and is returned unchanged as a success: asking a Stopped
// bot for Ready returns its info still saying Stopped. Any status other than Error clears
// `last_error`.
Result<BotInfo> BotManager::set_bot_status(const std::string& bot_id, BotStatus status) {
    bool stays_stopped = false;
    auto changed = change_bot(bot_id, [&](BotState& state, const std::string&) {
        if (state.info.status == BotStatus::Stopped && status != BotStatus::Stopped) {
            stays_stopped = true;
            return false;
        }
        state.info.status = status;
        if (status != BotStatus::Error) state.info.last_error.reset();
        return true;
    });
    if (changed) return *changed;
    // The bot may have been deleted between the two lookups, and then the result is not-found.
    if (stays_stopped) {
        if (auto bot = get_bot(bot_id)) return *bot;
    }
    return bot_not_found(bot_id);
}

// Ignored for a stopped bot, and silently for an unknown id. It drops the prompt in work, so a
// later `finish_processing` for it sends no reply, but it leaves the queue as it is.
void BotManager::set_bot_error(const std::string& bot_id, const std::string& error) {
    change_bot(bot_id, [&](BotState& state, const std::string&) {
        if (state.info.status == BotStatus::Stopped) return false;
        state.info.status = BotStatus::Error;
        state.info.last_error = error;
        state.info.current_prompt.reset();
        state.in_work.reset();
        return true;
    });
}

// Unlike `set_bot_error`, this applies even to a Stopped bot and leaves the prompt in work and the
// queue untouched.
void BotManager::set_stop_failed(const std::string& bot_id, const std::string& error) {
    change_bot(bot_id, [&](BotState& state, const std::string&) {
        state.info.status = BotStatus::Error;
        state.info.last_error = error;
        return true;
    });
}

// `provider_id`, `model`, instructions and binding are always replaced, while the optional fields
// change only when given. Status is never touched. A delete between the existence check and
// `change_bot` ends in the not-found result.
Result<BotInfo> BotManager::update_bot_config(const std::string& bot_id, const CreateBotParams& params) {
    VT_TRY_VOID(validate_channel_binding(params.channel_binding));
    // Only a bot that exists gets a folder: an unknown id must leave no trace on disk.
    if (!get_bot(bot_id)) return bot_not_found(bot_id);
    VT_TRY(auto workspace, resolve_workspace_path(bot_id, params.workspace_path));
    auto changed = change_bot(bot_id, [&](BotState& state, const std::string&) {
        BotInfo& info = state.info;
        info.workspace_path = std::move(workspace);
        info.custom_instructions = params.custom_instructions;
        info.provider_id = params.provider_id;
        info.model = params.model;
        if (params.runtime_id) info.runtime_id = *params.runtime_id;
        if (params.shell_access_enabled) info.shell_access_enabled = *params.shell_access_enabled;
        if (params.container_network_enabled) info.container_network_enabled = *params.container_network_enabled;
        // A container bot without network always loses web access, whatever was asked. Otherwise
        // web access changes only when given, so a host bot keeps its previous setting when the
        // field is absent.
        if (info.is_container() && !info.container_network_enabled) info.web_access_enabled = false;
        else if (params.web_access_enabled) info.web_access_enabled = *params.web_access_enabled;
        info.channel_binding = params.channel_binding;
        return true;
    });
    if (!changed) return bot_not_found(bot_id);
    return *changed;
}

// Emit failures are logged and swallowed, so a state change already made is never reported as
// failed.
void BotManager::emit_bot_update(const BotInfo& bot) const {
    BotUpdateEvent event{bot.id, bot.status, bot.queue_length, bot.current_prompt};
    try {
        app_.emit(kBotUpdateEvent, to_json(event));
    } catch (const std::exception& e) {
        log::get("vaxo_trel_lib::bot_manager")->warn("[bots] failed to send bot update: {}", util::log_safe(e.what()));
    }
}

// A `keep_id` is used only when it passes `is_bot_id` and names no current bot; otherwise a new id
// is made. Shell and web access default to whether the runtime is a container, and network
// defaults to off, so a new container bot gets no web access unless network is also given. A
// container bot starts as Starting, a host bot as Ready, and any bot as Stopped when `stopped` is
// set.
Result<BotInfo> BotManager::create_bot(const CreateBotParams& params, bool stopped, const std::optional<std::string>& keep_id) {
    VT_TRY_VOID(validate_channel_binding(params.channel_binding));
    BotInfo info;
    info.id = keep_id && is_bot_id(*keep_id) && !get_bot(*keep_id) ? *keep_id : new_bot_id();
    std::string now = now_rfc3339();
    VT_TRY(auto workspace, resolve_workspace_path(info.id, params.workspace_path));
    info.workspace_path = std::move(workspace);
    info.custom_instructions = params.custom_instructions;
    info.provider_id = params.provider_id;
    info.model = params.model;
    info.runtime_id = params.runtime_id.value_or("host");
    const bool container = info.is_container();
    info.shell_access_enabled = params.shell_access_enabled.value_or(container);
    info.container_network_enabled = params.container_network_enabled.value_or(false);
    if (container && !info.container_network_enabled) info.web_access_enabled = false;
    else info.web_access_enabled = params.web_access_enabled.value_or(container);
    if (stopped) info.status = BotStatus::Stopped;
    else info.status = container ? BotStatus::Starting : BotStatus::Ready;
    info.channel_binding = params.channel_binding;
    info.created_at = now;
    info.updated_at = now;
    {
        std::lock_guard lock(mutex_);
        // A kept id taken meanwhile by another restore gets a new one.
        while (!bots_.emplace(info.id, BotState{info, {}, std::nullopt}).second) info.id = new_bot_id();
    }
    emit_bot_update(info);
    return info;
}

// Works from any status. It clears the queue and the prompt in work, so a `finish_processing`
// arriving for the cancelled prompt finds nothing and sends no reply.
Result<BotInfo> BotManager::stop_bot(const std::string& bot_id) {
    auto changed = change_bot(bot_id, [](BotState& state, const std::string&) {
        state.info.status = BotStatus::Stopped;
        state.info.current_prompt.reset();
        state.in_work.reset();
        state.queue.clear();
        refresh_queue_fields(state);
        return true;
    });
    if (!changed) return bot_not_found(bot_id);
    return *changed;
}

// Only a Stopped or Errored bot moves, to Starting for a container and Ready for a host. A bot in
// any other status is returned unchanged as a success, and `found` tells that case apart from an
// unknown id.
Result<BotInfo> BotManager::start_bot(const std::string& bot_id) {
    bool found = false;
    auto changed = change_bot(bot_id, [&](BotState& state, const std::string&) {
        found = true;
        if (state.info.status != BotStatus::Stopped && state.info.status != BotStatus::Error) return false;
        state.info.status = state.info.is_container() ? BotStatus::Starting : BotStatus::Ready;
        state.info.last_error.reset();
        return true;
    });
    if (changed) return *changed;
    if (!found) return bot_not_found(bot_id);
    if (auto bot = get_bot(bot_id)) return *bot;
    return bot_not_found(bot_id);
}

// Queues whether or not a page holds the processing claim.
Result<EnqueuePromptResult> BotManager::enqueue_prompt(const std::string& bot_id, std::string prompt, std::optional<std::string> sender,
                                                       std::optional<std::string> sender_name, std::optional<std::string> channel_id,
                                                       std::optional<std::string> chat_id) {
    return enqueue(bot_id, std::move(prompt), std::move(sender), std::move(sender_name), std::move(channel_id), std::move(chat_id), false,
                   nullptr);
}

// Returns `nullopt` when a page holds the claim, and then nothing is queued. Otherwise it returns
// the queuing result, logging when the prompt waits with no page to take it.
std::optional<Result<EnqueuePromptResult>> BotManager::queue_unless_page_answers(const std::string& bot_id, std::string prompt,
                                                                                 std::optional<std::string> sender,
                                                                                 std::optional<std::string> sender_name,
                                                                                 std::optional<std::string> channel_id,
                                                                                 std::optional<std::string> chat_id) {
    bool page_answers = false;
    auto result = enqueue(bot_id, std::move(prompt), std::move(sender), std::move(sender_name), std::move(channel_id), std::move(chat_id),
                          true, &page_answers);
    if (page_answers) return std::nullopt;
    if (result && result->queued)
        log::get("vaxo_trel_lib::bot_manager")->info("[bots] no page answers bot prompts: the prompt waits in bot {}'s queue", bot_id);
    return result;
}

// A refusal (stopped or errored bot, full queue) is a successful Result whose first field is false
// and which carries a reason. Only an unknown id is an error.
Result<EnqueuePromptResult> BotManager::enqueue(const std::string& bot_id, std::string prompt, std::optional<std::string> sender,
                                                std::optional<std::string> sender_name, std::optional<std::string> channel_id,
                                                std::optional<std::string> chat_id, bool unless_page, bool* page_answers) {
    bool found = false;
    std::optional<EnqueuePromptResult> refused;
    auto changed = change_bot(bot_id, [&](BotState& state, const std::string& now) {
        found = true;
        // Judged as the prompt arrives, before any page is handed it: a Start
        // that comes while the page has yet to queue it cannot bring it back.
        if (state.info.status == BotStatus::Stopped || state.info.status == BotStatus::Error) {
            refused = EnqueuePromptResult{false, true, state.queue.size(), "Bot is " + std::string(status_display_name(state.info.status))};
            return false;
        }
        // Decided under the lock a claim takes, so a page claiming now finds the prompt queued.
        if (unless_page && processing_page_) {
            *page_answers = true;
            return false;
        }
        if (state.queue.size() >= kMaxQueuedPrompts) {
            refused = EnqueuePromptResult{false, true, state.queue.size(), kQueueFullReason};
            return false;
        }
        // The binding of this moment: a later change of it applies to later prompts only.
        std::optional<ChannelBinding> reply_to = state.info.channel_binding;
        // The reply goes to the bot's binding, redirected to the prompt's own channel and chat
        // only when both are given and non-empty. A bot with no binding queues the prompt with no
        // reply target.
        if (reply_to && channel_id && chat_id && !channel_id->empty() && !chat_id->empty()) {
            reply_to->channel_id = *channel_id;
            reply_to->chat_id = *chat_id;
        }
        state.queue.push_back(QueuedBotPrompt{std::move(prompt), std::move(sender), std::move(sender_name), std::move(channel_id),
                                              std::move(chat_id), now, std::move(reply_to)});
        refresh_queue_fields(state);
        return true;
    });
    if (!found) return bot_not_found(bot_id);
    // The page answers this prompt itself; `queue_unless_page_answers` discards this empty result.
    if (page_answers && *page_answers) return EnqueuePromptResult{};
    if (refused) {
        if (refused->reason == kQueueFullReason) {
            log::get("vaxo_trel_lib::bot_manager")
                ->warn("[bots] queue of bot {} is full ({} prompts): prompt from {} dropped", bot_id, refused->queue_length,
                       util::log_safe(sender.value_or("nobody")));
        }
        return *refused;
    }
    return EnqueuePromptResult{true, false, changed->queue_length, std::nullopt};
}

// Returns `nullopt` for an empty queue or an unknown id. The bot's status is not checked here.
// Recording `page` in `in_work` is what lets `page_gone` find and end this prompt.
std::optional<QueuedBotPrompt> BotManager::dequeue_prompt(const std::string& bot_id, std::uint64_t page) {
    QueuedBotPrompt taken;
    auto changed = change_bot(bot_id, [&](BotState& state, const std::string&) {
        if (state.queue.empty()) return false;
        taken = std::move(state.queue.front());
        state.queue.pop_front();
        state.info.status = BotStatus::Processing;
        state.info.current_prompt = taken.prompt;
        state.in_work = InWork{page, taken.reply_to};
        refresh_queue_fields(state);
        return true;
    });
    if (!changed) return std::nullopt;
    return taken;
}

// After a reply the bot returns to Ready only when nothing is queued; with prompts waiting it
// stays Processing until the next dequeue. The response event follows the update event, and its
// `channel_binding` is null for a prompt queued without a binding.
void BotManager::finish_processing(const std::string& bot_id, const std::string& response) {
    std::optional<ChannelBinding> reply_to;
    auto changed = change_bot(bot_id, [&](BotState& state, const std::string&) {
        // A prompt cancelled by a stop (or ended by its page going away) has no reply to give.
        if (!state.in_work) return false;
        reply_to = std::move(state.in_work->reply_to);
        state.in_work.reset();
        state.info.current_prompt.reset();
        if (state.queue.empty()) state.info.status = BotStatus::Ready;
        return true;
    });
    if (!changed) {
        log::get("vaxo_trel_lib::bot_manager")->info("[bots] bot {} has no prompt in work: its reply is not sent", bot_id);
        return;
    }
    SortedJson payload = SortedJson::object();
    payload["bot_id"] = bot_id;
    payload["channel_binding"] = reply_to ? SortedJson(to_sorted_json(*reply_to)) : SortedJson(nullptr);
    payload["content"] = response;
    try {
        app_.emit(kBotResponseEvent, sorted(payload));
    } catch (const std::exception& e) {
        log::get("vaxo_trel_lib::bot_manager")->warn("[bots] failed to send bot response: {}", util::log_safe(e.what()));
    }
}

// The first page to claim wins. The same page claiming again gets true, and every other page gets
// false until `page_gone` releases the claim.
bool BotManager::claim_prompt_processing(std::uint64_t page) {
    std::lock_guard lock(mutex_);
    if (!processing_page_) processing_page_ = page;
    return *processing_page_ == page;
}

// Queued prompts are left in place to wait for the next page that claims. A bot whose status is no
// longer Processing, such as one stopped or errored meanwhile, keeps that status.
void BotManager::page_gone(std::uint64_t page) {
    std::vector<BotInfo> changed;
    bool answering = false;
    {
        std::lock_guard lock(mutex_);
        answering = processing_page_ == page;
        if (answering) processing_page_.reset();
        std::string now;
        for (auto& [id, state] : bots_) {
            if (!state.in_work || state.in_work->page != page) continue;
            state.in_work.reset();
            log::get("vaxo_trel_lib::bot_manager")->warn("[bots] the page answering bot {} went away: its prompt ends unanswered", id);
            state.info.current_prompt.reset();
            if (state.info.status == BotStatus::Processing) state.info.status = BotStatus::Ready;
            // Filled on the first bot that changes, so every changed bot gets the same timestamp
            // and a call that changes nothing reads no clock.
            if (now.empty()) now = now_rfc3339();
            state.info.updated_at = now;
            changed.push_back(state.info);
        }
    }
    if (answering)
        log::get("vaxo_trel_lib::bot_manager")->info("[bots] the page answering bot prompts went away: prompts wait for the next page");
    for (const auto& bot : changed) emit_bot_update(bot);
}

}  // namespace vt::bot_manager
