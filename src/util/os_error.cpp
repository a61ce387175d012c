/*
 * Formats an error number as strerror's text followed by "(os error N)".
 */
#include "util/os_error.h"

#include <cstring>

namespace vt {

std::string os_error_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

}  // namespace vt
