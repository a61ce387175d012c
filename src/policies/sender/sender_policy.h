#pragma once
// Sender groups: which chat users a bot answers. The front end (or the bot tool
// server) pushes the whole set; inbound routing asks `evaluate_sender` per bot.

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace vt {
class CommandRegistry;
}

namespace vt::policies::sender {

inline constexpr std::string_view kAnyoneGroupId = "anyone";

struct SenderGroupPolicy {
    std::string id;
    std::optional<std::string> name;
    std::vector<std::string> sender_identities;
    bool builtin = false;

    bool operator==(const SenderGroupPolicy&) const = default;
};

Json to_json(const SenderGroupPolicy& group);
// Reads one group; `sender_ids` is accepted in place of `sender_identities`.
Result<SenderGroupPolicy> parse_sender_group_policy(const Json& value);
// Reads an array of groups; one unreadable element refuses the whole list.
Result<std::vector<SenderGroupPolicy>> parse_sender_group_policies(const Json& value);

SenderGroupPolicy anyone_group();
// The one id rule the page shares: Unicode lower case (root locale); letters,
// marks and numbers of any script and "_" kept; every run of other characters
// (blanks, punctuation, symbols, "-") one "-", none at either end. Empty when
// nothing is left.
std::string normalize_group_id(std::string_view id);
// The stored form of a group, or nothing when its id is blank.
std::optional<SenderGroupPolicy> normalize_group(SenderGroupPolicy group);
// "platform:channel:sender" with the platform lower-cased, or nothing when a part is blank.
std::optional<std::string> scoped_sender_identity(std::string_view platform, std::string_view channel_id, std::string_view sender);

class SenderPolicyState {
public:
    // Replaces the whole set; the built-in group is always kept.
    void replace_groups(std::vector<SenderGroupPolicy> groups);
    // The same, only while nothing has set the groups in this run; true when it did.
    bool replace_groups_unless_set(std::vector<SenderGroupPolicy> groups);
    // Built-in groups first, then by name (or id when unnamed), byte order.
    std::vector<SenderGroupPolicy> list_groups() const;

private:
    friend bool evaluate_sender(const SenderPolicyState&, const std::vector<std::string>&, std::string_view, std::string_view,
                                std::string_view);

    bool replace(std::vector<SenderGroupPolicy> groups, bool unless_set);

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, SenderGroupPolicy> groups_;
    bool set_ = false;  // guarded by mutex_
};

// Whether a bot bound with `sender_group_ids` may answer this sender. An empty
// list admits everybody; a list whose ids all vanish or name no group admits nobody.
bool evaluate_sender(const SenderPolicyState& policy, const std::vector<std::string>& sender_group_ids, std::string_view platform,
                     std::string_view channel_id, std::string_view sender);

// `set_sender_group_policy` and `get_sender_group_policy`.
void register_commands(CommandRegistry& registry);

}  // namespace vt::policies::sender
