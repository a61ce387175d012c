#include "util/lazy_library.h"

#include <dlfcn.h>

namespace vt {

Result<void*> open_library(const char* soname) {
    // Kept open: the bound functions are used until the process ends.
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        return fail(std::string(soname) + " could not be loaded (" + (why ? why : "no reason given") + ")");
    }
    return library;
}

Result<void*> find_function(void* library, const char* soname, const char* name) {
    void* fn = ::dlsym(library, name);
    if (!fn) return fail(std::string(soname) + " lacks the function " + name);
    return fn;
}

}  // namespace vt
