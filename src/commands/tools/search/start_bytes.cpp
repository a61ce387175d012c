#include "commands/tools/search/start_bytes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cctype>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define VT_BYTE_SCAN_SSSE3 1
#endif

namespace vt::commands::tools {

namespace {

// How common each byte is in text, from 0 (the rarest) to 255 (the most
// common): the order of the byte counts over some 130 MB of C and C++ headers,
// documentation, Python, Perl and JavaScript sources. "_", common in code,
// ranks far above "x" or "v"; bytes that UTF-8 text never holds rank lowest.
constexpr unsigned char kByteRank[256] = {
    0,   1,   2,   3,   4,   5,   6,   50,  7,   188, 245, 8,   57,  78,  9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  48,  19,
    20,  21,  22,  23,  24,  25,  255, 165, 216, 202, 181, 161, 170, 206, 229, 230, 214, 169, 231, 207, 232, 236, 233, 215, 210, 197,
    193, 196, 190, 187, 189, 195, 211, 200, 213, 209, 221, 162, 168, 225, 194, 222, 201, 234, 199, 192, 185, 224, 166, 176, 219, 198,
    220, 218, 208, 163, 217, 235, 226, 191, 174, 173, 186, 175, 164, 184, 179, 183, 159, 246, 180, 248, 227, 243, 242, 254, 238, 228,
    239, 251, 182, 212, 244, 237, 250, 249, 241, 172, 247, 252, 253, 240, 205, 203, 204, 223, 171, 178, 167, 177, 160, 26,  153, 142,
    136, 128, 108, 99,  104, 140, 137, 112, 83,  77,  103, 95,  81,  144, 120, 133, 107, 110, 150, 119, 148, 90,  118, 141, 111, 88,
    139, 131, 85,  156, 130, 124, 89,  106, 129, 98,  109, 127, 105, 146, 84,  132, 86,  102, 100, 80,  115, 125, 116, 117, 121, 113,
    134, 97,  152, 138, 101, 114, 135, 122, 123, 87,  27,  28,  145, 155, 76,  93,  62,  56,  61,  66,  64,  53,  63,  51,  149, 126,
    157, 147, 59,  58,  54,  60,  96,  143, 92,  91,  55,  52,  49,  29,  30,  31,  151, 94,  158, 82,  70,  75,  74,  73,  72,  71,
    69,  68,  67,  65,  32,  79,  154, 33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47};

// The most offsets after a match's start that are followed.
constexpr std::size_t kLongest = 16;
// A scan pays while it stops at most at about this share of the bytes.
constexpr double kWorthScanning = 0.03;

// What a part of the expression tells of the matches it takes part in.
struct Info {
    ByteSet first;                // the bytes its matches can begin with
    bool nullable = false;        // it can match the empty text
    std::vector<ByteSet> prefix;  // the bytes at each offset of every match of it, as far as known
    bool complete = true;         // every match of it is exactly `prefix.size()` bytes long
};

Info zero_width() {
    Info info;
    info.nullable = true;
    return info;
}

// `next` follows `info`.
void append(Info& info, const Info& next) {
    if (info.nullable) info.first |= next.first;
    info.nullable = info.nullable && next.nullable;
    if (!info.complete) return;
    for (const auto& set : next.prefix) {
        if (info.prefix.size() == kLongest) {
            info.complete = false;
            return;
        }
        info.prefix.push_back(set);
    }
    info.complete = next.complete;
}

Info either(const Info& a, const Info& b) {
    Info info;
    info.first = a.first | b.first;
    info.nullable = a.nullable || b.nullable;
    const std::size_t n = std::min(a.prefix.size(), b.prefix.size());
    for (std::size_t i = 0; i < n; ++i) info.prefix.push_back(a.prefix[i] | b.prefix[i]);
    info.complete = a.complete && b.complete && a.prefix.size() == b.prefix.size();
    return info;
}

// `most` < 0: no upper bound.
Info repeated(const Info& a, int least, int most) {
    if (most == 0) return zero_width();
    if (a.complete && a.prefix.empty()) return a;  // only empty matches
    Info info;
    info.first = a.first;
    info.nullable = least == 0 || a.nullable;
    if (least == 0) {
        info.complete = false;
        return info;
    }
    if (!a.complete) {
        info.prefix = a.prefix;
        info.complete = false;
        return info;
    }
    info.complete = least == most;
    for (int i = 0; i < least && info.prefix.size() < kLongest; ++i) {
        for (const auto& set : a.prefix) {
            if (info.prefix.size() == kLongest) break;
            info.prefix.push_back(set);
        }
    }
    if (info.prefix.size() < a.prefix.size() * static_cast<std::size_t>(least)) info.complete = false;
    return info;
}

// The bytes that start a character of two to four bytes.
ByteSet lead_bytes() {
    ByteSet set;
    for (int b = 0xC2; b <= 0xF4; ++b) set.set(static_cast<std::size_t>(b));
    return set;
}

ByteSet ascii_range(int from, int to) {
    ByteSet set;
    for (int b = from; b <= to; ++b) set.set(static_cast<std::size_t>(b));
    return set;
}

ByteSet ascii_all() { return ascii_range(0, 0x7F); }

ByteSet of_chars(std::string_view chars) {
    ByteSet set;
    for (char c : chars) set.set(static_cast<unsigned char>(c));
    return set;
}

ByteSet digits() { return ascii_range('0', '9'); }
ByteSet word_chars() { return digits() | ascii_range('A', 'Z') | ascii_range('a', 'z') | of_chars("_"); }
// "\s" is tab, line feed, form feed, carriage return and space; the vertical tab is taken too, to be safe.
ByteSet spaces() { return of_chars("\t\n\v\f\r "); }

// One element that matches one character: the bytes it begins with, and
// whether every character it matches is a single byte.
struct Char {
    ByteSet set;
    bool single = true;
};

Info of_char(const Char& c) {
    Info info;
    info.first = c.set;
    info.prefix = {c.set};
    info.complete = c.single;
    return info;
}

// A class's ASCII members and whether it has others (`wide`). Folding case,
// the other case of each letter is added; "k" and "s" also match the Kelvin
// sign and the long s, and those two (the only characters beyond ASCII whose
// folds lie in it) match "k" and "s": `into_ascii` holds the letters they bring.
Char fold(ByteSet ascii, bool wide, bool folding, const ByteSet& into_ascii = ByteSet()) {
    Char c;
    if (folding) {
        for (int b = 'A'; b <= 'Z'; ++b) {
            const auto upper = static_cast<std::size_t>(b), lower = static_cast<std::size_t>(b | 0x20);
            if (ascii[upper] || ascii[lower]) ascii.set(upper).set(lower);
        }
        ascii |= into_ascii;
    }
    c.set = ascii;
    if (folding && ascii['k']) c.set.set(0xE2);  // U+212A
    if (folding && ascii['s']) c.set.set(0xC5);  // U+017F
    if (folding && (ascii['k'] || ascii['s'])) c.single = false;
    if (wide) {
        c.set |= lead_bytes();
        c.single = false;
    }
    return c;
}

// The ASCII letters that characters from `from` to `to` beyond ASCII fold to.
ByteSet folds_to_ascii(std::uint32_t from, std::uint32_t to) {
    ByteSet set;
    if (from <= 0x17F && 0x17F <= to) set |= of_chars("sS");
    if (from <= 0x212A && 0x212A <= to) set |= of_chars("kK");
    return set;
}

// Everything but `ascii` (its other members are not subtracted: the set only
// grows). Folding case, "k" and "s" stay in: the Kelvin sign and the long s
// are outside the class and fold to them.
Char negated(const ByteSet& ascii, bool folding) {
    Char c;
    c.set = (ascii_all() & ~ascii) | lead_bytes();
    if (folding) c.set |= of_chars("kKsS");
    c.single = false;
    return c;
}

// Reads an expression as far as the start of its matches goes; fails (returns
// nothing) at whatever it does not follow.
class Reader {
public:
    Reader(std::string_view text, bool folding) : text_(text), folding_(folding) {}

