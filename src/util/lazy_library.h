#pragma once
// Libraries that only some paths need (HTTP, archive extraction) are opened on
// their first use instead of being mapped and relocated at every start. Code
// keeps calling their functions by name: a file per library defines those names
// and forwards each call through a table bound here.

#include <string>

#include "util/result.h"

namespace vt {

// Opens `soname` for the rest of the process, with every symbol bound at once
// so a broken library fails here rather than at a later call. Fails with
// "<soname> could not be loaded (<reason>)".
Result<void*> open_library(const char* soname);

// Looks up `name` in a library from open_library(). Fails with
// "<soname> lacks the function <name>".
Result<void*> find_function(void* library, const char* soname, const char* name);

// Fills `fn` from find_function(); the first failure is kept in `error`.
template <class Fn>
void bind_function(void* library, const char* soname, const char* name, Fn& fn, std::string& error) {
    if (!error.empty()) return;
    auto found = find_function(library, soname, name);
    if (!found) error = found.error();
    else fn = reinterpret_cast<Fn>(*found);
}

}  // namespace vt

// Defines the function `name` with its own signature (`params`), forwarding the
// call to the table that `table()` returns (null while the library cannot be
// used, in which case the call gives `fallback`).
#define VT_FORWARD_TO_LIBRARY(table, ret, name, params, args, fallback) \
    ret name params { return table() ? table()->name args : fallback; }
