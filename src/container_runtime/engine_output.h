#pragma once
// An engine's output read as text, the same way by every file of this folder.

#include <string>

#include "util/text_trim.h"
#include "util/utf8.h"

namespace vt::container_runtime {

// An engine's output as text: made valid UTF-8, white space trimmed at both ends.
inline std::string trimmed(const std::string& bytes) { return std::string(text::trim(utf8::lossy(bytes))); }

}  // namespace vt::container_runtime