    std::optional<Info> read() {
        auto info = alternatives(folding_);
        if (!info || pos_ != text_.size()) return std::nullopt;
        return info;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

    std::optional<Info> alternatives(bool folding) {
        auto info = sequence(folding);
        if (!info) return std::nullopt;
        while (!at_end() && peek() == '|') {
            ++pos_;
            auto next = sequence(folding);
            if (!next) return std::nullopt;
            info = either(*info, *next);
        }
        return info;
    }

    // Flags set inside a group hold to its end, across its alternatives too;
    // once case is folded it stays folded (the sets only grow).
    std::optional<Info> sequence(bool& folding) {
        Info info = zero_width();
        while (!at_end() && peek() != '|' && peek() != ')') {
            bool flags_only = false;
            auto atom = element(folding, flags_only);
            if (!atom) return std::nullopt;
            if (flags_only) continue;
            auto repeat = repetitions(*atom);
            if (!repeat) return std::nullopt;
            append(info, *repeat);
        }
        return info;
    }

    std::optional<Info> repetitions(Info atom) {
        while (!at_end()) {
            int least = 0, most = -1;
            const char c = peek();
            if (c == '*') {
                ++pos_;
            } else if (c == '+') {
                ++pos_;
                least = 1;
            } else if (c == '?') {
                ++pos_;
                most = 1;
            } else if (c == '{') {
                if (!count(least, most)) return atom;  // a plain "{"
            } else {
                return atom;
            }
            if (peek() == '?') ++pos_;  // not greedy: the same matches
            atom = repeated(atom, least, most);
        }
        return atom;
    }

    // "{n}", "{n,}" or "{n,m}"; anything else leaves the "{" as a plain character.
    bool count(int& least, int& most) {
        std::size_t i = pos_ + 1;
        auto number = [&](int& out) {
            const std::size_t from = i;
            long value = 0;
            while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9' && value < 100000) value = value * 10 + (text_[i++] - '0');
            out = static_cast<int>(value);
            return i > from;
        };
        if (!number(least)) return false;
        most = least;
        if (i < text_.size() && text_[i] == ',') {
            ++i;
            most = -1;
            if (i < text_.size() && text_[i] != '}' && !number(most)) return false;
        }
        if (i >= text_.size() || text_[i] != '}') return false;
        pos_ = i + 1;
        return true;
    }

    // The next character of the pattern, UTF-8 decoded; its bytes in `bytes`.
    bool code_point(std::uint32_t& cp, std::string_view& bytes) {
        const auto lead = static_cast<unsigned char>(text_[pos_]);
        std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (n == 0 || pos_ + n > text_.size()) return false;
        cp = n == 1 ? lead : lead & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text_[pos_ + k]) & 0x3F);
        bytes = text_.substr(pos_, n);
        pos_ += n;
        return true;
    }

