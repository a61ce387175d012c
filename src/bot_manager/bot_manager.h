#pragma once
// The backend's registry of bots: each bot's record, status, channel binding
// and prompt queue, in memory only. Every change is reported to the page with
// "trel:bot-update" after the registry lock is released.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app.h"
#include "core/app_events.h"
#include "util/async_mutex.h"
#include "util/json.h"
#include "util/result.h"

namespace vt::bot_manager {

inline constexpr const char* kBotUpdateEvent = events::kBotUpdate;
inline constexpr const char* kBotResponseEvent = events::kBotResponse;
inline constexpr const char* kNeedsChatError = "Bots need a connected chat.";
// Prompts a bot holds waiting at most; an open chat must not queue without end.
inline constexpr std::size_t kMaxQueuedPrompts = 20;
inline constexpr const char* kQueueFullReason = "Queue is full";

enum class BotStatus { Starting, Ready, Processing, Stopped, Error };

// "starting", "ready", ... as written in JSON.
std::string_view status_name(BotStatus status);
// "Starting", "Ready", ... as shown in messages.
std::string_view status_display_name(BotStatus status);

struct ChannelBinding {
    std::string channel_id;
    std::string platform;
    std::string chat_id;
    std::optional<std::string> trigger_word;
    std::vector<std::string> sender_group_ids;

    bool operator==(const ChannelBinding&) const = default;
};

struct QueuedBotPrompt {
    std::string prompt;
    std::optional<std::string> sender;
    std::optional<std::string> sender_name;
    std::optional<std::string> channel_id;
    std::optional<std::string> chat_id;
    std::string queued_at;
    // Where the reply goes: the bot's binding when the prompt arrived, addressed
    // to the prompt's own channel and chat when it names both. Not written in JSON.
    std::optional<ChannelBinding> reply_to;
};

struct BotInfo {
    std::string id;
    BotStatus status = BotStatus::Ready;
    std::optional<std::string> workspace_path;
    std::optional<std::string> custom_instructions;
    std::optional<std::string> provider_id;
    std::optional<std::string> model;
    std::string runtime_id;
    bool shell_access_enabled = false;
    bool container_network_enabled = false;
    bool web_access_enabled = false;
    std::uint64_t queue_length = 0;
    std::vector<std::string> queued_prompt_previews;
    std::optional<std::string> current_prompt;
    std::optional<ChannelBinding> channel_binding;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_error;

    // Only the exact text "container" makes a container bot.
    bool is_container() const { return runtime_id == "container"; }
};

struct CreateBotParams {
    std::optional<std::string> workspace_path;
    std::optional<std::string> custom_instructions;
    std::optional<std::string> provider_id;
    std::optional<std::string> model;
    std::optional<std::string> runtime_id;
    std::optional<bool> shell_access_enabled;
    std::optional<bool> container_network_enabled;
    std::optional<bool> web_access_enabled;
    std::optional<ChannelBinding> channel_binding;
};

struct BotUpdateEvent {
    std::string bot_id;
    BotStatus status = BotStatus::Ready;
    std::uint64_t queue_length = 0;
    std::optional<std::string> current_prompt;
};

struct EnqueuePromptResult {
    bool queued = false;
    bool dropped = false;
    std::uint64_t queue_length = 0;
    std::optional<std::string> reason;
};

// Records in their fixed key order.
Json to_json(BotStatus status);
Json to_json(const ChannelBinding& binding);
Json to_json(const QueuedBotPrompt& prompt);
Json to_json(const BotInfo& bot);
Json to_json(const BotUpdateEvent& event);
Json to_json(const EnqueuePromptResult& result);
// A binding as an object the backend assembles itself: keys sorted.
Json to_sorted_json(const ChannelBinding& binding);

// Readers of the two records that arrive as arguments; both accept the object
// form and the array of values in key order.
Result<ChannelBinding> parse_channel_binding(const Json& value);
Result<CreateBotParams> parse_create_bot_params(const Json& value);

// The current time in UTC as RFC 3339 with the fewest exact fraction digits (0, 3, 6 or 9) and "+00:00".
std::string now_rfc3339();
// The preview of a queued prompt: at most 72 bytes on a character boundary, then "…" when cut.
std::string prompt_preview(std::string_view prompt);
// A new random version-4 UUID, lower-case and hyphenated.
std::string new_bot_id();
// Whether the text has the form of `new_bot_id`'s ids.
bool is_bot_id(std::string_view text);

// A binding is usable when present and its channel, platform and chat are not blank.
Result<void> validate_channel_binding(const std::optional<ChannelBinding>& binding);

class BotManager {
public:
    explicit BotManager(App& app);
    BotManager(const BotManager&) = delete;
    BotManager& operator=(const BotManager&) = delete;

    // The data folder (else the configuration folder) joined with "workspaces"; creates nothing.
    static Result<std::filesystem::path> managed_workspace_root(const App& app);
    Result<std::filesystem::path> managed_workspace_root() const { return managed_workspace_root(app_); }

    // The trimmed requested folder, else the bot's managed folder; checked with
    // check_workspace, then created with its parents.
    Result<std::string> resolve_workspace_path(const std::string& bot_id, const std::optional<std::string>& requested) const;
    // Refuses a workspace for the bot `bot_id` that is or holds the managed
    // workspace root or another bot's workspace, or lies in another bot's
    // workspace, each judged where it lands (links followed).
    Result<void> check_workspace(const std::string& bot_id, const std::string& folder) const;

