#pragma once
// The user's home folder, looked up in one place.

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace vt::util {

// The home folder as the user's environment tells it: HOME when set and valid
// UTF-8 (an empty value included), else USERPROFILE likewise.
std::optional<std::string> home_dir_from_env();

// home_dir_from_env, or "Cannot determine home directory".
Result<std::filesystem::path> user_home_dir();

// The home folder for the application's own files: HOME when set to a
// non-empty valid UTF-8 value, else the account database's entry for the user.
std::optional<std::string> home_dir();

}  // namespace vt::util
