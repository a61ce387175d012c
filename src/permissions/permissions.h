#pragma once
// The built-in sensitive paths the agent's tools must never touch: credentials,
// cloud and cluster configuration, private keys.

#include <array>
#include <string>
#include <string_view>

namespace vt::permissions {

inline constexpr std::array<std::string_view, 15> kBlockedPatterns{
    ".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker/config.json", "credentials", ".env",
    ".netrc", ".npmrc", "id_rsa", "id_ed25519", "private_key", ".pem", ".key",
};

// True when the Unicode lower case of `path` contains one of the patterns.
// Works on the text alone: no file-system access, no trimming.
bool is_path_blocked(std::string_view path);

// The place `path` names when no link is involved: empty and "." names dropped
// and "name/.." folded away, so "a//b/./c/x/../d" gives "a/b/c/d". Text only.
std::string lexical_form(std::string_view path);

// True when the path as written or the place it names (its lexical form) is
// blocked: "~/.docker/./config.json" names the blocked "~/.docker/config.json".
bool is_place_blocked(std::string_view path);

}  // namespace vt::permissions
