#include "permissions/permissions.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/app.h"
#include "util/path_landing.h"
#include "util/unicode.h"

namespace vt::permissions {

namespace {

// The names between separators; empty ones (repeated or trailing "/") dropped.
std::vector<std::string_view> names_of(std::string_view path) {
    std::vector<std::string_view> names;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (slash != 0) names.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return names;
}

std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// A process's environment: /proc/PID/environ or /proc/PID/task/TID/environ,
// "self" and "thread-self" included.
bool is_process_environment(std::string_view lexical) {
    if (lexical.empty() || lexical.front() != '/') return false;
    const auto names = names_of(lexical);
    if (names.size() == 3) return names[0] == "proc" && names[2] == "environ";
    if (names.size() == 5) return names[0] == "proc" && names[2] == "task" && names[4] == "environ";
    return false;
}

// One of the application's own secret files in its configuration folder,
// named through that folder as the environment gives it or through the place
// it really lands.
bool is_app_secret_name(std::string_view name) {
    for (std::string_view file : {kDevBridgeFile, kCredentialsFallbackFile}) {
        // Each is written to a temporary NAME.tmp-XXXXXX first, then renamed over NAME.
        if (name == file || (name.starts_with(file) && name.substr(file.size()).starts_with(".tmp"))) return true;
    }
    return false;
}

bool is_app_secret_file(std::string_view lexical) {
    if (lexical.empty() || lexical.front() != '/') return false;
    lexical = without_trailing_slashes(lexical);
    const std::size_t slash = lexical.rfind('/');
    const std::string_view name = lexical.substr(slash + 1);
    const std::string_view folder = slash == 0 ? std::string_view("/") : lexical.substr(0, slash);
    if (!is_app_secret_name(name)) return false;
    const auto config = config_dir_from_env();
    if (!config) return false;
    if (folder == without_trailing_slashes(lexical_form(config->string()))) return true;
    const auto landing = util::path_landing(config->string());
    return landing && folder == without_trailing_slashes(landing->path);
}

}  // namespace

bool is_path_blocked(std::string_view path) {
    const std::string lower = unicode::to_lower(path);
    // A component that equals or ends with a pattern also contains it, so the
    // substring test on the whole lower-cased text decides every case.
    for (std::string_view pattern : kBlockedPatterns) {
        if (lower.find(pattern) != std::string::npos) return true;
    }
    return false;
}

std::string lexical_form(std::string_view path) { return std::filesystem::path(std::string(path)).lexically_normal().string(); }

bool is_secret_place(std::string_view path) {
    const std::string lexical = lexical_form(path);
    return is_process_environment(lexical) || is_app_secret_file(lexical);
}

bool may_name_secret_place(std::string_view name) { return name == "environ" || is_app_secret_name(name); }

bool is_place_blocked(std::string_view path) {
    return is_path_blocked(path) || is_path_blocked(lexical_form(path)) || is_secret_place(path);
}

}  // namespace vt::permissions
