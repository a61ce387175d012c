// The curl_* functions this program calls, defined here under their own names
// and forwarded to libcurl, which is opened on the first call. libcurl brings
// about 25 libraries of its own (TLS, Kerberos, LDAP, SSH...) whose mapping and
// relocation made up most of the start-up time of paths that make no request.
#define CURL_DISABLE_TYPECHECK
#include "util/curl_library.h"

#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "util/lazy_library.h"

namespace vt::http {
namespace {

constexpr const char* kSoname = "libcurl.so.4";

// clang-format off
#define VT_CURL_FUNCTIONS(X)                                                                                     \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)         \
    X(curl_easy_perform) X(curl_easy_pause) X(curl_easy_strerror) X(curl_free) X(curl_slist_append)              \
    X(curl_slist_free_all) X(curl_multi_init) X(curl_multi_add_handle) X(curl_multi_remove_handle)               \
    X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read) X(curl_url)           \
    X(curl_url_cleanup) X(curl_url_set) X(curl_url_get)
// clang-format on

struct CurlApi {
#define VT_CURL_FIELD(name) decltype(&::name) name = nullptr;
    VT_CURL_FUNCTIONS(VT_CURL_FIELD)
#undef VT_CURL_FIELD
    std::string error;  // why libcurl cannot be used; empty when every function was found
};

const CurlApi& curl_api() {
    static const CurlApi api = [] {
        CurlApi loaded;
        auto library = open_library(kSoname);
        if (!library) {
            loaded.error = library.error();
            return loaded;
        }
#define VT_CURL_BIND(name) bind_function(*library, kSoname, #name, loaded.name, loaded.error);
        VT_CURL_FUNCTIONS(VT_CURL_BIND)
#undef VT_CURL_BIND
        // Once, before any other call and before a second thread can use it.
        if (loaded.error.empty() && loaded.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            loaded.error = std::string(kSoname) + " could not be initialised";
        }
        return loaded;
    }();
    return api;
}

// The table, or null when libcurl cannot be used.
const CurlApi* curl() {
    const CurlApi& api = curl_api();
    return api.error.empty() ? &api : nullptr;
}

}  // namespace

Result<void> require_curl() {
    if (curl()) return {};
    return fail("Web requests are unavailable: " + curl_api().error);
}

}  // namespace vt::http

using vt::http::curl;

#define VT_CURL_FORWARD(ret, name, params, args, fallback) VT_FORWARD_TO_LIBRARY(curl, ret, name, params, args, fallback)

extern "C" {

VT_CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
VT_CURL_FORWARD(CURL*, curl_easy_init, (), (), nullptr)
VT_CURL_FORWARD(void, curl_easy_cleanup, (CURL * handle), (handle), void())
VT_CURL_FORWARD(CURLcode, curl_easy_perform, (CURL * handle), (handle), CURLE_FAILED_INIT)
VT_CURL_FORWARD(CURLcode, curl_easy_pause, (CURL * handle, int bitmask), (handle, bitmask), CURLE_FAILED_INIT)
VT_CURL_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code), vt::http::curl_api().error.c_str())
VT_CURL_FORWARD(void, curl_free, (void* p), (p), void())
VT_CURL_FORWARD(curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text), nullptr)
VT_CURL_FORWARD(void, curl_slist_free_all, (curl_slist * list), (list), void())
VT_CURL_FORWARD(CURLM*, curl_multi_init, (), (), nullptr)
VT_CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* handle), (multi, handle), CURLM_INTERNAL_ERROR)
VT_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* handle), (multi, handle), CURLM_INTERNAL_ERROR)
VT_CURL_FORWARD(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running), CURLM_INTERNAL_ERROR)
VT_CURL_FORWARD(CURLMcode, curl_multi_poll, (CURLM * multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready),
                (multi, extra, extra_count, timeout_ms, ready), CURLM_INTERNAL_ERROR)
VT_CURL_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)
VT_CURL_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued), nullptr)
VT_CURL_FORWARD(CURLU*, curl_url, (), (), nullptr)
VT_CURL_FORWARD(void, curl_url_cleanup, (CURLU * handle), (handle), void())
VT_CURL_FORWARD(CURLUcode, curl_url_set, (CURLU * handle, CURLUPart what, const char* part, unsigned int flags),
                (handle, what, part, flags), CURLUE_OUT_OF_MEMORY)
VT_CURL_FORWARD(CURLUcode, curl_url_get, (CURLU * handle, CURLUPart what, char** part, unsigned int flags), (handle, what, part, flags),
                CURLUE_OUT_OF_MEMORY)

// Every option takes one argument whose type its number tells (as libcurl
// itself reads it): a long, a pointer, a callback or a curl_off_t.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!curl()) return CURLE_FAILED_INIT;
    auto real = curl()->curl_easy_setopt;
    va_list args;
    va_start(args, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT) code = real(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT) code = real(handle, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T) code = real(handle, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB) code = real(handle, option, va_arg(args, curl_off_t));
    else code = real(handle, option, va_arg(args, void*));
    va_end(args);
    return code;
}

// Every item is written through the one pointer it is given.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (!curl()) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return curl()->curl_easy_getinfo(handle, info, out);
}

}  // extern "C"
