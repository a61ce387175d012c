#pragma once
// Making folders with a chosen mode, since std::filesystem::create_directories
// always uses 0777: the application's own folders that hold secrets are the
// owner's alone from the moment they exist.

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace vt::util {

// Makes `path` and every missing parent with `mode` (less the umask). An
// existing folder is no failure; the error is that of the folder that could
// not be made (a file in the way gives "File exists").
std::error_code make_folders(const std::filesystem::path& path, mode_t mode);

}  // namespace vt::util
