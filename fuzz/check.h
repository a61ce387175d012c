#pragma once
// A failed property ends the run the way a crash does, so libFuzzer keeps the
// input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vt::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "\nPROPERTY FAILED at %s:%d: %s\n%s\n", file, line, what, detail.c_str());
    std::abort();
}

// Printable form of bytes for failure messages.
inline std::string shown(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

}  // namespace vt::fuzz

#define FUZZ_CHECK(cond, detail)                                                       \
    do {                                                                               \
        if (!(cond)) ::vt::fuzz::property_failed(#cond, __FILE__, __LINE__, (detail)); \
    } while (0)
