/*
 * Copies one JSON text under the bounds of JsonBounds while checking it, byte by byte, as pieces
 * arrive. feed passes each byte to check_utf8, which follows UTF-8 on its own across pieces. Until
 * the text breaks, each byte also goes to step, a state machine over expect_ and a stack of open
 * containers. Strings go a character or escape at a time through keep_unit and keep_text, while
 * numbers and literals gather in scalar_. start_value and start_key choose what is left out, skip
 * and end_value mark where that starts and ends, and emit writes nothing in between. Call feed for
 * each piece, then finish, then take.
 */
#include "util/bounded_json.h"

#include <utility>

#include "util/json_strict.h"

namespace vt {

namespace {

// A number or literal longer than this is no JSON a peer means.
constexpr std::size_t kMaxScalarBytes = 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes every letter, so a run like "truex" stays one scalar and fails as a whole in end_scalar
// rather than being split.
bool is_scalar_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.'; }

// Follows JSON's number grammar over the whole text: "-0.5e+3" passes, "01" stops after the 0 with
// a digit left over, and "1." and "-" lack digits.
bool is_number(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == text.size();
}

unsigned escaped_unit(std::string_view escape) {
    unsigned value = 0;
    for (char c : escape.substr(2)) value = value * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    return value;
}

}  // namespace

BoundedJsonText::BoundedJsonText(JsonBounds bounds) : bounds_(bounds) {}

void BoundedJsonText::feed(std::string_view piece) {
    fed_ += piece.size();
    for (char c : piece) {
        // Every byte reaches the UTF-8 check, even after the text broke, so valid_utf8 covers all
        // of the input.
        check_utf8(static_cast<unsigned char>(c));
        if (!broken_) step(c);
    }
}

void BoundedJsonText::finish() {
    // A number or literal at the very end has no later byte to end it, as in "42" alone.
    if (!broken_ && in_scalar_) end_scalar();
    finished_ = true;
}

std::string BoundedJsonText::take() {
    if (!well_formed()) return {};
    return std::exchange(copy_, std::string());
}

void BoundedJsonText::check_utf8(unsigned char b) {
    // A lead byte sets how many continuation bytes follow and the range the first of them must lie
    // in, narrowed after E0, ED, F0 and F4 to shut out overlong forms, surrogates and code points
    // past U+10FFFF; the later ones lie in 80 to BF.
    if (utf8_need_ == 0) {
        if (b < 0x80) return;
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) utf8_need_ = 1;
        else if (b == 0xE0) utf8_need_ = 2, utf8_low_ = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) utf8_need_ = 2;
        else if (b == 0xED) utf8_need_ = 2, utf8_high_ = 0x9F;
        else if (b == 0xF0) utf8_need_ = 3, utf8_low_ = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) utf8_need_ = 3;
        else if (b == 0xF4) utf8_need_ = 3, utf8_high_ = 0x8F;
        else utf8_bad_ = true;
        return;
    }
    if (b < utf8_low_ || b > utf8_high_) {
        utf8_bad_ = true;
        utf8_need_ = 0;
        return;
    }
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    --utf8_need_;
}

void BoundedJsonText::step(char c) {
    if (in_string_) return string_byte(c);
    if (in_scalar_) {
        if (is_scalar_char(c)) {
            if (scalar_.size() >= kMaxScalarBytes) return fail();
            scalar_ += c;
            return;
        }
        // The byte that ended a scalar is then read in its own right: in "1]" the ']' closes the
        // array.
        end_scalar();
        if (broken_) return;
    }
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            return;
        case '{':
        case '[':
            return open(c == '{');
        case '}':
        case ']':
            return close(c == '}');
        case ',':
            // Commas are not written here: start_value and start_key write one before each kept
            // item but the first, so items left out leave no comma behind. After a comma the
            // first_ states no longer hold, so "[1,]" fails at the close.
            if (expect_ != Expect::comma_or_close) return fail();
            expect_ = stack_.back().object ? Expect::key : Expect::value;
            return;
        case ':':
            if (expect_ != Expect::colon) return fail();
            emit(':');
            expect_ = Expect::value;
            return;
        case '"':
            if (expect_ == Expect::first_key_or_close || expect_ == Expect::key) {
                string_is_key_ = true;
                start_key();
            } else if (expect_ == Expect::value || expect_ == Expect::first_value_or_close) {
                string_is_key_ = false;
                start_value('"');
            } else {
                return fail();
            }
            // start_key or start_value may have just begun a skip, in which case emit writes
            // nothing for this string.
            in_string_ = true;
            string_full_ = false;
            string_kept_ = 0;
            unit_.clear();
            unit_need_ = 0;
            held_.clear();
            emit('"');
            return;
        default:
            if ((c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n') &&
                (expect_ == Expect::value || expect_ == Expect::first_value_or_close)) {
                start_value('s');
                in_scalar_ = true;
                scalar_.assign(1, c);
                return;
            }
            return fail();
    }
}

void BoundedJsonText::string_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (unit_need_ > 0) {
        // The byte after a backslash either makes the escape whole, as in "\n", or, after 'u',
        // asks for four hex digits.
        if (unit_[0] == '\\') {
            if (unit_.size() == 1) {
                switch (c) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                        unit_ += c;
                        unit_need_ = 0;
                        keep_unit(unit_);
                        return;
                    case 'u':
                        unit_ += c;
                        unit_need_ = 4;
                        return;
                    default:
                        return fail();
                }
            }
            if (!is_hex(c)) return fail();
        }
        // The rest of an escape, or of a character of several bytes (the UTF-8 check judges those).
        unit_ += c;
        if (--unit_need_ == 0) keep_unit(unit_);
        return;
    }
    if (c == '"') return end_string();
    if (c == '\\') {
        unit_.assign(1, c);
        unit_need_ = 1;
        return;
    }
    if (byte < 0x20) return fail();
    unit_.assign(1, c);
    // The lead byte tells how many bytes follow; a stray byte from 80 to BF stands alone and is
    // left to the UTF-8 check.
    unit_need_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
    if (unit_need_ == 0) keep_unit(unit_);
}