    // After a backslash: a class ("\d" ...) into `set` (`is_set`), or one character into `cp`.
    bool escape(std::uint32_t& cp, Char& set, bool& is_set, bool folding) {
        if (at_end()) return false;
        const char c = text_[pos_++];
        is_set = true;
        switch (c) {
            case 'd':
                set = fold(digits(), false, folding);
                return true;
            case 'D':
                set = negated(digits(), folding);
                return true;
            case 'w':
                set = fold(word_chars(), false, folding);
                return true;
            case 'W':
                set = negated(word_chars(), folding);
                return true;
            case 's':
                set = fold(spaces(), false, folding);
                return true;
            case 'S':
                set = negated(spaces(), folding);
                return true;
            default:
                break;
        }
        is_set = false;
        switch (c) {
            case 'n':
                cp = '\n';
                return true;
            case 't':
                cp = '\t';
                return true;
            case 'r':
                cp = '\r';
                return true;
            case 'f':
                cp = '\f';
                return true;
            case 'v':
                cp = '\v';
                return true;
            case 'a':
                cp = '\a';
                return true;
            case 'x':
                return hex(cp);
            default:
                break;
        }
        // Any other escaped punctuation stands for itself; letters and digits name what is not followed here.
        if (static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c))) {
            cp = static_cast<unsigned char>(c);
            return true;
        }
        return false;
    }

    bool hex(std::uint32_t& cp) {
        auto digit = [](char d) -> int {
            if (d >= '0' && d <= '9') return d - '0';
            if (d >= 'a' && d <= 'f') return d - 'a' + 10;
            if (d >= 'A' && d <= 'F') return d - 'A' + 10;
            return -1;
        };
        cp = 0;
        if (peek() == '{') {
            ++pos_;
            int n = 0;
            while (!at_end() && peek() != '}') {
                const int d = digit(text_[pos_++]);
                if (d < 0 || ++n > 6) return false;
                cp = cp * 16 + static_cast<std::uint32_t>(d);
            }
            if (at_end() || n == 0) return false;
            ++pos_;
            return cp <= 0x10FFFF;
        }
        for (int k = 0; k < 2; ++k) {
            const int d = at_end() ? -1 : digit(text_[pos_++]);
            if (d < 0) return false;
            cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        return true;
    }

    // One character of the pattern outside a class.
    static Char literal(std::uint32_t cp, std::string_view bytes, bool folding, std::optional<Info>& exact) {
        if (cp < 0x80) {
            ByteSet set;
            set.set(cp);
            return fold(set, false, folding);
        }
        if (!folding && !bytes.empty()) {
            // Its very bytes, each at its offset.
            Info info;
            for (char b : bytes) {
                ByteSet set;
                set.set(static_cast<unsigned char>(b));
                info.prefix.push_back(set);
            }
            info.first = info.prefix.front();
            exact = info;
            return {};
        }
        // Another character folding case: any lead byte (and "k" or "s" for the Kelvin sign and the long s).
        return fold(ByteSet(), true, folding, folds_to_ascii(cp, cp));
    }

    std::optional<Info> element(bool& folding, bool& flags_only) {
        const char c = peek();
        if (c == '(') return group(folding, flags_only);
        if (c == '[') {
            ++pos_;
            auto set = char_class(folding);
            if (!set) return std::nullopt;
            return of_char(*set);
        }
        if (c == '^' || c == '$') {
            ++pos_;
            return zero_width();
        }
        if (c == '.') {
            ++pos_;
            return of_char(Char{ascii_all() | lead_bytes(), false});
        }
        if (c == '*' || c == '+' || c == '?') return std::nullopt;
        if (c == '\\') {
            ++pos_;
            const char e = peek();
            if (e == 'b' || e == 'B' || e == 'A' || e == 'z') {
                ++pos_;
                return zero_width();
            }
            std::uint32_t cp = 0;
            Char set;
            bool is_set = false;
            if (!escape(cp, set, is_set, folding)) return std::nullopt;
            if (is_set) return of_char(set);
            std::optional<Info> exact;
            std::string utf8;
            Char one = literal(cp, encode(cp, utf8), folding, exact);
            return exact ? *exact : of_char(one);
        }
        std::uint32_t cp = 0;
        std::string_view bytes;
        if (!code_point(cp, bytes)) return std::nullopt;
        std::optional<Info> exact;
        Char one = literal(cp, bytes, folding, exact);
        return exact ? *exact : of_char(one);
    }

    static std::string_view encode(std::uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        return out;
    }

    std::optional<Info> group(bool& folding, bool& flags_only) {
        ++pos_;  // "("
        bool inner = folding;
        if (peek() == '?') {
            ++pos_;
            if (peek() == ':') {
                ++pos_;
            } else if (peek() == 'P' || peek() == '<') {
                if (peek() == 'P') ++pos_;
                if (peek() != '<') return std::nullopt;
                const auto close = text_.find('>', pos_);
                if (close == std::string_view::npos) return std::nullopt;
                pos_ = close + 1;
            } else {
                // Flags, for the rest of the enclosing group or within this one.
                bool fold_on = false;
                while (!at_end() && peek() != ')' && peek() != ':') {
                    const char f = text_[pos_++];
                    if (f == 'i') fold_on = true;
                    else if (f != 'm' && f != 's' && f != 'U' && f != '-') return std::nullopt;
                }
                if (at_end()) return std::nullopt;
                if (peek() == ')') {
                    ++pos_;
                    folding = folding || fold_on;
                    flags_only = true;
                    return zero_width();
                }
                ++pos_;  // ":"
                inner = inner || fold_on;
            }
        }
        auto info = alternatives(inner);
        if (!info || peek() != ')') return std::nullopt;
        ++pos_;
        return info;
    }

    // After "[": the class up to its "]".
    std::optional<Char> char_class(bool folding) {
        const bool negate = peek() == '^';
        if (negate) ++pos_;
        ByteSet ascii;
        bool wide = false;
        ByteSet to_ascii;
        bool first = true;
        while (true) {
            if (at_end()) return std::nullopt;
            if (peek() == ']' && !first) {
                ++pos_;
                break;
            }
            first = false;
            if (peek() == '[' && peek(1) == ':') {
                if (!posix(ascii, wide)) return std::nullopt;
                continue;
            }
            std::uint32_t low = 0;
            bool is_set = false;
            if (!class_atom(low, ascii, wide, is_set)) return std::nullopt;
            if (is_set) continue;
            std::uint32_t high = low;
            if (peek() == '-' && peek(1) != ']' && pos_ + 1 < text_.size()) {
                ++pos_;
                if (!class_atom(high, ascii, wide, is_set) || is_set || high < low) return std::nullopt;
            }
            for (std::uint32_t b = low; b <= std::min<std::uint32_t>(high, 0x7F); ++b) ascii.set(b);
            if (high >= 0x80) wide = true;
            to_ascii |= folds_to_ascii(low, high);
        }
        if (negate) return negated(ascii, folding);
        return fold(ascii, wide, folding, to_ascii);
    }

    // One member of a class: a character into `cp`, or a class escape added to `ascii`/`wide` (`is_set`).
    bool class_atom(std::uint32_t& cp, ByteSet& ascii, bool& wide, bool& is_set) {
        is_set = false;
        if (peek() == '\\') {
            ++pos_;
            Char set;
            if (!escape(cp, set, is_set, false)) return false;
            if (is_set) {
                ascii |= set.set & ascii_all();
                wide = wide || !set.single;
            }
            return true;
        }
        std::string_view bytes;
        return code_point(cp, bytes);
    }

    bool posix(ByteSet& ascii, bool& wide) {
        const auto close = text_.find(":]", pos_ + 2);
        if (close == std::string_view::npos) return false;
        std::string_view name = text_.substr(pos_ + 2, close - pos_ - 2);
        pos_ = close + 2;
        const bool negate = !name.empty() && name.front() == '^';
        if (negate) name.remove_prefix(1);
        ByteSet set;
        if (name == "alpha") set = ascii_range('A', 'Z') | ascii_range('a', 'z');
        else if (name == "digit") set = digits();
        else if (name == "alnum") set = digits() | ascii_range('A', 'Z') | ascii_range('a', 'z');
        else if (name == "upper") set = ascii_range('A', 'Z');
        else if (name == "lower") set = ascii_range('a', 'z');
        else if (name == "space") set = spaces();
        else if (name == "blank") set = of_chars(" \t");
        else if (name == "xdigit") set = digits() | ascii_range('A', 'F') | ascii_range('a', 'f');
        else if (name == "word") set = word_chars();
        else if (name == "punct")
            set = ascii_range(0x21, 0x2F) | ascii_range(0x3A, 0x40) | ascii_range(0x5B, 0x60) | ascii_range(0x7B, 0x7E);
        else return false;
        if (negate) {
            set = ascii_all() & ~set;
            wide = true;
        }
        ascii |= set;
        return true;
    }

    std::string_view text_;
    bool folding_;
    std::size_t pos_ = 0;
};

