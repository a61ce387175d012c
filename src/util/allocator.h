#pragma once
// How the process's allocator keeps memory. Large answers (a select of many rows,
// a server's long tool list) are built and let go in seconds; the allocator's
// defaults would keep what they took for good, spread over an arena per thread.

#include <cstddef>

namespace vt::util {

// Set once at start, before other threads run: a few arenas shared by every
// thread, and a fixed size past which a block is mapped apart (and unmapped when
// freed) instead of a size that grows with the largest block freed so far.
void tune_allocator();

// The allocator's free memory given back to the system, from every arena.
void give_back_memory();

// Past this many bytes an answer (a text, a line, a listing) counts as large:
// once it is done with, its memory is given back.
inline constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;

}  // namespace vt::util
