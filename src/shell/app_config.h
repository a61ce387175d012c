#pragma once
// The compiled-in application configuration: identity, the window, the updater
// settings and the permission grants that say which plugin operations the page
// may call. Nothing here is read from disk or changed at run time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_version.h"

namespace vt::shell {

struct AppConfig {
    std::string product_name = "VaxoTrel";
    std::string version = VT_APP_VERSION;
    std::string identifier = "VaxoTrel";
    std::string package_name = "vaxo-trel";
    std::string description = "VaxoTrel - Agentic Coding Desktop App";
    std::string window_label = "main";
    std::string updater_endpoint;
    std::string updater_pubkey;  // Base64 of the minisign public key file
};

// The configuration, validated; fails when the version is not a semantic version.
const AppConfig& app_config();
// True when `version` follows the Semantic Versioning 2.0.0 grammar exactly:
// MAJOR.MINOR.PATCH numbers without leading zeros, an optional "-" pre-release
// of dot-separated identifiers of [0-9A-Za-z-] (numeric ones without leading
// zeros) and optional "+" build metadata of such identifiers (leading zeros allowed).
bool is_semver(std::string_view version);

// Returns the refusal text when the page may not call this plugin operation
// ("plugin:KIND|OPERATION"); nothing when the grants include it.
std::optional<std::string> check_plugin_grant(std::string_view name);
// Every plugin operation the grants include.
std::vector<std::string> granted_plugin_operations();

}  // namespace vt::shell