// About the share of text bytes in `set`, from the bytes' ranks (the most common near 15 %).
double share(const ByteSet& set) {
    double sum = 0;
    for (std::size_t b = 0; b < 256; ++b) {
        if (set[b]) sum += 0.15 * std::exp2((static_cast<double>(kByteRank[b]) - 255.0) / 10.0);
    }
    return std::min(sum, 1.0);
}

}  // namespace

unsigned char byte_rank(unsigned char byte) { return kByteRank[byte]; }

std::optional<StartBytes> start_bytes(std::string_view pattern, bool case_insensitive) {
    auto info = Reader(pattern, case_insensitive).read();
    if (!info || info->nullable) return std::nullopt;
    StartBytes starts;
    starts.at = info->prefix.empty() ? std::vector<ByteSet>{info->first} : info->prefix;
    ByteSet line_feed;
    line_feed.set('\n');
    for (auto& set : starts.at) {
        // No match within a line holds a line feed.
        set &= ~line_feed;
        if (set.none()) return std::nullopt;
    }
    double best = 2;
    if (starts.at.size() == 1) {
        best = share(starts.at[0]);
    } else {
        for (std::size_t i = 0; i + 1 < starts.at.size(); ++i) {
            const double cost = share(starts.at[i]) * share(starts.at[i + 1]);
            if (cost < best) {
                best = cost;
                starts.anchor = i;
            }
        }
    }
    if (best > kWorthScanning) return std::nullopt;
    return starts;
}

