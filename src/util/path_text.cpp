#include "util/path_text.h"

#include <cerrno>

#include "util/os_error.h"

namespace vt::util {

Result<void> check_path_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail(os_error_text(EINVAL));
    return {};
}

}  // namespace vt::util
