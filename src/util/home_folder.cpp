#include "util/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "util/utf8.h"

namespace vt::util {

std::optional<std::string> home_dir_from_env() {
    if (const char* home = std::getenv("HOME"); home && utf8::is_valid(home)) return std::string(home);
    if (const char* profile = std::getenv("USERPROFILE"); profile && utf8::is_valid(profile)) return std::string(profile);
    return std::nullopt;
}

Result<std::filesystem::path> user_home_dir() {
    auto home = home_dir_from_env();
    if (!home) return fail("Cannot determine home directory");
    return std::filesystem::path(*home);
}

std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home && utf8::is_valid(home)) return std::string(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace vt::util
