#pragma once
// Updater plugin: asks the update server for a newer version and installs its
// package once the package's minisign signature checks out against the
// compiled-in public key. The package is the new executable itself.
//
// Manifest (JSON at the endpoint):
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// `signature` is the minisign signature file, as text or as Base64 of it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/command_registry.h"
#include "shell/plugins/minisign.h"
#include "util/result.h"

namespace vt::shell {

struct UpdaterSettings {
    std::string endpoint;              // HTTPS (plain HTTP only to the loopback host)
    std::string pubkey;                // minisign public key: the key line, or Base64 of the key file
    std::string current_version;       // semantic version of the running program
    std::filesystem::path executable;  // file to replace; empty: the running program
    std::string platform;              // manifest key; empty: "linux-" + machine
};

// `settings` is asked once, on first use.
void register_updater_plugin(CommandRegistry& registry, std::function<UpdaterSettings()> settings);

// -1, 0 or 1 by semantic-version precedence; nullopt when either is not one.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace vt::shell
