#pragma once
// What the files of this folder share and no other folder needs.

#include <string>

#include "util/text_trim.h"
#include "util/utf8.h"

namespace vt::container_runtime {

// An engine's output as text: made valid UTF-8, white space trimmed at both ends.
inline std::string trimmed(const std::string& bytes) { return std::string(text::trim(utf8::lossy(bytes))); }

}  // namespace vt::container_runtime
