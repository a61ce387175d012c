/*
 * Makes a folder with mkdir and, when its parent is missing, makes the parents first by recursion,
 * then tries again.
 */
#include "util/make_folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace vt::util {

std::error_code make_folders(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return {};
    int err = errno;
    if (err == ENOENT && path.has_parent_path() && path.parent_path() != path) {
        if (auto parent = make_folders(path.parent_path(), mode)) return parent;
        if (::mkdir(path.c_str(), mode) == 0) return {};
        err = errno;
    }
    std::error_code ignored;
    // A folder already there, made earlier or by another process, counts as success.
    if (std::filesystem::is_directory(path, ignored)) return {};
    return std::error_code(err, std::generic_category());
}

}  // namespace vt::util
