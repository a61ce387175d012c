#pragma once
// Replacing a file whole: the new contents go to a temporary file in the same
// folder, which is synced and then renamed over the old one, so a reader (or a
// crash) sees either the old file or the complete new one, never a part.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vt::util {

// Writes `contents` to `path` with permission bits `mode` (exactly these, the
// umask aside). On failure the old file is untouched, the temporary is removed
// and the error is the system's reason.
std::error_code replace_file(const std::filesystem::path& path, std::string_view contents, mode_t mode);

}  // namespace vt::util
