#pragma once
// What both installers read from their input the same way.

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace vt::commands::tools {

// True for text that is not white space alone.
bool has_text(const std::optional<std::string>& s);

// A member naming a file or folder: text holding a NUL names none.
Result<std::optional<std::string>> optional_path(const Json& value, std::string_view key);

// The answer to a repository reference that names no GitHub repository.
std::string invalid_repo_text();

}  // namespace vt::commands::tools
