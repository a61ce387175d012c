#pragma once
// The memory a test's own process reached: the kernel's high-water mark of
// resident memory, restarted on request, so a test measures only what its own
// steps cost.

#include <cstddef>
#include <fstream>
#include <string>

namespace vt::test {

namespace detail {

// A "Vm...:  N kB" line of /proc/self/status, in bytes; 0 when absent.
inline std::size_t status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    return 0;
}

}  // namespace detail

// Restarts the high-water mark at the current resident size and answers that
// size, the base a later peak_resident_bytes() is compared with. Should the
// restart not take, the old (higher) mark shows as growth, never hides it.
inline std::size_t restart_peak_resident() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return detail::status_bytes("VmRSS");
}

inline std::size_t peak_resident_bytes() { return detail::status_bytes("VmHWM"); }

}  // namespace vt::test
