#pragma once
// Where in a block of lines a match can begin: the bytes each of a match's
// first few bytes is among, read from the expression, so a search can jump
// from one possible start to the next instead of running the expression over
// every byte.

#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vt::commands::tools {

using ByteSet = std::bitset<256>;

// `at[i]` holds every byte that can stand `i` bytes after the start of a
// match within a line (never a line feed); `at` is never empty. The scan looks
// for `at[anchor]` (and `at[anchor + 1]` just after it when `at` is longer
// than one), the pair least common in text.
struct StartBytes {
    std::vector<ByteSet> at;
    std::size_t anchor = 0;
};

// The start bytes of `pattern` (folding case when `case_insensitive`); none
// when the pattern can match the empty text, when its start is too common in
// text for a scan to pay (".", "\w", "[a-z]" ...), or when it holds what this
// reading does not follow (Unicode classes, "\C", "\Q" ...): then every byte
// is searched by the expression itself.
std::optional<StartBytes> start_bytes(std::string_view pattern, bool case_insensitive);

// How common `byte` is in text, from 0 (the rarest) to 255 (the most common).
unsigned char byte_rank(unsigned char byte);

// Tables to find the bytes of a set, 16 at a time.
class ByteScan {
public:
    // Finds the places `i` where text[i] is in `first` and, when `second` is
    // given, text[i + 1] is in `*second`.
    ByteScan(const ByteSet& first, const ByteSet* second);

    // The first such place in [p, end) (the second byte too within `end`), or null.
    const char* find(const char* p, const char* end) const;

private:
    struct Nibbles {
        alignas(16) unsigned char low[16] = {};
        alignas(16) unsigned char high[16] = {};
    };
    static Nibbles nibbles(const ByteSet& set);
    const char* find_scalar(const char* p, const char* end) const;
    const char* find_vector(const char* p, const char* end) const;

    ByteSet first_, second_;
    bool pair_;
    bool in_first_[256] = {}, in_second_[256] = {};
    Nibbles a_, b_;
};

}  // namespace vt::commands::tools
