/*
 * Encodes and decodes standard padded Base64 through libsodium.
 */
#include "util/base64.h"

#include <cstring>

#include <sodium.h>

namespace vt::util {

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, so trimming at the first NUL leaves only the
    // Base64 text.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, const char* ignore) {
    // Decoding never yields more bytes than the input has characters, so text.size() is enough
    // room; the string is then cut to the decoded length.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), ignore, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

}  // namespace vt::util
