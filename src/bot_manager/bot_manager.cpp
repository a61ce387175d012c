#include "bot_manager/bot_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "util/json_fields.h"
#include "util/log.h"
#include "util/make_folders.h"
#include "util/path_landing.h"
#include "util/path_text.h"
#include "util/text_trim.h"
#include "util/utf8.h"
#include "util/log_safe.h"

namespace vt::bot_manager {

namespace fs = std::filesystem;

std::string_view status_name(BotStatus status) {
    switch (status) {
        case BotStatus::Starting:
            return "starting";
        case BotStatus::Ready:
            return "ready";
        case BotStatus::Processing:
            return "processing";
        case BotStatus::Stopped:
            return "stopped";
        case BotStatus::Error:
            return "error";
    }
    return "error";
}

std::string_view status_display_name(BotStatus status) {
    switch (status) {
        case BotStatus::Starting:
            return "Starting";
        case BotStatus::Ready:
            return "Ready";
        case BotStatus::Processing:
            return "Processing";
        case BotStatus::Stopped:
            return "Stopped";
        case BotStatus::Error:
            return "Error";
    }
    return "Error";
}

Error bot_not_found(const std::string& bot_id) { return fail("Bot '" + bot_id + "' not found"); }

Json to_json(BotStatus status) { return Json(std::string(status_name(status))); }

Json to_json(const ChannelBinding& binding) {
    Json out = Json::object();
    out["channel_id"] = binding.channel_id;
    out["platform"] = binding.platform;
    out["chat_id"] = binding.chat_id;
    out["trigger_word"] = optional_json(binding.trigger_word);
    out["sender_group_ids"] = binding.sender_group_ids;
    return out;
}

Json to_sorted_json(const ChannelBinding& binding) {
    SortedJson out = SortedJson::object();
    out["channel_id"] = binding.channel_id;
    out["platform"] = binding.platform;
    out["chat_id"] = binding.chat_id;
    out["trigger_word"] = binding.trigger_word ? SortedJson(*binding.trigger_word) : SortedJson(nullptr);
    out["sender_group_ids"] = binding.sender_group_ids;
    return sorted(out);
}

Json to_json(const QueuedBotPrompt& prompt) {
    Json out = Json::object();
    out["prompt"] = prompt.prompt;
    out["sender"] = optional_json(prompt.sender);
    out["sender_name"] = optional_json(prompt.sender_name);
    out["channel_id"] = optional_json(prompt.channel_id);
    out["chat_id"] = optional_json(prompt.chat_id);
    out["queued_at"] = prompt.queued_at;
    return out;
}

Json to_json(const BotInfo& bot) {
    Json out = Json::object();
    out["id"] = bot.id;
    out["status"] = to_json(bot.status);
    out["workspace_path"] = optional_json(bot.workspace_path);
    out["custom_instructions"] = optional_json(bot.custom_instructions);
    out["provider_id"] = optional_json(bot.provider_id);
    out["model"] = optional_json(bot.model);
    out["runtime_id"] = bot.runtime_id;
    out["shell_access_enabled"] = bot.shell_access_enabled;
    out["container_network_enabled"] = bot.container_network_enabled;
    out["web_access_enabled"] = bot.web_access_enabled;
    out["queue_length"] = bot.queue_length;
    out["queued_prompt_previews"] = bot.queued_prompt_previews;
    out["current_prompt"] = optional_json(bot.current_prompt);
    out["channel_binding"] = bot.channel_binding ? to_json(*bot.channel_binding) : Json(nullptr);
    out["created_at"] = bot.created_at;
    out["updated_at"] = bot.updated_at;
    out["last_error"] = optional_json(bot.last_error);
    return out;
}

Json to_json(const BotUpdateEvent& event) {
    Json out = Json::object();
    out["bot_id"] = event.bot_id;
    out["status"] = to_json(event.status);
    out["queue_length"] = event.queue_length;
    out["current_prompt"] = optional_json(event.current_prompt);
    return out;
}

Json to_json(const EnqueuePromptResult& result) {
    Json out = Json::object();
    out["queued"] = result.queued;
    out["dropped"] = result.dropped;
    out["queue_length"] = result.queue_length;
    out["reason"] = optional_json(result.reason);
    return out;
}

namespace {

constexpr std::array<std::string_view, 5> kBindingKeys = {"channel_id", "platform", "chat_id", "trigger_word", "sender_group_ids"};
constexpr std::array<std::string_view, 9> kParamsKeys = {
    "workspace_path",       "custom_instructions",       "provider_id",        "model",          "runtime_id",
    "shell_access_enabled", "container_network_enabled", "web_access_enabled", "channel_binding"};

// The array form names its members by position; this turns it into the object form.
template <std::size_t N>
Result<Json> array_to_object(const Json& value, const std::array<std::string_view, N>& keys, std::size_t required,
                             std::string_view record) {
    if (value.size() < required || value.size() > N) {
        return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(record) + " with " +
                    std::to_string(N) + " elements");
    }
    Json object = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(keys[i])] = value[i];
    return object;
}

