/*
 * Refuses path text that holds a NUL, turns a path into UTF-8 text, and tells whether a relative
 * path keeps clear of "..".
 */
#include "util/path_text.h"

#include <algorithm>
#include <cerrno>

#include "util/os_error.h"
#include "util/utf8.h"

namespace vt::util {

Result<void> check_path_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail(os_error_text(EINVAL));
    return {};
}

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

bool is_contained_relative_path(std::string_view path) {
    std::filesystem::path p(path);
    if (p.is_absolute() || p.has_root_directory()) return false;
    // Components are compared whole, so "a/..b" passes and "a/../b" fails. An empty path has no
    // components and passes.
    return std::none_of(p.begin(), p.end(), [](const std::filesystem::path& c) { return c == ".."; });
}

}  // namespace vt::util
