#pragma once
// libarchive is opened on the first extraction (see util/lazy_library.h); the
// archive_* functions keep their names and forward to it.

#include "util/result.h"

namespace vt {

// Opens libarchive if it is not open yet. Fails with one sentence naming the
// library and why it could not be used; every archive_* call then fails too.
Result<void> require_archive();

}  // namespace vt
