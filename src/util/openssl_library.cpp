// The OpenSSL functions this program calls (TLS for the chat gateways' WebSockets,
// SHA-256 of downloads), defined here under their own names and forwarded to
// libssl and libcrypto, which are opened on the first call. Mapping and relocating
// libcrypto alone was about a third of the page faults of every start, the usage
// line's included, while most runs never make a TLS connection or a digest.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "util/lazy_library.h"
#include "util/openssl_library.h"

namespace vt {
namespace {

// libssl brings libcrypto; looking a name up in libssl's handle finds both.
constexpr const char* kSoname = "libssl.so.3";

// clang-format off
#define VT_OPENSSL_FUNCTIONS(X)                                                                                  \
    X(BIO_ctrl) X(BIO_ctrl_pending) X(BIO_free) X(BIO_new_bio_pair) X(BIO_read) X(BIO_write) X(CRYPTO_free)       \
    X(ERR_clear_error) X(ERR_get_error) X(ERR_lib_error_string) X(ERR_reason_error_string) X(EVP_DigestFinal_ex) \
    X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new)             \
    X(EVP_sha256) X(SSL_CTX_ctrl) X(SSL_CTX_get_verify_callback) X(SSL_CTX_new)                                  \
    X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_options) X(SSL_CTX_set_verify) X(SSL_accept)               \
    X(SSL_connect) X(SSL_ctrl) X(SSL_free) X(SSL_get_error) X(SSL_get_ex_data)                                   \
    X(SSL_get_ex_data_X509_STORE_CTX_idx) X(SSL_get_shutdown) X(SSL_get_verify_mode) X(SSL_new) X(SSL_read)      \
    X(SSL_set_bio) X(SSL_set_ex_data) X(SSL_set_verify) X(SSL_shutdown) X(SSL_write) X(TLS_client_method)        \
    X(TLS_method) X(TLS_server_method)                                                                           \
    X(X509_STORE_CTX_get_current_cert) X(X509_STORE_CTX_get_error_depth) X(X509_STORE_CTX_get_ex_data)          \
    X(X509_check_host) X(X509_check_ip_asc)
// clang-format on

struct OpenSslApi {
// Each field has exactly the pointer type of the OpenSSL function it is named after, so a
// forwarder below calls it with the header's signature, and a mismatch does not compile.
#define VT_OPENSSL_FIELD(name) decltype(&::name) name = nullptr;
    // One null field per name in VT_OPENSSL_FUNCTIONS; a new function needs both an entry there
    // and a forwarder below.
    VT_OPENSSL_FUNCTIONS(VT_OPENSSL_FIELD)
#undef VT_OPENSSL_FIELD
    std::string error;  // why OpenSSL cannot be used; empty when every function was found
};

// The table, or null when OpenSSL cannot be used: then every call fails the way
// the function reports failure (null objects, error codes), and a TLS context
// or digest cannot be made.
const OpenSslApi& openssl_api() {
    // A function-local static: the lambda runs once, on the first call from any thread, with other
    // threads waiting for it, and every later call returns the same table. A failed load is kept
    // as it is, so opening the library is not tried again.
    static const OpenSslApi api = [] {
        OpenSslApi loaded;
        // open_library binds every symbol at once, so a broken libssl fails here instead of in a
        // later TLS call.
        auto library = open_library(kSoname);
        if (!library) {
            // The table keeps every field null and carries the loader's sentence as its error.
            loaded.error = library.error();
            return loaded;
        }
// bind_function does nothing once error is set, so error names only the first missing function and
// the fields after it stay null.
#define VT_OPENSSL_BIND(name) bind_function(*library, kSoname, #name, loaded.name, loaded.error);
        // One bind_function call per listed name, in list order.
        VT_OPENSSL_FUNCTIONS(VT_OPENSSL_BIND)
#undef VT_OPENSSL_BIND
        return loaded;
    }();
    return api;
}

// Callers get the table only when every function was found; a partly bound table is never handed
// out, so no forwarder calls through a null field.
const OpenSslApi* openssl() {
    // Every forwarder comes through here, so whichever OpenSSL function is called first triggers
    // the load.
    const OpenSslApi& api = openssl_api();
    return api.error.empty() ? &api : nullptr;
}

}  // namespace

// Forces the load on demand and turns a failed one into a single sentence saying what cannot be
// used and why.
Result<void> require_openssl() {
    if (openssl()) return {};
    return fail("TLS and digests are unavailable: " + openssl_api().error);
}

}  // namespace vt

