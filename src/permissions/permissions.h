#pragma once
// The built-in sensitive paths the agent's tools must never touch: credentials,
// cloud and cluster configuration, private keys.

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vt::permissions {

// Each pattern blocks every path whose lower case holds it anywhere.
inline constexpr auto kBlockedPatterns = std::to_array<std::string_view>({
    // Keys, cloud and cluster configuration, tokens of package registries.
    ".ssh",
    ".gnupg",
    ".aws",
    ".azure",
    ".kube",
    ".docker/config.json",
    "credentials",  // also .git-credentials, .cargo/credentials, .gem/credentials…
    ".env",
    ".netrc",
    ".npmrc",
    "id_rsa",
    "id_ed25519",
    "private_key",
    ".pem",
    ".key",
    // Tokens and passwords of developer tools.
    ".config/gh/hosts.yml",
    ".config/hub",
    ".config/glab-cli",
    ".pypirc",
    ".pgpass",
    ".my.cnf",
    ".vault-token",
    ".terraformrc",
    ".m2/settings.xml",
    ".gradle/gradle.properties",
    "composer/auth.json",
    "containers/auth.json",  // the user's and the runtime folder's ($XDG_RUNTIME_DIR/containers)
    ".dockercfg",
    ".password-store",
    ".local/share/keyrings",
    // Cloud command-line tools' credentials.
    ".config/gcloud",
    ".config/doctl",
    ".config/hcloud",
    ".oci/config",
    ".s3cfg",
    ".databrickscfg",
    ".config/rclone/rclone.conf",
    // Browser and mail profiles: saved logins, their key, cookies.
    "logins.json",
    "key3.db",
    "key4.db",
    "cookies.sqlite",
    "login data",  // also "Login Data For Account" and its journal
    ".config/google-chrome",
    ".config/chromium",
    // Desktop wallets and messengers' sessions.
    ".local/share/kwalletd",
    "telegramdesktop",  // its tdata folder, also in a Flatpak's data
    // Tokens of developer tools, clouds and package managers.
    ".authinfo",
    ".boto",
    ".cache/huggingface/token",
    "huggingface/stored_tokens",
    ".xauthority",
    ".config/github-copilot",
    ".yarnrc.yml",
    ".config/pip/pip.conf",
    ".pip/pip.conf",
    "sops/age/keys.txt",
    ".fly/",
    ".wrangler/config",
    "configstore/firebase-tools.json",
    ".mc/config.json",
    ".config/ngrok",
    ".ngrok2",
    ".bundle/config",
    ".nuget/nuget/nuget.config",
    ".config/stripe",
    // Shell and interpreter histories, where typed passwords and tokens stay.
    ".bash_history",
    ".zsh_history",
    ".sh_history",
    ".histfile",
    "fish_history",
    ".python_history",
    ".node_repl_history",
    ".psql_history",
    ".mysql_history",
    ".sqlite_history",
    ".rediscli_history",
});

// True when the Unicode lower case of `path` contains one of the patterns.
// Works on the text alone: no file-system access, no trimming.
bool is_path_blocked(std::string_view path);

// The place `path` names when no link is involved: empty and "." names dropped
// and "name/.." folded away, so "a//b/./c/x/../d" gives "a/b/c/d". Text only.
std::string lexical_form(std::string_view path);

// True when the absolute path names, by its lexical form, a place that holds
// secrets although no pattern names it: a process's environment
// (/proc/PID/environ and /proc/PID/task/TID/environ, "self" and "thread-self"
// too) or one of the application's own secret files (the development bridge's
// file and the credential store's fallback file, with their temporary files) in
// the configuration folder, reached through that folder as the environment
// gives it or through the place it lands. Reads the environment and, only for
// those file names, resolves the configuration folder's links.
bool is_secret_place(std::string_view path);

// False when no path whose last name is `name` can be a secret place, so a
// walk need not look further than the patterns for it.
bool may_name_secret_place(std::string_view name);

// True when the path as written or the place it names (its lexical form) is
// blocked by a pattern, or is a secret place: "~/.docker/./config.json" names
// the blocked "~/.docker/config.json".
bool is_place_blocked(std::string_view path);

// The blocked files that have another name too. A hard link is a second name
// of the same file, which the patterns cannot see: a file with more than one
// name is compared, by device and inode, with the blocked files found where the
// common stores keep them (the home's entries the patterns name, browser and
// mail profiles, the runtime folder's container logins). Looked for once, on
// the first file with more than one name; safe to share between threads.
class LinkedSecrets {
public:
    // True when `info` (a file's own, a link not followed) is a regular file
    // with more than one name and one of those blocked files.
    bool holds(const struct stat& info) const;

private:
    mutable std::once_flag found_once_;
    mutable std::set<std::pair<dev_t, ino_t>> found_;
};

}  // namespace vt::permissions
