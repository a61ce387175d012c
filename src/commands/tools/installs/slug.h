#pragma once
// Folder names made from display names.

#include <string>
#include <string_view>

namespace vt::commands::tools {

// Lower-case ASCII letters, digits, ".", "_" and "-"; other runs become one "-".
std::string sanitize_slug(std::string_view text);

// A slug that names a folder of its own (not empty, ".", or "..").
bool slug_names_folder(std::string_view slug);

}  // namespace vt::commands::tools
