// The tools that reach the channel bridge: creating a bound bot, connecting,
// disconnecting and listing channels, and the one-call channel set-ups.

#include "bot_commands/bot_commands.h"
#include "bot_manager/bot_manager.h"
#include "channels/bridge/channel_bridge.h"
#include "mcp_server/json_rpc.h"
#include "mcp_server/tool_handlers.h"
#include "mcp_server/tools.h"
#include "util/text_trim.h"

namespace vt::mcp_server {

namespace asio = boost::asio;
using bot_manager::BotManager;
using bot_manager::ChannelBinding;
using bot_manager::CreateBotParams;
using channels::bridge::ChannelBridge;

namespace {

// The arguments of one connect_channel call, gathered so they can be moved into it in one piece.
// token and trigger_word stay empty for platforms that take none.
struct ConnectRequest {
    std::string id;
    std::string name;
    std::string platform;
    std::optional<std::string> token;
    std::optional<std::string> trigger_word;
    std::shared_ptr<CancelToken> cancel;
};

// Every field is moved out, so the request is used up. The App behind the reference must outlive
// the suspended call.
asio::awaitable<Result<channels::ChannelStatus>> connect(std::reference_wrapper<App> app, ConnectRequest request) {
    co_return co_await app.get().state<ChannelBridge>().connect_channel(std::move(request.id), std::move(request.name),
                                                                        std::move(request.platform), std::move(request.token),
                                                                        std::move(request.trigger_word), std::move(request.cancel));
}

// Only the workspace and the three access flags come from the arguments; the runtime id is passed
// in. Arguments that were not given stay unset in the returned params.
CreateBotParams params_from(const Json& arguments, std::optional<std::string> runtime_id) {
    CreateBotParams params;
    params.workspace_path = get_optional_str(arguments, "workspace_path");
    params.runtime_id = std::move(runtime_id);
    params.shell_access_enabled = get_optional_bool(arguments, "shell_access_enabled");
    params.container_network_enabled = get_optional_bool(arguments, "container_network_enabled");
    params.web_access_enabled = get_optional_bool(arguments, "web_access_enabled");
    return params;
}

// The binding's groups: the usable ids. A list given with entries none of which
// is usable keeps them as texts (blank for what is not a text), so that it admits
// nobody rather than everybody.
std::vector<std::string> given_group_ids(const Json& arguments) {
    // When any usable ids come back, they are the groups, and the raw list is not consulted.
    std::vector<std::string> ids = get_string_array(arguments, "sender_group_ids");
    if (!ids.empty()) return ids;
    // Reached only when no usable id came back. A missing or non-array value gives an empty list,
    // which the caller replaces with the anyone group. For example, [] also ends empty, while [7,
    // null] becomes two blank ids that match nobody.
    auto given = arguments.find("sender_group_ids");
    if (given == arguments.end() || !given->is_array()) return ids;
    for (const auto& item : *given) ids.push_back(item.is_string() ? item.get<std::string>() : std::string());
    return ids;
}

}  // namespace

// A channel binding is made only when both the platform and the chat id are given. Otherwise the
// bot is created unbound, and channel_id and the group arguments are ignored.
asio::awaitable<Json> create_bot_tool(std::reference_wrapper<App> app, Json arguments) {
    std::string platform = get_str(arguments, "channel_platform");
    std::string chat = get_str(arguments, "channel_chat_id");
    std::string instance = get_str(arguments, "channel_id");

    CreateBotParams params = params_from(arguments, get_optional_str(arguments, "runtime_id"));
    if (!platform.empty() && !chat.empty()) {
        // A blank or all-whitespace channel_id means the first listed channel of the same platform
        // is used, whether or not it is connected.
        std::string channel_id(text::trim(instance));
        if (channel_id.empty()) {
            for (const auto& status : co_await app.get().state<ChannelBridge>().list_channels()) {
                if (status.platform == platform) {
                    channel_id = status.id;
                    break;
                }
            }
            // With no channel of that platform at all, the tool fails before any bot is created.
            if (channel_id.empty()) co_return err_text("Connect the channel before creating a bot");
        }
        ChannelBinding binding;
        binding.channel_id = std::move(channel_id);
        binding.platform = platform;
        binding.chat_id = prefixed_chat_id(platform, chat);
        binding.trigger_word = get_optional_str(arguments, "trigger_word");
        binding.sender_group_ids = given_group_ids(arguments);
        // An empty group list means the binding admits anyone. given_group_ids returns blanks
        // instead of an empty list when a list was given but held nothing usable, so such a list
        // does not reach this default.
        if (binding.sender_group_ids.empty()) binding.sender_group_ids = {std::string(policies::sender::kAnyoneGroupId)};
        params.channel_binding = std::move(binding);
    }

    auto bots = app.get().state_ptr<BotManager>();
    auto created = co_await bot_commands::create_managed_bot(bots, bot_commands::containers_of(app), params);
    if (!created) co_return err_text("Failed to create bot: " + created.error());
    // The binding is applied again after creation and its result is discarded, so a failed bind
    // does not fail the tool.
    if (params.channel_binding) (void)bots->bind_channel(created->id, *params.channel_binding);
    // Made here, a bot has no model: it answers nothing until one is chosen for it in the app.
    std::string status = created->model ? std::string(bot_manager::status_display_name(created->status)) : "Needs a model";
    co_return ok_text("Bot created: " + created->id + "\nWorkspace: " + created->workspace_path.value_or("none") + "\nStatus: " + status);
}

asio::awaitable<Json> connect_channel_tool(std::reference_wrapper<App> app, Json arguments, channels::PlatformDescriptor platform,
                                           std::shared_ptr<CancelToken> cancel) {
    const std::string label = platform.label;
    // The instance id defaults to the platform name plus "-default", so a platform named "chat"
    // gives "chat-default". The name defaults to the platform's label.
    ConnectRequest request{get_optional_str(arguments, "id").value_or(std::string(platform.name) + "-default"),
                           get_optional_str(arguments, "name").value_or(label),
                           platform.name,
                           std::nullopt,
                           std::nullopt,
                           cancel};
    // Platforms that pair by code connect without a token or trigger word, and the tool reports
    // only that pairing has started.
    if (platform.pairs_by_code) {
        auto status = co_await connect(app, std::move(request));
        if (!status) co_return err_text("Failed to start " + label + ": " + status.error());
        co_return ok_text(label + " pairing started. A QR code event will be emitted \xE2\x80\x94 scan it with your phone.");
    }
    std::string token = get_str(arguments, "token");
    if (token.empty()) co_return err_text("token is required");
    request.token = token;
    // When the platform takes a trigger word but none was given, an empty text is sent; other
    // platforms send none.
    if (platform.takes_trigger_word) request.trigger_word = get_optional_str(arguments, "trigger_word").value_or("");
    // The id is copied before the request is moved into connect, so that it is still available for
    // the disconnect below.
    std::string id = request.id;
    auto status = co_await connect(app, std::move(request));
    // Cancellation is checked after connect returns. A connection that succeeded anyway is
    // disconnected, and the disconnect's result is ignored. A failed connect under cancellation is
    // reported as cancelled, not as a failure.
    if (cancel && cancel->cancelled()) {
        // The client gave the request up while the channel was connecting: it is not left connected.
        if (status) (void)co_await app.get().state<ChannelBridge>().disconnect_channel(std::move(id));
        co_return err_text("Cancelled: " + label + " was not connected");
    }
    if (!status) co_return err_text("Failed to connect " + label + ": " + status.error());
    co_return ok_text(label + " connected as @" + status->bot_name.value_or(""));
}

asio::awaitable<Json> disconnect_channel_tool(std::reference_wrapper<App> app, Json arguments) {
    std::string id = get_str(arguments, "id");
    if (id.empty()) co_return err_text("id is required");
    auto done = co_await app.get().state<ChannelBridge>().disconnect_channel(id);
    if (!done) co_return err_text("Failed to disconnect: " + done.error());
    co_return ok_text("Channel " + id + " disconnected");
}

// With an id, the tool reports one channel as a single line, using an em dash when there is no bot
// name. Without one, it lists every channel as a pretty-printed JSON array.
asio::awaitable<Json> get_channel_status_tool(std::reference_wrapper<App> app, Json arguments) {
    std::string id = get_str(arguments, "id");
    auto& bridge = app.get().state<ChannelBridge>();
    if (!id.empty()) {
        auto status = co_await bridge.get_channel_status(id);
        if (!status) co_return err_text("Failed to get status: " + status.error());
        co_return ok_text(status->name + " (" + status->platform + "): " + (status->connected ? "connected" : "disconnected") + " (" +
                          status->bot_name.value_or("\xE2\x80\x94") + ")");
    }
    Json list = Json::array();
    for (const auto& status : co_await bridge.list_channels()) {
        // The entry is built as SortedJson and converted with sorted, so each object lists its
        // keys in a fixed order. bot_name is null when the channel has none.
        SortedJson entry = {{"bot_name", status.bot_name ? SortedJson(*status.bot_name) : SortedJson(nullptr)},
                            {"connected", status.connected},
                            {"id", status.id},
                            {"name", status.name},
                            {"platform", status.platform}};
        list.push_back(sorted(entry));
    }
    co_return ok_text(to_pretty_text(list));
}

// Runs the set-up in order: connect the channel, prepare the sender policy, create the bot with
// the binding, then bind it again. Each step adds a line to the report, which is returned joined
// by newlines. A failing step ends the tool and names its step number.
asio::awaitable<Json> setup_channel_tool(std::reference_wrapper<App> app, Json arguments, channels::PlatformDescriptor platform,
                                         std::shared_ptr<CancelToken> cancel) {
    const std::string label = platform.label;
    const std::string chat_argument = platform.setup_chat_argument;
    std::string token = get_str(arguments, "bot_token");
    std::string chat = get_str(arguments, chat_argument);
    std::string workspace = get_str(arguments, "workspace_path");
    // The chat argument and the workspace are always required, and the token only on platforms
    // that need one. The message lists exactly the arguments that apply.
    if ((platform.needs_token && token.empty()) || chat.empty() || workspace.empty()) {
        co_return err_text(platform.needs_token ? "bot_token, " + chat_argument + ", and workspace_path are required"
                                                : chat_argument + " and workspace_path are required");
    }
    // Without runtime_id, the bot runs on "host", and that value is also echoed in the report.
    std::string runtime_id = get_optional_str(arguments, "runtime_id").value_or("host");
    auto sender_ids = get_string_array(arguments, "sender_ids");
    std::string instance = get_optional_str(arguments, "id").value_or(std::string(platform.name) + "-default");
    std::string name = get_optional_str(arguments, "name").value_or(label);
    std::vector<std::string> report;

    // The token is added only when the platform needs one, and the trigger word is an empty text
    // when the platform takes one but none was given.
    ConnectRequest request{instance, name, platform.name, std::nullopt, std::nullopt, cancel};
    if (platform.needs_token) request.token = token;
    if (platform.takes_trigger_word) request.trigger_word = get_optional_str(arguments, "trigger_word").value_or("");
    auto status = co_await connect(app, std::move(request));
    if (!status) {
        co_return err_text("Failed at step 1 (" + std::string(platform.pairs_by_code ? "start " : "connect ") + label +
                           "): " + status.error());
    }
    if (platform.pairs_by_code) {
        report.push_back("1. " + label + " pairing started \xE2\x80\x94 scan the QR code in the VaxoTrel app");
    } else {
        report.push_back("1. " + label + " connected as @" + status->bot_name.value_or(""));
    }

    std::string chat_key = prefixed_chat_id(platform.name, chat);
    // The policy receives the unprefixed chat id, while the binding stores the prefixed one. The
    // binding's groups come from the policy, and it carries no trigger word.
    auto prepare = prepare_setup_sender_policy(app, platform.name, instance, chat, sender_ids);
    auto senders = co_await std::move(prepare);
    ChannelBinding binding{instance, platform.name, chat_key, std::nullopt, senders.group_ids};

    CreateBotParams params;
    params.workspace_path = workspace;
    params.runtime_id = runtime_id;
    params.shell_access_enabled = get_optional_bool(arguments, "shell_access_enabled");
    params.container_network_enabled = get_optional_bool(arguments, "container_network_enabled");
    params.web_access_enabled = get_optional_bool(arguments, "web_access_enabled");
    params.channel_binding = binding;
    auto bots = app.get().state_ptr<BotManager>();
    auto created = co_await bot_commands::create_managed_bot(bots, bot_commands::containers_of(app), params);
    if (!created) co_return err_text("Failed at step 2 (create bot): " + created.error());
    (void)bots->bind_channel(created->id, binding);

    // The report shows the platform name only when the platform asks for it, and either the raw or
    // the prefixed chat. For example, name "chat", raw chat "42" and the raw form chosen give
    // "chat:42".
    std::string bound_to = (platform.report_names_platform ? std::string(platform.name) + ":" : std::string()) +
                           (platform.report_prefixed_chat ? chat_key : chat);
    report.push_back("2. Bot created (" + created->id + "), bound to " + bound_to + ", runtime: " + runtime_id);
    report.push_back(senders.summary_line);
    if (platform.pairs_by_code) {
        report.push_back("\nSetup partially complete. Scan the QR code in VaxoTrel to finish " + label +
                         " pairing. Once connected, the bot will respond to messages from " + chat_key + " for workspace " + workspace +
                         ".");
    } else {
        report.push_back("\nSetup complete! The bot will respond to messages in " + label + " " + platform.chat_noun + " " + chat +
                         " for workspace " + workspace + ".");
    }
    std::string text;
    // A newline goes between entries only. The closing entry itself starts with "\n", so a blank
    // line comes before the final sentence.
    for (std::size_t i = 0; i < report.size(); ++i) text += (i ? "\n" : "") + report[i];
    co_return ok_text(text);
}

}  // namespace vt::mcp_server
