#pragma once
// The fourteen tools of the bot tool server: their catalogue, the dispatcher,
// the argument readers and result builders they share, and the sender-group
// helpers of the channel set-up.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/types/platforms.h"
#include "core/app.h"
#include "core/app_events.h"
#include "policies/sender/sender_policy.h"
#include "util/cancel_token.h"
#include "util/json.h"
#include "util/json_strict.h"

namespace vt::mcp_server {

inline constexpr const char* kBotPromptEvent = events::kBotPrompt;
inline constexpr const char* kSetSenderGroupsEvent = events::kSetSenderGroups;

// The "tools/list" result.
Json get_tools();

// Runs one tool; every outcome, failures included, is a tool result.
// `duplicates` lists members given twice, located from the arguments. Cancelling
// `cancel` (the client gave the call up, or went) ends the tool's outbound request
// at once, closing its connection; the tool then ends at its next step.
boost::asio::awaitable<Json> handle_tool_call(std::reference_wrapper<App> app, std::string name, Json arguments,
                                              std::vector<DuplicateKey> duplicates = {}, std::shared_ptr<CancelToken> cancel = nullptr);

// The member's text when it is a string, else "".
std::string get_str(const Json& arguments, std::string_view key);
// The trimmed, non-blank string elements of an array member, in order.
std::vector<std::string> get_string_array(const Json& arguments, std::string_view key);
// The member's text only when it is a string (an empty one included).
std::optional<std::string> get_optional_str(const Json& arguments, std::string_view key);
// The member's value only when it is a boolean.
std::optional<bool> get_optional_bool(const Json& arguments, std::string_view key);

Json ok_text(const std::string& message);
Json err_text(const std::string& message);

// "connect_<platform>" and "setup_<platform>_channel".
std::string connect_tool_name(const channels::PlatformDescriptor& platform);
std::string setup_tool_name(const channels::PlatformDescriptor& platform);

// The platform's chat-id prefix ("discord:", "tg:", "wa:") before a chat that lacks it.
std::string prefixed_chat_id(std::string_view platform, const std::string& chat);

struct SetupSenderPolicy {
    std::vector<std::string> group_ids;
    std::string summary_line;
};

// Replaces all sender groups, saves them where the page and the next start read
// them, and tells the page with "mcp-server:set-sender-groups" (`saved`: whether
// the saved groups are these). Fails when they could not be saved (they hold for this run).
boost::asio::awaitable<Result<void>> sync_sender_groups(std::reference_wrapper<App> app,
                                                        std::vector<policies::sender::SenderGroupPolicy> groups);
boost::asio::awaitable<SetupSenderPolicy> prepare_setup_sender_policy(std::reference_wrapper<App> app, std::string platform,
                                                                      std::string instance_id, std::string chat,
                                                                      std::vector<std::string> sender_ids);
// Distinct "platform:instance:sender" identities; empty when the platform or instance is blank.
std::vector<std::string> scope_sender_identities(std::string_view platform, std::string_view instance_id,
                                                 const std::vector<std::string>& sender_ids);
// Lower-case letters and digits, other runs as one "-", trimmed of "-"; "group" when empty.
std::string normalize_group_id_fragment(std::string_view text);

}  // namespace vt::mcp_server
