/*
 * Builds the compiled-in configuration once, checking its version against the Semantic Versioning
 * grammar, and holds the fixed set of plugin operations the page may call. The updater endpoint
 * and key come from build macros, with defaults when they are not defined. is_semver splits the
 * version at "+" and then "-" and checks each part with the identifier helpers, while
 * check_plugin_grant and granted_plugin_operations both read one static set.
 */
#include "shell/app_config.h"

#include <set>
#include <stdexcept>

#ifndef VT_UPDATER_ENDPOINT
#define VT_UPDATER_ENDPOINT "https://releases.vaxotrel.app/vaxotrel/latest/update.json"
#endif
#ifndef VT_UPDATER_PUBKEY
#define VT_UPDATER_PUBKEY ""
#endif

namespace vt::shell {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// One or more digits, and no leading zero unless the number is 0.
bool is_numeric_identifier(std::string_view s) {
    // "0" passes, while "01" and the empty string fail.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// Non-empty identifiers of [0-9A-Za-z-] separated by single dots. When
// `numbers_plain` is set, an identifier of digits alone has no leading zero.
bool is_identifier_list(std::string_view text, bool numbers_plain) {
    for (;;) {
        const std::size_t dot = text.find('.');
        const std::string_view id = text.substr(0, dot);
        // An empty identifier covers "a..b", a leading or trailing dot, and empty text.
        if (id.empty()) return false;
        bool digits = true;
        for (char c : id) {
            if (!is_identifier_char(c)) return false;
            digits = digits && is_digit(c);
        }
        // Only the pre-release part sets numbers_plain: "rc.01" fails there but "rc.0a" passes,
        // because an identifier containing a letter is not numeric.
        if (numbers_plain && digits && !is_numeric_identifier(id)) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

bool is_semver(std::string_view v) {
    // MAJOR.MINOR.PATCH, then an optional "-" pre-release and an optional "+" build part.
    const std::size_t plus = v.find('+');
    if (plus != std::string_view::npos && !is_identifier_list(v.substr(plus + 1), false)) return false;
    std::string_view rest = v.substr(0, plus);
    // The first "-" ends the core, because pre-release identifiers may contain "-" themselves.
    const std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos && !is_identifier_list(rest.substr(dash + 1), true)) return false;
    // The core: exactly three numbers joined by dots.
    std::string_view core = rest.substr(0, dash);
    for (int part = 0; part < 2; ++part) {
        const std::size_t dot = core.find('.');
        if (dot == std::string_view::npos || !is_numeric_identifier(core.substr(0, dot))) return false;
        core.remove_prefix(dot + 1);
    }
    return is_numeric_identifier(core);
}

const AppConfig& app_config() {
    // Function-local static initialization runs the lambda once; when it throws, the exception
    // reaches the caller, and a later call tries again.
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
        "plugin:app|version",        "plugin:app|name",
        "plugin:app|identifier",     "plugin:sql|load",
        "plugin:sql|execute",        "plugin:sql|select",
        "plugin:sql|close",          "plugin:http|fetch",
        "plugin:http|fetch_send",    "plugin:http|fetch_read_body",
        "plugin:http|fetch_cancel",  "plugin:dialog|open",
        "plugin:dialog|save",        "plugin:dialog|answer",
        "plugin:dialog|message",     "plugin:dialog|ask",
        "plugin:dialog|confirm",     "plugin:fs|exists",
        "plugin:fs|mkdir",           "plugin:fs|read_dir",
        "plugin:fs|read_file",       "plugin:fs|read_text_file",
        "plugin:fs|write_text_file", "plugin:opener|open_url",
        "plugin:process|exit",       "plugin:process|restart",
        "plugin:updater|check",      "plugin:updater|download",
        "plugin:updater|install",    "plugin:updater|download_and_install",
        "plugin:credentials|get",    "plugin:credentials|set",
        "plugin:credentials|delete", "plugin:credentials|kept_in",
    };
    return ops;
}

}  // namespace

// The copy comes out in the set's sorted order.
std::vector<std::string> granted_plugin_operations() { return {granted().begin(), granted().end()}; }

std::optional<std::string> check_plugin_grant(std::string_view name) {
    // std::less<> lets the string_view be looked up without building a string, and only an exact
    // match counts.
    if (granted().count(name)) return std::nullopt;
    return std::string(name) + " not allowed. Permissions associated with this command: none granted";
}

}  // namespace vt::shell