Result<ChannelBinding> parse_binding_object(const Json& value) {
    ChannelBinding binding;
    VT_TRY(binding.channel_id, json_fields::string(value, "channel_id"));
    VT_TRY(binding.platform, json_fields::string(value, "platform"));
    VT_TRY(binding.chat_id, json_fields::string(value, "chat_id"));
    VT_TRY(binding.trigger_word, json_fields::optional_string(value, "trigger_word"));
    if (const Json* ids = json_fields::find(value, "sender_group_ids")) {
        VT_TRY(binding.sender_group_ids, json_fields::string_list(*ids));
    }
    return binding;
}

Result<CreateBotParams> parse_params_object(const Json& value) {
    CreateBotParams params;
    VT_TRY(params.workspace_path, json_fields::optional_string(value, "workspace_path"));
    VT_TRY(params.custom_instructions, json_fields::optional_string(value, "custom_instructions"));
    VT_TRY(params.provider_id, json_fields::optional_string(value, "provider_id"));
    VT_TRY(params.model, json_fields::optional_string(value, "model"));
    VT_TRY(params.runtime_id, json_fields::optional_string(value, "runtime_id"));
    VT_TRY(params.shell_access_enabled, json_fields::optional_bool(value, "shell_access_enabled"));
    VT_TRY(params.container_network_enabled, json_fields::optional_bool(value, "container_network_enabled"));
    VT_TRY(params.web_access_enabled, json_fields::optional_bool(value, "web_access_enabled"));
    if (const Json* binding = json_fields::find(value, "channel_binding"); binding && !binding->is_null()) {
        VT_TRY(auto parsed, parse_channel_binding(*binding));
        params.channel_binding = std::move(parsed);
    }
    return params;
}

}  // namespace

Result<ChannelBinding> parse_channel_binding(const Json& value) {
    if (value.is_object()) return parse_binding_object(value);
    if (value.is_array()) {
        VT_TRY(auto object, array_to_object(value, kBindingKeys, 3, "ChannelBinding"));
        return parse_binding_object(object);
    }
    return json_fields::wrong_type(value, "struct ChannelBinding");
}

Result<CreateBotParams> parse_create_bot_params(const Json& value) {
    if (value.is_object()) return parse_params_object(value);
    if (value.is_array()) {
        VT_TRY(auto object, array_to_object(value, kParamsKeys, 0, "CreateBotParams"));
        return parse_params_object(object);
    }
    return json_fields::wrong_type(value, "struct CreateBotParams");
}

