/*
 * Keeps the sender groups that decide which chat users a bot answers. Groups arrive as JSON
 * through parse_sender_group_policies, each is cleaned by normalize_group and stored by id in a
 * map under a reader–writer lock, with the built-in "anyone" group always present. evaluate_sender
 * normalizes a bot's group ids by the same rule and looks for the sender's
 * "platform:channel:sender" identity among the members of those groups. A set_ flag lets a
 * start-up push take effect only when nothing has set the groups earlier in the run.
 */
#include "policies/sender/sender_policy.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/command_registry.h"
#include "util/json_fields.h"
#include "util/text_trim.h"
#include "util/unicode.h"

namespace vt::policies::sender {

Json to_json(const SenderGroupPolicy& group) {
    Json out = Json::object();
    out["id"] = group.id;
    out["name"] = optional_json(group.name);
    out["sender_identities"] = group.sender_identities;
    out["builtin"] = group.builtin;
    return out;
}

Result<SenderGroupPolicy> parse_sender_group_policy(const Json& value) {
    if (!value.is_object()) return json_fields::wrong_type(value, "struct SenderGroupPolicy");
    SenderGroupPolicy group;
    VT_TRY(group.id, json_fields::string(value, "id"));
    VT_TRY(group.name, json_fields::optional_string(value, "name"));
    const Json* identities = json_fields::find(value, "sender_identities");
    const Json* alias = json_fields::find(value, "sender_ids");
    // Both spellings name one field, so giving both is a repeated key.
    if (identities && alias) return fail("duplicate field `sender_identities`");
    // When only the older spelling is present it is read as the identity list, and when neither is
    // present the list stays empty.
    if (!identities) identities = alias;
    if (identities) {
        VT_TRY(group.sender_identities, json_fields::string_list(*identities));
    }
    // An absent builtin key leaves the group non-built-in.
    if (const Json* builtin = json_fields::find(value, "builtin")) {
        if (!builtin->is_boolean()) return json_fields::wrong_type(*builtin, "a boolean");
        group.builtin = builtin->get<bool>();
    }
    return group;
}

Result<std::vector<SenderGroupPolicy>> parse_sender_group_policies(const Json& value) {
    if (!value.is_array()) return json_fields::wrong_type(value, "a sequence");
    std::vector<SenderGroupPolicy> groups;
    groups.reserve(value.size());
    for (const auto& item : value) {
        VT_TRY(auto group, parse_sender_group_policy(item));
        groups.push_back(std::move(group));
    }
    return groups;
}

// The built-in group has no members; it admits senders through its id in evaluate_sender, not
// through membership.
SenderGroupPolicy anyone_group() { return SenderGroupPolicy{std::string(kAnyoneGroupId), "Anyone", {}, true}; }

std::string normalize_group_id(std::string_view id) {
    // Lower case first, on the whole text, so that a final sigma is judged as the page's rule judges it.
    const std::string lower = unicode::to_lower(id);
    // The ICU UTF-8 macros step through a byte array with int32 indices, so the lowered text is
    // viewed that way.
    const auto* s = reinterpret_cast<const uint8_t*>(lower.data());
    const auto length = static_cast<int32_t>(lower.size());
    constexpr uint32_t kKept = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    std::string out;
    bool gap = false;
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT moves `i` past one code point and sets `c` negative on malformed bytes, which
        // are then treated like any other dropped character.
        U8_NEXT(s, i, length, c);
        // "_" is punctuation in Unicode, so it has to be kept by name.
        if (c < 0 || (c != '_' && (U_GET_GC_MASK(c) & kKept) == 0)) {
            gap = true;
            continue;
        }
        // A gap turns into one "-" only between kept runs: a leading gap finds `out` empty and a
        // trailing one is never written, so "  My Team!! 2 " becomes "my-team-2".
        if (gap && !out.empty()) out += '-';
        gap = false;
        // The original bytes of the code point are copied, not re-encoded.
        out.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

std::optional<SenderGroupPolicy> normalize_group(SenderGroupPolicy group) {
    std::string id = normalize_group_id(group.id);
    if (id.empty()) return std::nullopt;
    // A builtin flag on any id yields a fresh built-in group under that id:
    // {"id":"Staff","builtin":true} becomes id "staff", name "Anyone", no members, builtin true.
    if (group.builtin || id == kAnyoneGroupId) {
        SenderGroupPolicy builtin = anyone_group();
        builtin.id = std::move(id);
        return builtin;
    }
    std::vector<std::string> identities;
    std::unordered_set<std::string> seen;
    for (const auto& identity : group.sender_identities) {
        std::string trimmed(text::trim(identity));
        // Identities are trimmed and exact duplicates are dropped in order, but case is kept, so
        // "U1" and "u1" are different members.
        if (trimmed.empty() || !seen.insert(trimmed).second) continue;
        identities.push_back(std::move(trimmed));
    }
    std::optional<std::string> name;
    if (group.name) {
        std::string trimmed(text::trim(*group.name));
        if (!trimmed.empty()) name = std::move(trimmed);
    }
    return SenderGroupPolicy{std::move(id), std::move(name), std::move(identities), false};
}

std::optional<std::string> scoped_sender_identity(std::string_view platform, std::string_view channel_id, std::string_view sender) {
    // Only the platform is lower-cased (ASCII): ("  IRC ", "#dev", "u42") gives "irc:#dev:u42",
    // and channel and sender keep their case.
    std::string p = text::ascii_lower(text::trim(platform));
    std::string_view c = text::trim(channel_id);
    std::string_view s = text::trim(sender);
    if (p.empty() || c.empty() || s.empty()) return std::nullopt;
    return p + ":" + std::string(c) + ":" + std::string(s);
}

void SenderPolicyState::replace_groups(std::vector<SenderGroupPolicy> groups) { (void)replace(std::move(groups), false); }

bool SenderPolicyState::replace_groups_unless_set(std::vector<SenderGroupPolicy> groups) { return replace(std::move(groups), true); }

bool SenderPolicyState::replace(std::vector<SenderGroupPolicy> groups, bool unless_set) {
    std::unordered_map<std::string, SenderGroupPolicy> next;
    for (auto& group : groups) {
        auto normalized = normalize_group(std::move(group));
        if (!normalized) continue;
        std::string key = normalized->id;
        // Later groups overwrite earlier ones with the same normalized id, so of "Team A" and
        // "team-a" only the second is kept.
        next.insert_or_assign(std::move(key), std::move(*normalized));
    }
    if (!next.count(std::string(kAnyoneGroupId))) next.emplace(std::string(kAnyoneGroupId), anyone_group());
    std::unique_lock lock(mutex_);
    // The set_ test sits under the same lock as the swap, so two replacements cannot both see the
    // groups as unset.
    if (unless_set && set_) return false;
    groups_.swap(next);
    set_ = true;
    return true;
}

std::vector<SenderGroupPolicy> SenderPolicyState::list_groups() const {
    std::vector<SenderGroupPolicy> groups;
    {
        // The groups are copied under the shared lock and sorted after it is released.
        std::shared_lock lock(mutex_);
        groups.reserve(groups_.size() + 1);
        for (const auto& [id, group] : groups_) groups.push_back(group);
    }
    bool has_anyone = std::any_of(groups.begin(), groups.end(), [](const SenderGroupPolicy& g) { return g.id == kAnyoneGroupId; });
    // Before any replacement the map is empty, so the built-in group is supplied here.
    if (!has_anyone) groups.push_back(anyone_group());
    auto sort_key = [](const SenderGroupPolicy& g) -> const std::string& { return g.name ? *g.name : g.id; };
    // Among groups with equal keys the order is that of the unordered_map, which is unspecified.
    std::stable_sort(groups.begin(), groups.end(), [&](const SenderGroupPolicy& a, const SenderGroupPolicy& b) {
        if (a.builtin != b.builtin) return a.builtin;
        return sort_key(a) < sort_key(b);
    });
    return groups;
}

bool evaluate_sender(const SenderPolicyState& policy, const std::vector<std::string>& sender_group_ids, std::string_view platform,
                     std::string_view channel_id, std::string_view sender) {
    // A blank sender is refused even when the bot's list is empty.
    if (text::is_blank(sender)) return false;
    // Only a list given empty means everybody: one whose ids all vanish admits nobody.
    if (sender_group_ids.empty()) return true;
    std::vector<std::string> ids;
    for (const auto& raw : sender_group_ids) {
        std::string id = normalize_group_id(raw);
        // The ids are normalized by the same rule as the stored keys, so a bot bound to "Team A"
        // finds the group "team-a".
        if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        ids.push_back(std::move(id));
    }
    // The built-in id admits before the identity is built, so a blank platform or channel does not
    // matter here.
    if (std::find(ids.begin(), ids.end(), kAnyoneGroupId) != ids.end()) return true;
    auto identity = scoped_sender_identity(platform, channel_id, sender);
    // Otherwise a blank platform or channel refuses the sender.
    if (!identity) return false;
    std::shared_lock lock(policy.mutex_);
    for (const auto& id : ids) {
        auto it = policy.groups_.find(id);
        // An id that names no stored group is skipped.
        if (it == policy.groups_.end()) continue;
        const auto& members = it->second.sender_identities;
        if (std::find(members.begin(), members.end(), *identity) != members.end()) return true;
    }
    return false;
}

void register_commands(CommandRegistry& registry) {
    registry.add_async("set_sender_group_policy", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        auto groups = ctx.args.strict_record<std::vector<SenderGroupPolicy>>("groups", parse_sender_group_policies, kEachRecord);
        if (!groups) co_return std::move(groups).take_error();
        // A page starting up sends what it read; the groups set since this run began are as new or newer.
        VT_CO_TRY(auto initial, ctx.args.optional_boolean("initial"));
        // With initial set the reply is a boolean saying whether the groups were applied;
        // otherwise it is null.
        if (initial.value_or(false))
            co_return Json(ctx.app.state<SenderPolicyState>().replace_groups_unless_set(std::move(groups).value()));
        ctx.app.state<SenderPolicyState>().replace_groups(std::move(groups).value());
        co_return Json(nullptr);
    });
    registry.add_async("get_sender_group_policy", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        Json out = Json::array();
        for (const auto& group : ctx.app.state<SenderPolicyState>().list_groups()) out.push_back(to_json(group));
        co_return out;
    });
}

}  // namespace vt::policies::sender
