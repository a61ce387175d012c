#pragma once
// Text from outside (the page, the agent, a bot tool server's client) that is
// to name a file or folder. The system's calls end a name at its first NUL,
// so "/x/ws\0tail" would name "/x/ws": such text names no place at all, and
// every reader of a path refuses it before the path is used.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vt::util {

// Fails with EINVAL's text ("Invalid argument (os error 22)") when `text` holds a NUL.
Result<void> check_path_text(std::string_view text);

// Path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// True for a relative path that has no ".." component (it cannot leave the
// folder it is joined to by its text alone).
bool is_contained_relative_path(std::string_view path);

}  // namespace vt::util