std::string now_rfc3339() {
    using namespace std::chrono;
    auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(since_epoch / 1'000'000'000);
    long nanos = static_cast<long>(since_epoch % 1'000'000'000);
    if (nanos < 0) {
        nanos += 1'000'000'000;
        seconds -= 1;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(date);
    if (nanos != 0) {
        char fraction[16];
        if (nanos % 1'000'000 == 0) std::snprintf(fraction, sizeof fraction, ".%03ld", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) std::snprintf(fraction, sizeof fraction, ".%06ld", nanos / 1'000);
        else std::snprintf(fraction, sizeof fraction, ".%09ld", nanos);
        out += fraction;
    }
    out += "+00:00";
    return out;
}

std::string prompt_preview(std::string_view prompt) {
    constexpr std::size_t kMaxBytes = 72;
    if (prompt.size() <= kMaxBytes) return std::string(prompt);
    // Texts from the page are valid UTF-8; repair first so the cut is always on a boundary.
    std::string text = utf8::is_valid(prompt) ? std::string(prompt) : utf8::lossy(prompt);
    if (text.size() <= kMaxBytes) return text;
    return text.substr(0, utf8::floor_char_boundary(text, kMaxBytes)) + "\xE2\x80\xA6";
}

std::string new_bot_id() {
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

bool is_bot_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Result<void> validate_channel_binding(const std::optional<ChannelBinding>& binding) {
    if (!binding || text::is_blank(binding->channel_id) || text::is_blank(binding->platform) || text::is_blank(binding->chat_id)) {
        return fail(kNeedsChatError);
    }
    return {};
}

namespace {

// Makes the folder at `path` owner-only, never through a link.
void narrow_to_owner(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    ::fchmod(fd, 0700);
    ::close(fd);
}

}  // namespace

BotManager::BotManager(App& app) : app_(app) {}

Result<fs::path> BotManager::managed_workspace_root(const App& app) {
    auto data = app.app_data_dir();
    if (data) return data.value() / "workspaces";
    auto config = app.app_config_dir();
    if (config) return config.value() / "workspaces";
    return fail("Failed to resolve app data directory: " + config.error());
}

Result<std::string> BotManager::resolve_workspace_path(const std::string& bot_id, const std::optional<std::string>& requested) const {
    fs::path folder;
    bool managed = false;
    if (requested) {
        if (auto checked = util::check_path_text(*requested); !checked) {
            return fail("Failed to create workspace directory: " + checked.error());
        }
    }
    if (requested && !text::is_blank(*requested)) {
        folder = fs::path(std::string(text::trim(*requested)));
    } else {
        VT_TRY(auto root, managed_workspace_root());
        folder = root / bot_id;
        managed = true;
    }
    VT_TRY_VOID(check_workspace(bot_id, folder.string()));
    // A bot's files are its owner's alone: folders made here are owner-only.
    if (auto ec = util::make_folders(folder, 0700)) {
        return fail("Failed to create workspace directory: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    // A managed folder made open by an earlier version is narrowed, the root with it.
    if (managed) {
        narrow_to_owner(folder.parent_path());
        narrow_to_owner(folder);
    }
    return folder.string();
}

Result<void> BotManager::check_workspace(const std::string& bot_id, const std::string& folder) const {
    auto trimmed_landing = [](std::string_view path) -> std::optional<std::string> {
        auto landing = util::path_landing(path);
        if (!landing) return std::nullopt;
        std::string text = std::move(landing->path);
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    const auto place = trimmed_landing(folder);
    if (!place) return fail("Cannot resolve path '" + folder + "': " + util::path_landing(folder).error());
    if (auto root = managed_workspace_root()) {
        const auto managed = trimmed_landing(root->string());
        if (managed && util::landing_within(*managed, *place)) {
            return fail("Workspace '" + *place + "' is or holds the folder of the managed bot workspaces ('" + *managed + "')");
        }
    }
    for (const auto& bot : list_bots()) {
        if (bot.id == bot_id || !bot.workspace_path) continue;
        const auto other = trimmed_landing(*bot.workspace_path);
        if (other && (util::landing_within(*other, *place) || util::landing_within(*place, *other))) {
            return fail("Workspace '" + *place + "' overlaps the workspace '" + *other + "' of bot '" + bot.id + "'");
        }
    }
    return {};
}

void BotManager::refresh_queue_fields(BotState& state) {
    state.info.queue_length = state.queue.size();
    state.info.queued_prompt_previews.clear();
    for (std::size_t i = 0; i < state.queue.size() && i < 3; ++i) {
        state.info.queued_prompt_previews.push_back(prompt_preview(state.queue[i].prompt));
    }
}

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

Result<void> BotManager::delete_bot(const std::string& bot_id) {
    std::lock_guard lock(mutex_);
    if (bots_.erase(bot_id) == 0) return bot_not_found(bot_id);
    // A step still waiting for the lock holds its own reference to it.
    lifecycle_locks_.erase(bot_id);
    return {};
}

std::shared_ptr<AsyncMutex> BotManager::lifecycle_lock(const std::string& bot_id) {
    std::lock_guard lock(mutex_);
    auto& slot = lifecycle_locks_[bot_id];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    return slot;
}

Result<void> BotManager::bind_channel(const std::string& bot_id, ChannelBinding binding) {
    VT_TRY_VOID(validate_channel_binding(binding));
    std::lock_guard lock(mutex_);
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) return bot_not_found(bot_id);
    it->second.info.channel_binding = std::move(binding);
    it->second.info.updated_at = now_rfc3339();
    return {};
}

std::optional<BotInfo> BotManager::change_bot(const std::string& bot_id,
                                              const std::function<bool(BotState&, const std::string& now)>& change) {
    BotInfo copy;
    {
        std::lock_guard lock(mutex_);
        auto it = bots_.find(bot_id);
        if (it == bots_.end()) return std::nullopt;
        std::string now = now_rfc3339();
        if (!change(it->second, now)) return std::nullopt;
        it->second.info.updated_at = std::move(now);
        copy = it->second.info;
    }
    emit_bot_update(copy);
    return copy;
}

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
    if (stays_stopped) {
        if (auto bot = get_bot(bot_id)) return *bot;
    }
    return bot_not_found(bot_id);
}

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
        if (info.is_container() && !info.container_network_enabled) info.web_access_enabled = false;
        else if (params.web_access_enabled) info.web_access_enabled = *params.web_access_enabled;
        info.channel_binding = params.channel_binding;
        return true;
    });
    if (!changed) return bot_not_found(bot_id);
    return *changed;
}

void BotManager::emit_bot_update(const BotInfo& bot) const {
    BotUpdateEvent event{bot.id, bot.status, bot.queue_length, bot.current_prompt};
    try {
        app_.emit(kBotUpdateEvent, to_json(event));
    } catch (const std::exception& e) {
        log::get("vaxo_trel_lib::bot_manager")->warn("[bots] failed to send bot update: {}", util::log_safe(e.what()));
    }
}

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

Result<EnqueuePromptResult> BotManager::enqueue_prompt(const std::string& bot_id, std::string prompt, std::optional<std::string> sender,
                                                       std::optional<std::string> sender_name, std::optional<std::string> channel_id,
                                                       std::optional<std::string> chat_id) {
    return enqueue(bot_id, std::move(prompt), std::move(sender), std::move(sender_name), std::move(channel_id), std::move(chat_id), false,
                   nullptr);
}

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

Result<EnqueuePromptResult> BotManager::enqueue(const std::string& bot_id, std::string prompt, std::optional<std::string> sender,
                                                std::optional<std::string> sender_name, std::optional<std::string> channel_id,
                                                std::optional<std::string> chat_id, bool unless_page, bool* page_answers) {
    bool found = false;
    std::optional<EnqueuePromptResult> refused;
    auto changed = change_bot(bot_id, [&](BotState& state, const std::string& now) {
        found = true;
        // Decided under the lock a claim takes, so a page claiming now finds the prompt queued.
        if (unless_page && processing_page_) {
            *page_answers = true;
            return false;
        }
        if (state.info.status == BotStatus::Stopped || state.info.status == BotStatus::Error) {
            refused = EnqueuePromptResult{false, true, state.queue.size(), "Bot is " + std::string(status_display_name(state.info.status))};
            return false;
        }
        if (state.queue.size() >= kMaxQueuedPrompts) {
            refused = EnqueuePromptResult{false, true, state.queue.size(), kQueueFullReason};
            return false;
        }
        // The binding of this moment: a later change of it applies to later prompts only.
        std::optional<ChannelBinding> reply_to = state.info.channel_binding;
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

bool BotManager::claim_prompt_processing(std::uint64_t page) {
    std::lock_guard lock(mutex_);
    if (!processing_page_) processing_page_ = page;
    return *processing_page_ == page;
}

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
