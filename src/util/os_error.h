#pragma once
// The system's words for an error number, in the one form every error text of
// the backend uses.

#include <string>

namespace vt {

// The system's description of an error number: "text (os error N)".
std::string os_error_text(int error);

}  // namespace vt
