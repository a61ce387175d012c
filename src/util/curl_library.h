#pragma once
// libcurl is opened on the first web request (see util/lazy_library.h); the
// curl_* functions keep their names and forward to it.

#include "util/result.h"

namespace vt::http {

// Opens and initialises libcurl if that is not done yet (any curl_* call
// does the same). Fails with one sentence naming the
// library and why it could not be used; every curl_* call then fails too
// (handles come back null, codes CURLE_FAILED_INIT).
Result<void> require_curl();

}  // namespace vt::http
