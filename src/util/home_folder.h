#pragma once
// The user's home folder, looked up in one place.

#include <filesystem>

#include "util/result.h"

namespace vt::util {

// HOME when set and valid UTF-8, else USERPROFILE likewise. A value that is
// not an absolute path (an empty one included) names no home: the answer is
// then "Cannot determine home directory", never a path relative to the
// working folder.
Result<std::filesystem::path> user_home_dir();

}  // namespace vt::util
