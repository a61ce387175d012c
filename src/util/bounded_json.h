#pragma once
// A bounded copy of one JSON text that arrives in pieces (a line of a child's
// output, say), made while it is read: the copy holds no white space, each
// string at most so many bytes, at most so many values in all, containers at
// most so deep, and stops taking new values once it has grown to its size; what
// is past a bound is counted, never kept. The copy of a well-formed text is
// itself well-formed, with values of the same kinds where they were cut (a cut
// string is shorter, a container too deep is empty, the elements and members
// past the bounds are left out), so it reads with the same reader as the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct JsonBounds {
    // Of each string and key, as written (an escape counts with all its bytes).
    std::size_t string_bytes = 0;
    // Array elements and object members, in all.
    std::size_t values = 0;
    // Containers within containers.
    std::size_t depth = 0;
    // Of the copy: once it is this long, later values are left out (or kept empty).
    std::size_t copy_bytes = 0;
};

class BoundedJsonText {
public:
    explicit BoundedJsonText(JsonBounds bounds);

    // The next piece of the text.
    void feed(std::string_view piece);
    // The text has ended; call once, after the last piece.
    void finish();

    // Every byte fed was valid UTF-8.
    bool valid_utf8() const { return utf8_need_ == 0 && !utf8_bad_; }
    // The text was one JSON value (whatever was cut of it), with only white space around.
    bool well_formed() const { return finished_ && !broken_ && expect_ == Expect::end && !in_string_; }
    // Some of the text was left out of the copy.
    bool cut() const { return cut_; }
    // Every byte fed.
    std::uint64_t fed_bytes() const { return fed_; }
    // The copy; empty unless the text was well-formed.
    std::string take();

private:
    enum class Expect { value, first_value_or_close, first_key_or_close, key, colon, comma_or_close, end };
    struct Frame {
        bool object = false;
        std::size_t kept = 0;
    };

    void step(char c);
    void check_utf8(unsigned char byte);
    void string_byte(char c);
    void end_string();
    void keep_unit(std::string_view unit);
    void keep_text(std::string_view text);
    void end_scalar();
    void start_value(char kind);
    void start_key();
    void end_value();
    void open(bool object);
    void close(bool object);
    void emit(std::string_view text);
    void emit(char c);
    bool skipping() const { return skip_from_ != kNotSkipping; }
    void skip(bool member);
    void fail() { broken_ = true; }

    static constexpr std::size_t kNotSkipping = static_cast<std::size_t>(-1);

    JsonBounds bounds_;
    std::string copy_;
    std::vector<Frame> stack_;
    Expect expect_ = Expect::value;
    bool broken_ = false;
    bool finished_ = false;
    bool cut_ = false;
    std::uint64_t fed_ = 0;
    std::size_t values_ = 0;
    // Left out from the value (or member) that began at this depth until it ends.
    std::size_t skip_from_ = kNotSkipping;
    bool skip_member_ = false;

    // The string being read.
    bool in_string_ = false;
    bool string_is_key_ = false;
    bool string_full_ = false;
    std::size_t string_kept_ = 0;
    std::string unit_;           // the character or escape being read
    std::size_t unit_need_ = 0;  // its bytes still to come
    std::string held_;           // an escaped high surrogate waiting for its low half

    // The number or literal being read.
    bool in_scalar_ = false;
    std::string scalar_;

    // UTF-8 check across pieces.
    int utf8_need_ = 0;
    unsigned char utf8_low_ = 0x80;
    unsigned char utf8_high_ = 0xBF;
    bool utf8_bad_ = false;
};

}  // namespace vt
