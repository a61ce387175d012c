#include "util/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vt::utf8 {
namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// length of the maximal invalid subsequence there.
std::size_t decode_one(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char d = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// One character at a time past runs of ASCII: for short texts and machines
// without the vector check below.
bool valid_bytewise(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, eight bytes at a time: most text is mostly ASCII.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        std::size_t n = decode_one(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

#if defined(__x86_64__)
// The check of 32 bytes at once: each byte is judged with the three before it
// by table lookups on their halves, so text runs through at memory speed
// whether it is ASCII or not; a block of pure ASCII only carries the check of
// a character left open at its start.
namespace avx2 {

// Error bits, each set by the three tables only for the pairs of bytes it names.
constexpr std::uint8_t kTooShort = 1 << 0;      // a lead byte followed by a lead byte or ASCII
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII followed by a continuation byte
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation byte after one (unless a lead two or three back asks for it)
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) inline __m256i table(std::uint8_t t0, std::uint8_t t1, std::uint8_t t2, std::uint8_t t3, std::uint8_t t4,
                                                     std::uint8_t t5, std::uint8_t t6, std::uint8_t t7, std::uint8_t t8, std::uint8_t t9,
                                                     std::uint8_t t10, std::uint8_t t11, std::uint8_t t12, std::uint8_t t13,
                                                     std::uint8_t t14, std::uint8_t t15) {
    const __m128i half = _mm_setr_epi8(static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
                                       static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
                                       static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
                                       static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15));
    return _mm256_broadcastsi128_si256(half);
}

// The block's bytes moved up by N, the last N bytes of `before` coming first.
template <int N>
__attribute__((target("avx2"))) inline __m256i before_by(__m256i block, __m256i before) {
    return _mm256_alignr_epi8(block, _mm256_permute2x128_si256(before, block, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// Nonzero bytes where the block, read after `before`, is not UTF-8.
__attribute__((target("avx2"))) inline __m256i errors(__m256i block, __m256i before) {
    const __m256i prev1 = before_by<1>(block, before);
    const __m256i byte1_high = _mm256_shuffle_epi8(
        table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts,
              kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
        high_nibbles(prev1));
    constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
    const __m256i byte1_low =
        _mm256_shuffle_epi8(table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
                                  kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
                            _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
    constexpr std::uint8_t kCont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
    constexpr std::uint8_t kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
    constexpr std::uint8_t kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
    const __m256i byte2_high =
        _mm256_shuffle_epi8(table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kCont8, kCont9,
                                  kContAB, kContAB, kTooShort, kTooShort, kTooShort, kTooShort),
                            high_nibbles(block));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(byte1_high, byte1_low), byte2_high);
    // A continuation byte two after a lead of three or four bytes, or three after a lead of four, is asked for.
    const __m256i third = _mm256_subs_epu8(before_by<2>(block, before), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(before_by<3>(block, before), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i asked = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(asked, special);
}

// Nonzero when the block ends inside a character.
__attribute__((target("avx2"))) inline __m256i open_at_end(__m256i block) {
    const __m256i limits =
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    return _mm256_subs_epu8(block, limits);
}

struct Check {
    __m256i error, before, open;

    // Two blocks of 32 bytes that follow those checked before.
    __attribute__((target("avx2"))) void step(__m256i a, __m256i b) {
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
            error = _mm256_or_si256(error, open);
            open = _mm256_setzero_si256();
        } else {
            error = _mm256_or_si256(error, _mm256_or_si256(errors(a, before), errors(b, a)));
            open = open_at_end(b);
        }
        before = b;
    }
    __attribute__((target("avx2"))) bool failed() const { return _mm256_testz_si256(error, error) == 0; }
};

__attribute__((target("avx2"))) bool valid(const char* data, std::size_t size) {
    Check check{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        check.step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32)));
        // Stop at the first fault rather than read on through a large binary.
        if ((i & 0xFFF) == 0xFC0 && check.failed()) return false;
    }
    // The rest, padded with zero bytes: a character still open before them is short.
    alignas(32) char last[64] = {};
    std::memcpy(last, data + i, size - i);
    check.step(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)), _mm256_load_si256(reinterpret_cast<const __m256i*>(last + 32)));
    check.error = _mm256_or_si256(check.error, check.open);
    return !check.failed();
}

}  // namespace avx2

bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
#endif

}  // namespace

bool is_valid(std::string_view bytes) {
#if defined(__x86_64__)
    if (bytes.size() >= 64 && has_avx2()) return avx2::valid(bytes.data(), bytes.size());
#endif
    return valid_bytewise(bytes);
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = decode_one(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (max_bytes >= text.size()) return text.size();
    std::size_t i = max_bytes;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace vt::utf8
