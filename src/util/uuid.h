#pragma once
// Random identifiers.

#include <string>

namespace vt::util {

// A fresh random version-4 UUID in hyphenated lower-case form.
std::string new_uuid_v4();

}  // namespace vt::util
