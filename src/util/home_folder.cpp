/*
 * Reads HOME, or USERPROFILE when HOME is unset or not UTF-8; the chosen value must start with
 * '/', so a relative HOME fails outright.
 */
#include "util/home_folder.h"

#include <cstdlib>

#include "util/utf8.h"

namespace vt::util {

Result<std::filesystem::path> user_home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !utf8::is_valid(home)) home = std::getenv("USERPROFILE");
    if (!home || !utf8::is_valid(home) || home[0] != '/') return fail("Cannot determine home directory");
    return std::filesystem::path(home);
}

}  // namespace vt::util
