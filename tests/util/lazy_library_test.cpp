// Libraries opened on first use report why they cannot be used, in one sentence
// that names them, instead of failing at start or crashing at a call.

#include <gtest/gtest.h>

#include "util/lazy_library.h"

namespace vt {
namespace {

TEST(LazyLibrary, AMissingLibraryOrFunctionIsNamedInTheError) {
    auto missing = open_library("libvaxotrel-missing.so.0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("libvaxotrel-missing.so.0 could not be loaded (", 0), 0u) << missing.error();

    auto zlib = open_library("libz.so.1");
    ASSERT_TRUE(zlib) << zlib.error();
    using Version = const char* (*)();
    Version version = nullptr;
    std::string error;
    bind_function(*zlib, "libz.so.1", "zlibVersion", version, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_NE(version, nullptr);
    EXPECT_NE(std::string(version()).find('.'), std::string::npos);

    // The first failure is kept; later names are not looked up.
    Version absent = nullptr;
    bind_function(*zlib, "libz.so.1", "vaxotrel_absent", absent, error);
    bind_function(*zlib, "libz.so.1", "zlibCompileFlags", absent, error);
    EXPECT_EQ(error, "libz.so.1 lacks the function vaxotrel_absent");
    EXPECT_EQ(absent, nullptr);
}

}  // namespace
}  // namespace vt