    std::optional<BotInfo> get_bot(const std::string& bot_id) const;
    std::vector<BotInfo> list_bots() const;
    // Removes the bot with its queue; emits nothing.
    Result<void> delete_bot(const std::string& bot_id);
    // Replaces the binding after validating it; emits nothing.
    Result<void> bind_channel(const std::string& bot_id, ChannelBinding binding);
    // A stopped bot keeps its status: only `start_bot` brings it back. The
    // answer is the record as it stands, so the caller sees whether it moved.
    Result<BotInfo> set_bot_status(const std::string& bot_id, BotStatus status);
    // Marks a known bot failed; an unknown id, and a stopped bot, are left alone.
    void set_bot_error(const std::string& bot_id, const std::string& error);
    // A stop whose container may still run: the bot, stopped or not, reads failed
    // with `error` (it takes no prompts either way) until a stop or start succeeds.
    void set_stop_failed(const std::string& bot_id, const std::string& error);
    Result<BotInfo> update_bot_config(const std::string& bot_id, const CreateBotParams& params);
    void emit_bot_update(const BotInfo& bot) const;

    // Registers a new bot with the creation defaults ("starting" for a container
    // bot), or stopped when `stopped` is true. A saved bot brought back keeps its
    // id (`keep_id`) when that is a bot id no bot has; otherwise it gets a new one.
    Result<BotInfo> create_bot(const CreateBotParams& params, bool stopped = false,
                               const std::optional<std::string>& keep_id = std::nullopt);
    // Status "stopped", queue, previews and current prompt cleared; the prompt in
    // work is cancelled: its finish announces no reply.
    Result<BotInfo> stop_bot(const std::string& bot_id);
    // A stopped or failed bot becomes "starting" (container bot) or "ready" (host
    // bot); any other status is left as it is.
    Result<BotInfo> start_bot(const std::string& bot_id);

    // The lock each step of a bot's life holds while it works on the bot's
    // container (creation's start, stop, start, update, delete), so two such
    // steps of one bot never interleave.
    std::shared_ptr<AsyncMutex> lifecycle_lock(const std::string& bot_id);

    Result<EnqueuePromptResult> enqueue_prompt(const std::string& bot_id, std::string prompt, std::optional<std::string> sender,
                                               std::optional<std::string> sender_name, std::optional<std::string> channel_id,
                                               std::optional<std::string> chat_id);
    // A prompt routed to the bot while no page answers bot prompts waits in its
    // queue for the next page (answered as `enqueue_prompt` answers). Nothing
    // when a page answers: the caller hands the prompt to that page. A stopped
    // or failed bot refuses it either way, as it arrives.
    std::optional<Result<EnqueuePromptResult>> queue_unless_page_answers(const std::string& bot_id, std::string prompt,
                                                                         std::optional<std::string> sender,
                                                                         std::optional<std::string> sender_name,
                                                                         std::optional<std::string> channel_id,
                                                                         std::optional<std::string> chat_id);
    // `page` is the page that takes the prompt to answer it (0: none).
    std::optional<QueuedBotPrompt> dequeue_prompt(const std::string& bot_id, std::uint64_t page = 0);
    // Ends the prompt in work: clears the current prompt, readies an idle bot and
    // announces the reply to the chat the prompt came from. Without a prompt in
    // work (unknown bot, stopped meanwhile, already ended) nothing happens.
    void finish_processing(const std::string& bot_id, const std::string& response);

    // One page at a time answers bot prompts, or two open pages would each
    // queue and answer every message. True when `page` is (now) that page.
    bool claim_prompt_processing(std::uint64_t page);
    // The page went away: its claim ends, and the prompts it had taken end
    // unanswered, their bots ready again for the next page.
    void page_gone(std::uint64_t page);

private:
    // The prompt being answered: the page that took it and where its reply goes.
    struct InWork {
        std::uint64_t page = 0;
        std::optional<ChannelBinding> reply_to;
    };
    struct BotState {
        BotInfo info;
        std::deque<QueuedBotPrompt> queue;
        std::optional<InWork> in_work;
    };
    static void refresh_queue_fields(BotState& state);
    // `enqueue_prompt`; with `unless_page`, nothing is queued while a page answers
    // prompts and `*page_answers` says so.
    Result<EnqueuePromptResult> enqueue(const std::string& bot_id, std::string prompt, std::optional<std::string> sender,
                                        std::optional<std::string> sender_name, std::optional<std::string> channel_id,
                                        std::optional<std::string> chat_id, bool unless_page, bool* page_answers);
    // Runs `change` on the bot's state under the lock (it gets the time stamp
    // to use and returns false to leave the bot untouched), stamps `updated_at`
    // and announces the new record once the lock is released. Nothing when no
    // bot has the id or the change was declined.
    std::optional<BotInfo> change_bot(const std::string& bot_id, const std::function<bool(BotState&, const std::string& now)>& change);

    App& app_;
    // Held only for one in-memory step: never across file, container or event work.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, BotState> bots_;
    std::optional<std::uint64_t> processing_page_;                                  // guarded by mutex_
    std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> lifecycle_locks_;  // guarded by mutex_
};

// "Bot '{id}' not found"
Error bot_not_found(const std::string& bot_id);

}  // namespace vt::bot_manager
