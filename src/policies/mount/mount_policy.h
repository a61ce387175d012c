#pragma once
// The mount policy: which host folders bots may use as workspaces and have
// mounted into their containers, and which paths the agent's file tools refuse.

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/path_landing.h"
#include "util/result.h"

namespace vt {
class CommandRegistry;
}

namespace vt::policies::mount {

// One host folder that may be used and mounted; "*" allows every path.
struct AllowedRoot {
    std::string path;
    bool read_write = false;
    std::optional<std::string> description;

    Json to_json() const;
    bool operator==(const AllowedRoot&) const = default;
};

struct MountAllowlist {
    std::vector<AllowedRoot> allowed_roots;
    // The user's own patterns, matched case-insensitively against paths.
    std::vector<std::string> blocked_patterns;

    Json to_json() const;
    // Reads the record; the error describes the first mismatch, e.g. "missing field `read_write`".
    static Result<MountAllowlist> from_json(const Json& value);
    bool operator==(const MountAllowlist&) const = default;
};

inline constexpr const char* kManagedRootDescription = "Managed bot workspaces";

// The patterns a new allow-list starts with.
const std::vector<std::string>& default_blocked_patterns();

// The process-wide allow-list, seeded with the managed workspace root.
class MountPolicyState {
public:
    explicit MountPolicyState(const std::filesystem::path& managed_root);

    // The managed root as text (invalid UTF-8 replaced).
    const std::string& managed_root() const { return managed_root_; }

    // Roots trimmed and deduplicated (first wins), blank descriptions dropped,
    // the managed root appended unless named, patterns trimmed and deduplicated.
    MountAllowlist normalize_allowlist(const MountAllowlist& allowlist) const;
    void replace_allowlist(const MountAllowlist& allowlist);
    // A copy; every check runs on one, so a replacement never changes a check under way.
    MountAllowlist current_allowlist() const;

private:
    std::string managed_root_;
    mutable std::shared_mutex mutex_;
    MountAllowlist allowlist_;
};

// True when one of `patterns` (trimmed, lower-cased, not blank) equals a
// component of the lower-cased path or occurs anywhere in it.
bool matches_custom_blocked_pattern(std::string_view path, const std::vector<std::string>& patterns);

// True when the built-in list or the allow-list's patterns block the path as
// given or where it lands (util::path_landing: every link followed, a dangling
// final one too); a path whose landing cannot be found is judged by its text.
bool is_path_blocked_by_policy(std::string_view path, const MountAllowlist& allowlist);
// The same with the landing already found, for a caller that then opens exactly it.
bool is_path_blocked_by_policy(std::string_view path, const Result<util::PathLanding>& landing, const MountAllowlist& allowlist);
// The same, for a walk that already knows the canonical form (nullopt: the path does not resolve).
bool is_path_blocked_by_policy(std::string_view path, const std::optional<std::string>& canonical, const MountAllowlist& allowlist);

// The canonical path when `path` may serve as a bot workspace, else the reason.
Result<std::string> validate_workspace(std::string_view path, const MountAllowlist& allowlist);

void register_commands(CommandRegistry& registry);

}  // namespace vt::policies::mount
