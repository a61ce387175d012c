#include "permissions/permissions.h"

#include <filesystem>
#include <string>

#include "util/unicode.h"

namespace vt::permissions {

bool is_path_blocked(std::string_view path) {
    const std::string lower = unicode::to_lower(path);
    // A component that equals or ends with a pattern also contains it, so the
    // substring test on the whole lower-cased text decides every case.
    for (std::string_view pattern : kBlockedPatterns) {
        if (lower.find(pattern) != std::string::npos) return true;
    }
    return false;
}

std::string lexical_form(std::string_view path) {
    return std::filesystem::path(std::string(path)).lexically_normal().string();
}

bool is_place_blocked(std::string_view path) { return is_path_blocked(path) || is_path_blocked(lexical_form(path)); }

}  // namespace vt::permissions