void BoundedJsonText::keep_text(std::string_view text) {
    if (string_full_) return;
    // Counts bytes as written, so "\n" counts 2. With string_bytes 4, "abcdé" keeps "abcd" and
    // drops the é whole; string_full_ then drops the rest of the string, though its closing quote
    // is still written.
    if (string_kept_ + text.size() > bounds_.string_bytes) {
        // Cut here, never inside a character, an escape or a surrogate pair.
        string_full_ = true;
        cut_ = true;
        return;
    }
    emit(text);
    string_kept_ += text.size();
}

void BoundedJsonText::keep_unit(std::string_view unit) {
    auto put = [this](std::string_view text) { keep_text(text); };
    // A high surrogate escape is held so that a low one right after it goes out with it as one
    // 12-byte piece; any other unit first puts a held one out alone.
    if (unit.size() == 6 && unit[1] == 'u') {
        const unsigned value = escaped_unit(unit);
        if (value >= 0xD800 && value <= 0xDBFF) {
            // A high half waits for its low half, so that the pair is kept or cut whole.
            if (!held_.empty()) put(held_);
            held_.assign(unit);
            return;
        }
        if (value >= 0xDC00 && value <= 0xDFFF && !held_.empty()) {
            std::string pair = std::exchange(held_, std::string()) + std::string(unit);
            put(pair);
            return;
        }
    }
    if (!held_.empty()) put(std::exchange(held_, std::string()));
    put(unit);
}

void BoundedJsonText::end_string() {
    if (!held_.empty()) keep_text(std::exchange(held_, std::string()));
    emit('"');
    in_string_ = false;
    if (string_is_key_) expect_ = Expect::colon;
    else end_value();
}

void BoundedJsonText::end_scalar() {
    in_scalar_ = false;
    if (scalar_ != "true" && scalar_ != "false" && scalar_ != "null" && !is_number(scalar_)) return fail();
    emit(scalar_);
    end_value();
}

void BoundedJsonText::skip(bool member) {
    cut_ = true;
    // end_value ends the skip once a value ends back at this depth, so everything nested inside
    // stays out.
    skip_from_ = stack_.size();
    skip_member_ = member;
}

void BoundedJsonText::start_value(char kind) {
    if (skipping() || stack_.empty()) return;
    const bool container = kind == '{' || kind == '[';
    Frame& frame = stack_.back();
    if (!frame.object) {
        // An element past the value count or the copy size, or a container at the depth bound, is
        // left out whole. The stack is still the parent's here, so with depth 2, "[[[1]]]" copies
        // as "[[]]".
        if (values_ >= bounds_.values || copy_.size() >= bounds_.copy_bytes || (container && stack_.size() >= bounds_.depth)) {
            return skip(false);
        }
        if (frame.kept++ > 0) emit(',');
        ++values_;
        return;
    }
    // A member's value: its key was kept, so the value is kept too, if only empty.
    if ((container && stack_.size() >= bounds_.depth) || (kind != 's' && copy_.size() >= bounds_.copy_bytes)) {
        // The member's key is already written, so its value is written empty, of its kind, and the
        // rest of it skipped. With copy_bytes 6 and room for the key, {"key":"value"} copies as
        // {"key":""}. Numbers and literals are always kept, being at most kMaxScalarBytes.
        emit(kind == '{' ? "{}" : kind == '[' ? "[]" : "\"\"");
        skip(false);
    }
}

void BoundedJsonText::start_key() {
    if (skipping()) return;
    Frame& frame = stack_.back();
    // A member past the bounds is left out, key and value alike: end_string ends no value for a
    // key, so the skip lasts until the member's value ends.
    if (values_ >= bounds_.values || copy_.size() >= bounds_.copy_bytes) return skip(true);
    if (frame.kept++ > 0) emit(',');
    ++values_;
}

void BoundedJsonText::end_value() {
    if (skipping() && stack_.size() == skip_from_) skip_from_ = kNotSkipping;
    expect_ = stack_.empty() ? Expect::end : Expect::comma_or_close;
}

void BoundedJsonText::open(bool object) {
    if (expect_ != Expect::value && expect_ != Expect::first_value_or_close) return fail();
    // Deeper than the shared reader of outside JSON reads at all.
    if (stack_.size() >= kMaxJsonNesting) return fail();
    start_value(object ? '{' : '[');
    emit(object ? '{' : '[');
    stack_.push_back(Frame{object, 0});
    expect_ = object ? Expect::first_key_or_close : Expect::first_value_or_close;
}

void BoundedJsonText::close(bool object) {
    if (stack_.empty() || stack_.back().object != object) return fail();
    const Expect first = object ? Expect::first_key_or_close : Expect::first_value_or_close;
    // A close fits after a value or in an empty container, never after a comma or a key.
    if (expect_ != Expect::comma_or_close && expect_ != first) return fail();
    emit(object ? '}' : ']');
    stack_.pop_back();
    end_value();
}

void BoundedJsonText::emit(std::string_view text) {
    if (!skipping()) copy_.append(text);
}

void BoundedJsonText::emit(char c) {
    if (!skipping()) copy_.push_back(c);
}

}  // namespace vt