ByteScan::ByteScan(const ByteSet& first, const ByteSet* second)
    : first_(first), second_(second ? *second : ByteSet()), pair_(second != nullptr), a_(nibbles(first_)), b_(nibbles(second_)) {
    for (std::size_t b = 0; b < 256; ++b) {
        in_first_[b] = first_[b];
        in_second_[b] = second_[b];
    }
}

// A byte is taken when its low nibble's entry and its high nibble's entry
// share a bit. Each high nibble with members has a bit of its own (two share
// one when more than eight have members: then a few bytes outside the set are
// taken too, and the exact check drops them).
ByteScan::Nibbles ByteScan::nibbles(const ByteSet& set) {
    Nibbles n;
    for (unsigned high = 0; high < 16; ++high) {
        const auto bit = static_cast<unsigned char>(1u << (high % 8));
        for (unsigned low = 0; low < 16; ++low) {
            if (!set[high << 4 | low]) continue;
            n.high[high] |= bit;
            n.low[low] |= bit;
        }
    }
    return n;
}

const char* ByteScan::find_scalar(const char* p, const char* end) const {
    for (; p < end; ++p) {
        if (!in_first_[static_cast<unsigned char>(*p)]) continue;
        if (!pair_) return p;
        if (p + 1 < end && in_second_[static_cast<unsigned char>(p[1])]) return p;
    }
    return nullptr;
}

