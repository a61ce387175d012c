/*
 * Decides which host folders may serve as bot workspaces and which paths count as blocked, keeping
 * one allow-list in MountPolicyState behind a reader–writer lock. An incoming list is read by
 * MountAllowlist::from_json, cleaned by normalize_allowlist and swapped in whole by
 * replace_allowlist, while checks work on the copy that current_allowlist hands out. The block
 * checks run the built-in list and the user's patterns over the path as written, its lexical form
 * and the place it lands. validate_workspace adds realpath resolution and a component-by-component
 * test against each allowed root.
 */
#include "policies/mount/mount_policy.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/command_registry.h"
#include "permissions/permissions.h"
#include "util/os_error.h"
#include "util/json_fields.h"
#include "util/path_landing.h"
#include "util/path_text.h"
#include "util/text_trim.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace vt::policies::mount {

namespace {

Error type_error(const Json& value, std::string_view expected) { return json_fields::wrong_type(value, expected); }

// The canonical form of `path` as realpath gives it, or the system's error text.
Result<std::string> canonical_text(std::string_view path) {
    std::string text(path);
    // The text goes through util::check_path_text before realpath sees it, and an error from that
    // check is returned unchanged.
    VT_TRY_VOID(util::check_path_text(text));
    char resolved[PATH_MAX];
    // realpath fails when any component is missing or links loop, so a workspace that does not
    // exist yet is refused with the system's reason.
    if (!::realpath(text.c_str(), resolved)) return fail(os_error_text(errno));
    return std::string(resolved);
}

// True when `inner` is `outer` or lies below it, comparing whole components.
bool at_or_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Walks both component lists in step, so "/srv/workspace" is not under "/srv/work"
    // ("workspace" differs from "work"), while "/srv/work/a" is.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        // A trailing separator shows up as an empty last component.
        if (o->empty() && std::next(o) == outer.end()) break;
        // Running out of `inner` first means it is shorter than `outer`, as "/srv" against
        // "/srv/work", so it is not below.
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

Json AllowedRoot::to_json() const {
    Json j;
    j["path"] = path;
    j["read_write"] = read_write;
    j["description"] = optional_json(description);
    return j;
}

Json MountAllowlist::to_json() const {
    Json j;
    j["allowed_roots"] = Json::array();
    for (const auto& root : allowed_roots) j["allowed_roots"].push_back(root.to_json());
    j["blocked_patterns"] = blocked_patterns;
    return j;
}

Result<MountAllowlist> MountAllowlist::from_json(const Json& value) {
    if (!value.is_object()) return type_error(value, "struct MountAllowlist");
    // Both keys are required even when their arrays are empty, and the first failed check ends
    // parsing with nothing partial returned.
    if (!value.contains("allowed_roots")) return json_fields::missing("allowed_roots");
    if (!value.contains("blocked_patterns")) return json_fields::missing("blocked_patterns");
    const Json& roots = value["allowed_roots"];
    const Json& patterns = value["blocked_patterns"];
    if (!roots.is_array()) return type_error(roots, "a sequence");
    if (!patterns.is_array()) return type_error(patterns, "a sequence");

    MountAllowlist list;
    for (const Json& r : roots) {
        if (!r.is_object()) return type_error(r, "struct AllowedRoot");
        if (!r.contains("path")) return json_fields::missing("path");
        if (!r.contains("read_write")) return json_fields::missing("read_write");
        AllowedRoot root;
        if (!r["path"].is_string()) return type_error(r["path"], "a string");
        // The path is kept exactly as given; trimming and deduplication happen later in
        // normalize_allowlist.
        root.path = r["path"].get<std::string>();
        if (!r["read_write"].is_boolean()) return type_error(r["read_write"], "a boolean");
        root.read_write = r["read_write"].get<bool>();
        // A missing and a null description both leave the field unset.
        if (r.contains("description") && !r["description"].is_null()) {
            if (!r["description"].is_string()) return type_error(r["description"], "a string");
            root.description = r["description"].get<std::string>();
        }
        list.allowed_roots.push_back(std::move(root));
    }
    for (const Json& p : patterns) {
        if (!p.is_string()) return type_error(p, "a string");
        list.blocked_patterns.push_back(p.get<std::string>());
    }
    return list;
}

const std::vector<std::string>& default_blocked_patterns() {
    // Matching is by substring, so "credentials" also blocks a folder named
    // "old_credentials_backup".
    static const std::vector<std::string> patterns{".ssh", ".gnupg", ".aws", ".env", "credentials", "private_key", "id_rsa", "id_ed25519"};
    return patterns;
}

MountPolicyState::MountPolicyState(const std::filesystem::path& managed_root) : managed_root_(utf8::lossy(managed_root.string())) {
    // Seeding the managed root and the default patterns means checks made before any
    // replace_allowlist call still have a root to accept and patterns to refuse.
    allowlist_.allowed_roots.push_back(AllowedRoot{managed_root_, true, std::string(kManagedRootDescription)});
    allowlist_.blocked_patterns = default_blocked_patterns();
}

MountAllowlist MountPolicyState::normalize_allowlist(const MountAllowlist& allowlist) const {
    MountAllowlist out;
    for (const auto& root : allowlist.allowed_roots) {
        std::string path(text::trim(root.path));
        if (path.empty()) continue;
        bool seen = false;
        // Duplicates are compared after trimming but byte for byte, so " /a " and "/a" merge into
        // one root with the first one's read_write, while "/a" and "/a/" stay separate.
        for (const auto& kept : out.allowed_roots) seen = seen || kept.path == path;
        if (seen) continue;
        std::optional<std::string> description;
        if (root.description) {
            std::string trimmed(text::trim(*root.description));
            if (!trimmed.empty()) description = std::move(trimmed);
        }
        out.allowed_roots.push_back(AllowedRoot{std::move(path), root.read_write, std::move(description)});
    }
    bool has_managed = false;
    for (const auto& kept : out.allowed_roots) has_managed = has_managed || kept.path == managed_root_;
    // A user's list cannot drop the managed root; it is appended last unless some root has exactly
    // its text, so a different spelling of the same folder still adds it.
    if (!has_managed) out.allowed_roots.push_back(AllowedRoot{managed_root_, true, std::string(kManagedRootDescription)});

    // Patterns are deduplicated by exact text, so "SSH" and "ssh" are both kept, even though
    // matching lower-cases them and they behave the same.
    for (const auto& pattern : allowlist.blocked_patterns) {
        std::string trimmed(text::trim(pattern));
        if (trimmed.empty()) continue;
        bool seen = false;
        for (const auto& kept : out.blocked_patterns) seen = seen || kept == trimmed;
        if (!seen) out.blocked_patterns.push_back(std::move(trimmed));
    }
    return out;
}

void MountPolicyState::replace_allowlist(const MountAllowlist& allowlist) {
    // Normalizing happens before the lock is taken, so the exclusive hold covers only the two
    // swaps; managed_root_ is never changed.
    MountAllowlist normalized = normalize_allowlist(allowlist);
    std::unique_lock lock(mutex_);
    allowlist_.allowed_roots.swap(normalized.allowed_roots);
    allowlist_.blocked_patterns.swap(normalized.blocked_patterns);
}

MountAllowlist MountPolicyState::current_allowlist() const {
    std::shared_lock lock(mutex_);
    return allowlist_;
}

bool matches_custom_blocked_pattern(std::string_view path, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return false;
    const std::string lower = unicode::to_lower(path);
    for (const auto& pattern : patterns) {
        std::string needle = unicode::to_lower(text::trim(pattern));
        // A blank needle has to be skipped because find of an empty string succeeds at position 0
        // and would block every path.
        if (needle.empty()) continue;
        // A component equal to the pattern also contains it, so the substring test decides.
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

namespace {

// The path as written and the place it names ("a/./b", "a//b" and "a/x/../b" name "a/b").
bool blocked_as_text(std::string_view path, const MountAllowlist& allowlist) {
    // The lexical form catches patterns that span separators: with the pattern "u/secret", the
    // text "/home/u//secret" does not contain it, but its lexical form "/home/u/secret" does.
    return permissions::is_place_blocked(path) || matches_custom_blocked_pattern(path, allowlist.blocked_patterns) ||
           matches_custom_blocked_pattern(permissions::lexical_form(path), allowlist.blocked_patterns);
}

}  // namespace

bool is_path_blocked_by_policy(std::string_view path, const MountAllowlist& allowlist) {
    return is_path_blocked_by_policy(path, util::path_landing(path), allowlist);
}

bool is_path_blocked_by_policy(std::string_view path, const Result<util::PathLanding>& landing, const MountAllowlist& allowlist) {
    // When the landing cannot be found (an error Result), only the text decides.
    if (blocked_as_text(path, allowlist)) return true;
    // Judged where the path really lands, so a harmless name cannot lead into a
    // key folder, nor a link to a key file that does not exist yet.
    return landing && blocked_as_text(utf8::lossy(landing->path), allowlist);
}

bool is_path_blocked_by_policy(std::string_view path, const std::optional<std::string>& canonical, const MountAllowlist& allowlist) {
    if (blocked_as_text(path, allowlist)) return true;
    // With nullopt the path has no canonical form and is judged by its text alone.
    return canonical && blocked_as_text(utf8::lossy(*canonical), allowlist);
}

Result<std::string> validate_workspace(std::string_view path, const MountAllowlist& allowlist) {
    // Only the built-in list is checked on the raw text; the user's patterns are applied once, to
    // the canonical form.
    if (permissions::is_path_blocked(path)) return fail("Path '" + std::string(path) + "' matches a blocked pattern");
    auto canonical = canonical_text(path);
    if (!canonical) return fail("Cannot resolve path '" + std::string(path) + "': " + canonical.error());
    const std::string text = utf8::lossy(*canonical);
    // A link to a sensitive folder must not pass because its own name looks harmless.
    if (permissions::is_path_blocked(text)) return fail("Path '" + text + "' matches a blocked pattern");
    if (matches_custom_blocked_pattern(text, allowlist.blocked_patterns)) {
        return fail("Path '" + text + "' matches a blocked pattern from Security settings");
    }
    // The roots are tried in order; read_write is not consulted here, so any listed root accepts.
    for (const auto& root : allowlist.allowed_roots) {
        // A "*" root accepts at once, without resolving anything.
        if (root.path == "*") return text;
        auto root_canonical = canonical_text(root.path);
        // A root that no longer resolves is skipped, not treated as an error, so one stale root
        // cannot block workspaces under the others.
        if (!root_canonical) continue;
        // Both sides are canonical, so links in either path cannot change the answer, and the
        // canonical text is returned in place of the input.
        if (at_or_below(*canonical, *root_canonical)) return text;
    }
    return fail("Path '" + text + "' is not under any allowed root");
}

void register_commands(CommandRegistry& registry) {
    registry.add_async("set_mount_allowlist", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        // The list and each of its roots refuse a key given twice.
        static const std::vector<JsonPattern> records{{}, {"allowed_roots", kEachElement}};
        VT_CO_TRY(auto allowlist, ctx.args.strict_record<MountAllowlist>("allowlist", MountAllowlist::from_json, records));
        // The list is normalized inside replace_allowlist, so what get_mount_allowlist returns
        // afterwards may differ from what was sent, for example gaining the managed root.
        ctx.app.state<MountPolicyState>().replace_allowlist(allowlist);
        co_return Json(nullptr);
    });
    registry.add_async("get_mount_allowlist", [](CommandContext ctx) -> asio::awaitable<Result<Json>> {
        co_return ctx.app.state<MountPolicyState>().current_allowlist().to_json();
    });
}

}  // namespace vt::policies::mount
