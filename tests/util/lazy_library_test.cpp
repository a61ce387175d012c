// Libraries opened on first use report why they cannot be used, in one sentence
// that names them, instead of failing at start or crashing at a call.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "util/lazy_library.h"
#include "util/openssl_library.h"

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

// OpenSSL's functions keep their names: a digest through them is the real one.
TEST(LazyLibrary, OpenSslCallsReachTheLibrary) {
    ASSERT_TRUE(require_openssl());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, "abc", 3), 1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(ctx, digest, &length), 1);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vt
