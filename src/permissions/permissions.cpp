#include "permissions/permissions.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/app.h"
#include "util/home_folder.h"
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

// Folders of the home that hold blocked files by names any folder may hold
// (logins.json, key4.db…): the browser and mail profiles.
constexpr std::string_view kProfileFolders[] = {".mozilla", ".thunderbird"};

// Entries looked at when looking for the linked blocked files: a bound on the
// time a huge profile can take.
constexpr std::size_t kStoreEntries = 200000;

// Whether the walk for linked secrets enters the home's folder at `relative`
// (lower case, "/" between names): a blocked folder, a profile folder, or one
// on the way to a place a pattern names from the home.
bool may_hold_store(const std::string& relative, const std::string& full) {
    if (is_place_blocked(full + "/")) return true;
    const std::string first = relative.substr(0, relative.find('/'));
    for (std::string_view profile : kProfileFolders) {
        if (first == profile) return true;
    }
    for (std::string_view pattern : kBlockedPatterns) {
        if (pattern.starts_with(".") && pattern.size() > relative.size() && pattern.starts_with(relative) &&
            pattern[relative.size()] == '/') {
            return true;
        }
    }
    return false;
}

void note_if_linked_secret(const std::filesystem::path& path, std::set<std::pair<dev_t, ino_t>>& found) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink < 2) return;
    if (is_place_blocked(path.string())) found.emplace(info.st_dev, info.st_ino);
}

void find_linked_secrets(std::set<std::pair<dev_t, ino_t>>& found) {
    namespace fs = std::filesystem;
    std::size_t left = kStoreEntries;
    if (auto home = util::user_home_dir()) {
        std::error_code ec;
        fs::recursive_directory_iterator it(*home, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator() && left > 0; it.increment(ec), --left) {
            const fs::path& path = it->path();
            const auto kind = it->symlink_status(ec).type();
            if (ec) break;
            if (kind == fs::file_type::regular) {
                note_if_linked_secret(path, found);
            } else if (kind == fs::file_type::directory) {
                const std::string relative = unicode::to_lower(path.lexically_relative(*home).generic_string());
                if (!may_hold_store(relative, path.string())) it.disable_recursion_pending();
            }
        }
    }
    // Podman's logins live in the runtime folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        note_if_linked_secret(std::filesystem::path(runtime) / "containers" / "auth.json", found);
    }
}

}  // namespace

bool LinkedSecrets::holds(const struct stat& info) const {
    if (!S_ISREG(info.st_mode) || info.st_nlink < 2) return false;
    std::call_once(found_once_, [this] { find_linked_secrets(found_); });
    return found_.contains({info.st_dev, info.st_ino});
}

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
