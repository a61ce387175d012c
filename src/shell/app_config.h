#pragma once
// The compiled-in application configuration: identity, the window, the updater
// settings and the permission grants that say which plugin operations the page
// may call. Nothing here is read from disk or changed at run time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::shell {

struct AppConfig {
    std::string product_name = "VaxoTrel";
    std::string version = "0.1.8";
    std::string identifier = "VaxoTrel";
    std::string package_name = "vaxo-trel";
    std::string description = "VaxoTrel - Agentic Coding Desktop App";
    std::string window_label = "main";
    std::string updater_endpoint;
    std::string updater_pubkey;  // Base64 of the minisign public key file
};

// The configuration, validated; fails when the version is not a semantic version.
const AppConfig& app_config();
bool is_semver(std::string_view version);

// Returns the refusal text when the page may not call this plugin operation
// ("plugin:KIND|OPERATION"); nothing when the grants include it.
std::optional<std::string> check_plugin_grant(std::string_view name);
// Every plugin operation the grants include.
std::vector<std::string> granted_plugin_operations();

}  // namespace vt::shell
