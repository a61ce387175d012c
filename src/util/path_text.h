#pragma once
// Text from outside (the page, the agent, a bot tool server's client) that is
// to name a file or folder. The system's calls end a name at its first NUL,
// so "/x/ws\0tail" would name "/x/ws": such text names no place at all, and
// every reader of a path refuses it before the path is used.

#include <string_view>

#include "util/result.h"

namespace vt::util {

// Fails with EINVAL's text ("Invalid argument (os error 22)") when `text` holds a NUL.
Result<void> check_path_text(std::string_view text);

}  // namespace vt::util
