#pragma once
// Counting line feeds at memory speed, for readers that number lines.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vt::util {

// The line feeds in `n` bytes, counted in runs the compiler can turn into
// vector instructions: each run's counts fit a byte per lane.
inline std::uint64_t count_line_feeds(const char* p, std::size_t n) {
    constexpr std::size_t kLanes = 32, kRun = kLanes * 255;
    std::uint64_t total = 0;
    while (n >= kLanes) {
        const std::size_t run = std::min(n - n % kLanes, kRun);
        unsigned char lanes[kLanes] = {};
        for (std::size_t i = 0; i < run; i += kLanes) {
            for (std::size_t j = 0; j < kLanes; ++j) lanes[j] = static_cast<unsigned char>(lanes[j] + (p[i + j] == '\n'));
        }
        for (unsigned char lane : lanes) total += lane;
        p += run;
        n -= run;
    }
    for (std::size_t i = 0; i < n; ++i) total += p[i] == '\n';
    return total;
}

}  // namespace vt::util