using vt::openssl;

// clang-format off
#define VT_OPENSSL_FORWARD(ret, name, params, args, fallback) \
    VT_FORWARD_TO_LIBRARY(openssl, ret, name, params, args, fallback)
// clang-format on

extern "C" {

// Each forwarder has C linkage and OpenSSL's own name and parameters, so the program's calls
// resolve to these definitions, and the first one loads the library through openssl(). Without the
// table each returns the value its function uses for failure: 0, -1 or null, SSL_ERROR_SSL from
// SSL_get_error, and void() for functions that return nothing, which keeps both branches of the
// forwarding conditional the same type.
VT_OPENSSL_FORWARD(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg), 0)
VT_OPENSSL_FORWARD(size_t, BIO_ctrl_pending, (BIO * b), (b), 0)
VT_OPENSSL_FORWARD(int, BIO_free, (BIO * b), (b), 0)
VT_OPENSSL_FORWARD(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2), (bio1, writebuf1, bio2, writebuf2),
                   0)
VT_OPENSSL_FORWARD(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen), -1)
VT_OPENSSL_FORWARD(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen), -1)
VT_OPENSSL_FORWARD(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line), void())
VT_OPENSSL_FORWARD(void, ERR_clear_error, (void), (), void())
VT_OPENSSL_FORWARD(unsigned long, ERR_get_error, (void), (), 0)
VT_OPENSSL_FORWARD(const char*, ERR_lib_error_string, (unsigned long e), (e), nullptr)
VT_OPENSSL_FORWARD(const char*, ERR_reason_error_string, (unsigned long e), (e), nullptr)
VT_OPENSSL_FORWARD(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s), 0)
VT_OPENSSL_FORWARD(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl), 0)
VT_OPENSSL_FORWARD(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt), 0)
VT_OPENSSL_FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx), void())
VT_OPENSSL_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
VT_OPENSSL_FORWARD(const EVP_MD*, EVP_sha256, (void), (), nullptr)
VT_OPENSSL_FORWARD(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0)
VT_OPENSSL_FORWARD(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx), nullptr)
VT_OPENSSL_FORWARD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth), nullptr)
VT_OPENSSL_FORWARD(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx), 0)
VT_OPENSSL_FORWARD(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op), 0)
VT_OPENSSL_FORWARD(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback), void())
VT_OPENSSL_FORWARD(int, SSL_accept, (SSL * ssl), (ssl), -1)
VT_OPENSSL_FORWARD(int, SSL_connect, (SSL * ssl), (ssl), -1)
VT_OPENSSL_FORWARD(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg), 0)
VT_OPENSSL_FORWARD(void, SSL_free, (SSL * ssl), (ssl), void())
VT_OPENSSL_FORWARD(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code), SSL_ERROR_SSL)
VT_OPENSSL_FORWARD(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx), nullptr)
VT_OPENSSL_FORWARD(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), (), -1)
VT_OPENSSL_FORWARD(int, SSL_get_shutdown, (const SSL* ssl), (ssl), 0)
VT_OPENSSL_FORWARD(int, SSL_get_verify_mode, (const SSL* s), (s), 0)
VT_OPENSSL_FORWARD(SSL*, SSL_new, (SSL_CTX * ctx), (ctx), nullptr)
VT_OPENSSL_FORWARD(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num), -1)
VT_OPENSSL_FORWARD(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio), void())
VT_OPENSSL_FORWARD(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data), 0)
VT_OPENSSL_FORWARD(void, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb callback), (s, mode, callback), void())
VT_OPENSSL_FORWARD(int, SSL_shutdown, (SSL * s), (s), -1)
VT_OPENSSL_FORWARD(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num), -1)
VT_OPENSSL_FORWARD(const SSL_METHOD*, TLS_client_method, (void), (), nullptr)
VT_OPENSSL_FORWARD(const SSL_METHOD*, TLS_method, (void), (), nullptr)
VT_OPENSSL_FORWARD(const SSL_METHOD*, TLS_server_method, (void), (), nullptr)
VT_OPENSSL_FORWARD(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx), nullptr)
VT_OPENSSL_FORWARD(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx), -1)
VT_OPENSSL_FORWARD(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx), nullptr)
VT_OPENSSL_FORWARD(int, X509_check_host, (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),
                   (x, chk, chklen, flags, peername), 0)
VT_OPENSSL_FORWARD(int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags), 0)

}  // extern "C"
