#pragma once
// Private working folders of the user's own, in place of the shared temporary
// folder.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace vt::util {

// A fresh folder "PREFIX-UUID" for one clone, in the user's own ".vaxotrel"
// of the home folder (the user's links on the way followed), made here with
// mode 0700. A shared temporary folder would let another account of the
// machine, which can read git's command line, make that folder first or add
// files to the clone before it is copied; this one only the user may enter,
// and a folder already there under the name is never used.
Result<std::filesystem::path> tempfile_path(std::string_view prefix);

// Removes a folder tree, ignoring every failure.
void remove_tree_quietly(const std::filesystem::path& path);

}  // namespace vt::util
