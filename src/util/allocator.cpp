#include "util/allocator.h"

#include <malloc.h>

namespace vt::util {
namespace {

// Arenas the threads share: the backend's threads mostly wait, so a few arenas
// cost no speed, while one per thread keeps each thread's freed memory apart.
constexpr int kArenas = 2;
// Blocks from this size on are mapped apart: a large answer's pieces and buffers
// go back to the system as soon as they are freed.
constexpr int kMappedFrom = 256 << 10;

}  // namespace

void tune_allocator() {
    (void)::mallopt(M_ARENA_MAX, kArenas);
    (void)::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
}

void give_back_memory() { (void)::malloc_trim(0); }

}  // namespace vt::util
