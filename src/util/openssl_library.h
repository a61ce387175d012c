#pragma once
// libssl and libcrypto are opened on the first TLS connection or digest (see
// util/lazy_library.h); the OpenSSL functions keep their names and forward to them.

#include "util/result.h"

namespace vt {

// Opens OpenSSL if that is not done yet (any OpenSSL call does the same). Fails
// with one sentence naming the library and why it could not be used; OpenSSL
// calls then only report failure (null objects, error codes).
Result<void> require_openssl();

}  // namespace vt
