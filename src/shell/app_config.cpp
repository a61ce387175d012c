#include "shell/app_config.h"

#include <cctype>
#include <set>
#include <stdexcept>

#ifndef VT_UPDATER_ENDPOINT
#define VT_UPDATER_ENDPOINT "https://releases.vaxotrel.app/vaxotrel/latest/update.json"
#endif
#ifndef VT_UPDATER_PUBKEY
#define VT_UPDATER_PUBKEY ""
#endif

namespace vt::shell {

bool is_semver(std::string_view v) {
    // MAJOR.MINOR.PATCH with optional -pre and +build parts.
    int parts = 0;
    std::size_t i = 0;
    while (parts < 3) {
        std::size_t start = i;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
        if (i == start || (i - start > 1 && v[start] == '0')) return false;
        ++parts;
        if (parts < 3) {
            if (i >= v.size() || v[i] != '.') return false;
            ++i;
        }
    }
    if (i == v.size()) return true;
    if (v[i] != '-' && v[i] != '+') return false;
    for (++i; i < v.size(); ++i) {
        char c = v[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') return false;
    }
    return true;
}

const AppConfig& app_config() {
    static const AppConfig config = [] {
        AppConfig c;
        c.updater_endpoint = VT_UPDATER_ENDPOINT;
        c.updater_pubkey = VT_UPDATER_PUBKEY;
        if (!is_semver(c.version)) throw std::runtime_error("version is not a semantic version: " + c.version);
        return c;
    }();
    return config;
}

namespace {

// Every plugin operation the page is granted. Operations not listed are refused.
const std::set<std::string, std::less<>>& granted() {
    static const std::set<std::string, std::less<>> ops = {
        "plugin:app|version", "plugin:app|name", "plugin:app|identifier",
        "plugin:sql|load", "plugin:sql|execute", "plugin:sql|select", "plugin:sql|close",
        "plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body", "plugin:http|fetch_cancel",
        "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|answer", "plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm",
        "plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file",
        "plugin:fs|write_text_file",
        "plugin:opener|open_url",
        "plugin:process|exit", "plugin:process|restart",
        "plugin:updater|check", "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install",
        "plugin:credentials|get", "plugin:credentials|set", "plugin:credentials|delete",
    };
    return ops;
}

}  // namespace

std::vector<std::string> granted_plugin_operations() { return {granted().begin(), granted().end()}; }

std::optional<std::string> check_plugin_grant(std::string_view name) {
    if (granted().count(name)) return std::nullopt;
    return std::string(name) + " not allowed. Permissions associated with this command: none granted";
}

}  // namespace vt::shell