#if defined(VT_BYTE_SCAN_SSSE3)
namespace {
__attribute__((target("ssse3"))) inline __m128i members(__m128i bytes, __m128i low, __m128i high) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    return _mm_and_si128(_mm_shuffle_epi8(low, _mm_and_si128(bytes, nibble)),
                         _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble)));
}
}  // namespace

__attribute__((target("ssse3"))) const char* ByteScan::find_vector(const char* p, const char* end) const {
    const __m128i a_low = _mm_load_si128(reinterpret_cast<const __m128i*>(a_.low));
    const __m128i a_high = _mm_load_si128(reinterpret_cast<const __m128i*>(a_.high));
    const __m128i b_low = _mm_load_si128(reinterpret_cast<const __m128i*>(b_.low));
    const __m128i b_high = _mm_load_si128(reinterpret_cast<const __m128i*>(b_.high));
    const __m128i zero = _mm_setzero_si128();
    // The pair reads one byte past the block.
    const std::ptrdiff_t need = pair_ ? 17 : 16;
    for (; end - p >= need; p += 16) {
        // A byte outside a set has no bit in common with its tables' entries.
        __m128i misses = _mm_cmpeq_epi8(members(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), a_low, a_high), zero);
        if (pair_) {
            misses = _mm_or_si128(misses,
                                  _mm_cmpeq_epi8(members(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), b_low, b_high), zero));
        }
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(misses)) ^ 0xFFFFu;
        while (mask != 0) {
            const char* at = p + __builtin_ctz(mask);
            if (in_first_[static_cast<unsigned char>(*at)] && (!pair_ || in_second_[static_cast<unsigned char>(at[1])])) return at;
            mask &= mask - 1;
        }
    }
    return find_scalar(p, end);
}
#else
const char* ByteScan::find_vector(const char* p, const char* end) const { return find_scalar(p, end); }
#endif

const char* ByteScan::find(const char* p, const char* end) const {
#if defined(VT_BYTE_SCAN_SSSE3)
    static const bool has_ssse3 = __builtin_cpu_supports("ssse3") != 0;
    if (has_ssse3) return find_vector(p, end);
#endif
    return find_scalar(p, end);
}

}  // namespace vt::commands::tools
