/*
 * Parses URL text into a Url with a state machine that reads one character at a time and can
 * resolve relative input against an optional base. Url::parse strips outer controls and spaces and
 * every tab and line break. UrlParser::run then walks the input. A shared buffer gathers the
 * scheme, userinfo, host, port, path segment or query until a delimiter commits it to the Url's
 * fields. Hosts go through parse_host, which picks IPv6, opaque, IPv4 or an IDNA-converted domain,
 * and dot segments are resolved as each path segment is committed. The Url accessors write the
 * parts back out, and query_param reads a raw value from a request target.
 */
#include "util/url.h"

#include <cstddef>

#include <unicode/uidna.h>

#include "util/text_trim.h"
#include "util/utf8.h"

namespace vt {

namespace {

// Failure sentences returned through fail(); each names the part of the URL that could not be
// read.
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidIdna = "invalid international domain name";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainChar = "invalid domain character";
constexpr const char* kRelativeWithoutBase = "relative URL without a base";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character already accepted by is_hex; or-ing 0x20 lower-cases a letter, so 'B' and 'b'
// both give 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The percent-encode sets; every byte outside printable ASCII is always encoded.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Each set extends the one it is built on: Path adds to Query, Userinfo adds to Path, and
// SpecialQuery adds the apostrophe to Query. A byte encoded in a smaller set is therefore also
// encoded in the larger one. The final return is reached only for a value outside the switch.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
                   c == '|';
    }
    return true;
}

// Writes the byte unchanged, or as % and two upper-case hex digits; e.g. a space in the Path set
// becomes "%20" and byte 0xC3 becomes "%C3".
void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

// A % is decoded only when two hex digits follow it, so "%4" or "%zz" is copied as written; the
// decoded bytes are not checked here.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Bytes that end or split a host in URL syntax; opaque hosts are checked against this list alone.
bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Domains are checked after conversion and also refuse controls, DEL and '%', so percent text left
// over after one round of decoding fails.
bool is_forbidden_domain_char(unsigned char c) { return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

bool is_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Dot segments also match in escaped form, ignoring case, so "%2E", ".%2E" and "%2e%2e" count as
// "." or "..".
bool is_single_dot(std::string_view s) { return s == "." || text::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    auto l = text::ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// --- Hosts ---------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    // Fills eight 16-bit pieces from left to right. At a "::", compress records the piece index
    // after it, and once the input is read the pieces written after that point are swapped to the
    // end. E.g. "1::2" writes 1 at piece 0, sets compress to 2, writes 2 at piece 2 and then moves
    // it to piece 7, giving 1,0,0,0,0,0,0,2.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Past the end at() yields -1, which every test below treats as end of input.
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    // A leading colon must be "::"; a lone ":1" fails.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(kInvalidIpv6);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        // Eight pieces are already full, so any further input fails.
        if (piece == 8) return fail(kInvalidIpv6);
        if (at(p) == ':') {
            if (compress != -1) return fail(kInvalidIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits make a piece; a fifth is left for the checks below, where it
        // fails as an unexpected character.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last 32 bits.
            if (length == 0) return fail(kInvalidIpv6);
            // The digits just read as hex are read again as the first decimal part, so the pointer
            // steps back over them.
            p -= static_cast<std::size_t>(length);
            // The dotted part needs two free pieces, so it cannot start after piece 6.
            if (piece > 6) return fail(kInvalidIpv6);
            int numbers_seen = 0;
            while (at(p) != -1) {
                int v4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return fail(kInvalidIpv6);
                }
                if (!is_digit(at(p))) return fail(kInvalidIpv6);
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // A part that starts with 0 may have no more digits, so "01" fails, and every
                    // part must stay at or below 255.
                    if (v4_piece == -1) v4_piece = number;
                    else if (v4_piece == 0) return fail(kInvalidIpv6);
                    else v4_piece = v4_piece * 10 + number;
                    if (v4_piece > 255) return fail(kInvalidIpv6);
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            // Exactly four parts are needed, and the dotted form always ends the address.
            if (numbers_seen != 4) return fail(kInvalidIpv6);
            break;
        }
        // A colon after a piece must be followed by more text, so "1:" fails.
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return fail(kInvalidIpv6);
        } else if (at(p) != -1) {
            return fail(kInvalidIpv6);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces must be given.
        return fail(kInvalidIpv6);
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // Compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // At the chosen run only one colon is written, because the piece before it already wrote its
    // own; ignore0 then skips the rest of the run. E.g. 1,0,0,0,0,0,0,2 gives "1:" + ":" + "2",
    // which is "1::2", and a run at the start writes "::" itself.
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // Lower-case hex with no leading zeros; a zero piece outside the run prints "0".
        std::string hex;
        unsigned v = a[i];
        do {
            hex.insert(hex.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v);
        out += hex;
        if (i != 7) out += ':';
    }
    return out;
}

// One part of an IPv4 host: decimal, 0x-hexadecimal or 0-octal. Nothing on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    int radix = 10;
    // A 0x prefix means hex and any other leading 0 means octal, so "0x1A" is 26, "017" is 15 and
    // "08" fails; a bare "0x" reads as 0.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    if (in.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : in) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (is_digit(c) && c - '0' < radix) d = c - '0';
        else return std::nullopt;
        // Capping after each digit keeps value * radix from wrapping around on a long run of
        // digits.
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // large enough to fail range checks
    }
    return value;
}

// Always returns at least one part; "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Tells whether a host must be read as IPv4: its last label, ignoring one trailing dot, is all
// digits or parses as a number. E.g. "example.0x10" does and "example.com." does not.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // A single empty label is an empty name with no number in it.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Takes up to four numbers. All but the last must fit in a byte, and the last fills the bytes left
// over, so its limit is 256 to the power of five minus the count. E.g. "127.1" gives 127 and 1
// with limit 2^24, and 127<<24 plus 1 is 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view in) {
    auto parts = split_dots(in);
    // One trailing dot is allowed, as in "1.2.3.4.".
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(kInvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail(kInvalidIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(kInvalidIpv4);
    }
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(kInvalidIpv4);
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
           std::to_string(v & 255);
}

// Domain to ASCII with the browser's options: non-transitional, no hyphen or
// length checks, bidi and joiner rules on.
Result<std::string> domain_to_ascii(const std::string& domain) {
    // ASCII input with no "xn--" label needs no mapping and is only lower-cased; a label in
    // punycode still goes through ICU, whose findings can make it fail.
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    if (ascii) {
        bool has_ace = false;
        for (auto label : split_dots(domain)) has_ace = has_ace || text::ascii_lower(label.substr(0, 4)) == "xn--";
        if (!has_ace) return text::ascii_lower(domain);
    }
    UErrorCode status = U_ZERO_ERROR;
    const std::uint32_t options =
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    UIDNA* idna = uidna_openUTS46(options, &status);
    if (U_FAILURE(status)) return fail(kInvalidIdna);
    // The first attempt allows four output bytes per input byte plus slack; on overflow ICU
    // reports the length it needs, and the call is repeated with exactly that much room.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(length), '\0');
        info = UIDNA_INFO_INITIALIZER;
        length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                        static_cast<int32_t>(out.size()), &info, &status);
    }
    uidna_close(idna);
    // Length and hyphen rules are off for URLs; every other finding is fatal.
    const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                  UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return fail(kInvalidIdna);
    out.resize(static_cast<std::size_t>(length));
    // A name that converts to nothing is refused rather than becoming an empty host.
    if (out.empty()) return fail(kInvalidIdna);
    return out;
}

// A parsed host: its kind and the text that str() and host() give back.
struct ParsedHost {
    Url::HostKind kind;
    std::string text;
};

Result<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // The size check catches "[" alone, whose first and last byte are the same bracket.
        if (input.back() != ']' || input.size() < 2) return fail(kInvalidIpv6);
        VT_TRY(auto address, parse_ipv6(input.substr(1, input.size() - 2)));
        return ParsedHost{Url::HostKind::Ipv6, "[" + serialize_ipv6(address) + "]"};
    }
    if (is_opaque) {
        std::string out;
        for (unsigned char c : input) {
            if (is_forbidden_host_char(c)) return fail(kInvalidDomainChar);
            percent_encode(out, c, EncodeSet::C0);
        }
        return ParsedHost{Url::HostKind::Opaque, out};
    }
    std::string domain = utf8::lossy(percent_decode(input));
    VT_TRY(auto ascii, domain_to_ascii(domain));
    // The check runs on the decoded and converted name, so "a%2Fb" becomes "a/b" and fails here.
    for (unsigned char c : ascii) {
        if (is_forbidden_domain_char(c)) return fail(kInvalidDomainChar);
    }
    if (ends_in_a_number(ascii)) {
        VT_TRY(auto v4, parse_ipv4(ascii));
        return ParsedHost{Url::HostKind::Ipv4, serialize_ipv4(v4)};
    }
    return ParsedHost{Url::HostKind::Domain, ascii};
}

}  // namespace

// Only these five schemes have a default port; file and all others give nothing.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.size() != 4) return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto part = parts[i];
        if (part.empty() || part.size() > 3) return std::nullopt;
        unsigned v = 0;
        for (char c : part) {
            if (!is_digit(c)) return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(v);
    }
    return out;
}

// --- The parser's state machine --------------------------------------------------

class UrlParser {
public:
    // With a null base, only input that carries its own scheme can succeed; relative input fails
    // in NoScheme.
    UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

    Result<Url> run();

private:
    // One state per step of parsing. A state that needs the current character read again by the
    // next state steps p_ back by one before the loop moves it forward.
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment
    };

    // Past either end the current character is -1, the end marker; p_ can be -1 for a moment after
    // a step back from the first byte.
    int c() const { return at(p_); }
    int at(std::ptrdiff_t i) const { return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
    // remaining starts after the current character and rest_from_here starts at it; both are empty
    // at or past the end.
    std::string_view remaining() const {
        auto next = static_cast<std::size_t>(p_ + 1);
        return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view();
    }
    std::string_view rest_from_here() const {
        auto here = static_cast<std::size_t>(p_);
        return here < in_.size() ? std::string_view(in_).substr(here) : std::string_view();
    }
    bool special() const { return url_.is_special(); }
    // A file URL whose only segment is a drive letter such as "C:" keeps it, so ".." cannot climb
    // above the drive.
    void shorten_path() {
        auto& path = url_.segments_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }
    // Called only from the relative states, which NoScheme and SpecialRelativeOrAuthority enter
    // only when base_ is set.
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_kind_ = base_->host_kind_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    // in_ is the cleaned input, url_ the URL that run builds and returns, and p_ the byte index
    // into in_.
    std::string in_;
    const Url* base_;
    Url url_;
    std::ptrdiff_t p_ = 0;
};

// The loop advances p_ after every step, including once past the end, so each state sees the -1
// marker. buffer gathers the text of the part being read, and the three flags serve the authority
// and host states.
Result<Url> UrlParser::run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    for (;; ++p_) {
        const int ch = c();
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(ch)) {
                    // Scheme letters are stored lower-case, so "HTTP:" gives "http".
                    buffer.push_back(lower(static_cast<char>(ch)));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p_;
                }
                break;

            case State::Scheme:
                if (ch != -1 && (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
                    buffer.push_back(lower(static_cast<char>(ch)));
                } else if (ch == ':') {
                    url_.scheme_ = buffer;
                    buffer.clear();
                    // The ':' completes the scheme, which picks the next state. File has its own
                    // states. A special scheme equal to the base's may be relative, and another
                    // special scheme expects an authority. A non-special one followed by "/" may
                    // have an authority, and anything else has an opaque path, as in "mailto:x".
                    if (url_.scheme_ == "file") {
                        state = State::File;
                    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (!remaining().empty() && remaining()[0] == '/') {
                        state = State::PathOrAuthority;
                        // The first slash is consumed here, so PathOrAuthority looks at the
                        // second.
                        ++p_;
                    } else {
                        url_.opaque_path_ = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // A character that cannot belong to a scheme means there was none. The input
                    // is read again from its start, p_ becoming 0 after the loop's increment, so
                    // "foo/bar" with a base resolves as a relative path.
                    buffer.clear();
                    state = State::NoScheme;
                    p_ = -1;
                }
                break;

            case State::NoScheme:
                // Input without a scheme needs a base, and a base with an opaque path accepts only
                // a fragment, as in "#top", which keeps the base's path and query.
                if (!base_ || (base_->opaque_path_ && ch != '#')) return fail(kRelativeWithoutBase);
                if (base_->opaque_path_ && ch == '#') {
                    url_.scheme_ = base_->scheme_;
                    url_.opaque_path_ = true;
                    url_.opaque_ = base_->opaque_;
                    url_.query_ = base_->query_;
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                } else if (base_->scheme_ != "file") {
                    state = State::Relative;
                    --p_;
                } else {
                    state = State::File;
                    --p_;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                // Against a base of the same special scheme, "//" still starts a new authority,
                // while anything else resolves against the base.
                if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p_;
                } else {
                    state = State::Relative;
                    --p_;
                }
                break;

            case State::PathOrAuthority:
                if (ch == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p_;
                }
                break;

            case State::Relative:
                // The base's scheme is taken first so that special() answers for it, and a
                // backslash then counts as a slash on an http base.
                url_.scheme_ = base_->scheme_;
                if (ch == '/' || (special() && ch == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    copy_authority_from_base();
                    url_.segments_ = base_->segments_;
                    url_.query_ = base_->query_;
                    // Everything but the fragment comes from the base: "?q" replaces only the
                    // query, "#f" sets only the fragment, and empty input copies the base without
                    // its fragment.
                    if (ch == '?') {
                        url_.query_ = std::string();
                        state = State::Query;
                    } else if (ch == '#') {
                        url_.fragment_ = std::string();
                        state = State::Fragment;
                    } else if (ch != -1) {
                        url_.query_.reset();
                        shorten_path();
                        state = State::Path;
                        --p_;
                    }
                }
                break;

            case State::RelativeSlash:
                if (special() && (ch == '/' || ch == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (ch == '/') {
                    state = State::Authority;
                } else {
                    copy_authority_from_base();
                    state = State::Path;
                    --p_;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                // Both slashes are skipped when present. Otherwise the character is read again and
                // the next state skips whatever slashes and backslashes there are, so
                // "http:example.com" still gets the host example.com.
                if (ch == '/' && !remaining().empty() && remaining()[0] == '/') ++p_;
                else --p_;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (ch != '/' && ch != '\\') {
                    state = State::Authority;
                    --p_;
                }
                break;

            case State::Authority:
                // Each '@' turns what was gathered into userinfo. A later '@' shows the earlier
                // one belonged to it, so "%40" is put back in front: "a@b@c" gives username
                // "a%40b" and host "c". The first ':' starts the password, and later colons are
                // escaped within it.
                if (ch == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url_.password_ : url_.username_, b, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (ch == -1 || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
                    // The host is read again from the input. p_ steps back over the buffered bytes
                    // and the terminator, so after the increment Host starts at the first byte
                    // after the last '@', or at the start of the authority.
                    p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(ch));
                }
                break;

            case State::Host:
                // A ':' inside brackets belongs to an IPv6 host; outside them it starts the port.
                if (ch == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(kEmptyHost);
                    VT_TRY(auto host, parse_host(buffer, !special()));
                    url_.host_kind_ = host.kind;
                    url_.host_ = host.text;
                    buffer.clear();
                    state = State::Port;
                } else if (ch == -1 || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
                    --p_;
                    if (special() && buffer.empty()) return fail(kEmptyHost);
                    if (buffer.empty()) {
                        url_.host_kind_ = Url::HostKind::Empty;
                        url_.host_.clear();
                    } else {
                        VT_TRY(auto host, parse_host(buffer, !special()));
                        url_.host_kind_ = host.kind;
                        url_.host_ = host.text;
                    }
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (ch == '[') inside_brackets = true;
                    if (ch == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(ch));
                }
                break;

            case State::Port:
                if (is_digit(ch)) {
                    buffer.push_back(static_cast<char>(ch));
                } else if (ch == -1 || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
                    if (!buffer.empty()) {
                        std::size_t first = buffer.find_first_not_of('0');
                        std::string_view digits = first == std::string::npos ? "0" : std::string_view(buffer).substr(first);
                        if (digits.size() > 5) return fail(kInvalidPort);
                        unsigned long port = std::stoul(std::string(digits));
                        if (port > 65535) return fail(kInvalidPort);
                        if (default_port_for_scheme(url_.scheme_) == port) url_.port_.reset();
                        else url_.port_ = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p_;
                } else {
                    // Any other character, such as a letter, makes the port invalid.
                    return fail(kInvalidPort);
                }
                break;

            case State::File:
                // A file URL starts with an empty host; the base's host replaces it only when the
                // input has no leading slash.
                url_.scheme_ = "file";
                url_.host_kind_ = Url::HostKind::Empty;
                url_.host_.clear();
                if (ch == '/' || ch == '\\') {
                    state = State::FileSlash;
                } else if (base_ && base_->scheme_ == "file") {
                    url_.host_kind_ = base_->host_kind_;
                    url_.host_ = base_->host_;
                    url_.segments_ = base_->segments_;
                    url_.query_ = base_->query_;
                    if (ch == '?') {
                        url_.query_ = std::string();
                        state = State::Query;
                    } else if (ch == '#') {
                        url_.fragment_ = std::string();
                        state = State::Fragment;
                    } else if (ch != -1) {
                        url_.query_.reset();
                        // A relative path that starts with a drive letter replaces the base's path
                        // instead of being joined to it.
                        if (!starts_with_windows_drive_letter(rest_from_here())) shorten_path();
                        else url_.segments_.clear();
                        state = State::Path;
                        --p_;
                    }
                } else {
                    state = State::Path;
                    --p_;
                }
                break;

            case State::FileSlash:
                if (ch == '/' || ch == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_ && base_->scheme_ == "file") {
                        url_.host_kind_ = base_->host_kind_;
                        url_.host_ = base_->host_;
                        if (!starts_with_windows_drive_letter(rest_from_here()) && !base_->segments_.empty() &&
                            is_normalized_windows_drive_letter(base_->segments_[0])) {
                            url_.segments_.push_back(base_->segments_[0]);
                        }
                    }
                    state = State::Path;
                    --p_;
                }
                break;

            case State::FileHost:
                if (ch == -1 || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                    --p_;
                    // A drive letter is no host: the buffer is kept, and Path, reading the
                    // terminator again, makes it the first segment, writing "C|" as "C:".
                    // "localhost" is taken as the empty host.
                    if (is_windows_drive_letter(buffer)) {
                        state = State::Path;  // the buffer becomes the first path segment
                    } else if (buffer.empty()) {
                        url_.host_kind_ = Url::HostKind::Empty;
                        url_.host_.clear();
                        state = State::PathStart;
                    } else {
                        VT_TRY(auto host, parse_host(buffer, false));
                        if (host.text == "localhost") host = ParsedHost{Url::HostKind::Empty, ""};
                        url_.host_kind_ = host.kind;
                        url_.host_ = host.text;
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(ch));
                }
                break;

            case State::PathStart:
                // Special URLs always get a path: a leading slash or backslash is consumed, and
                // any other character starts the first segment.
                if (special()) {
                    state = State::Path;
                    if (ch != '/' && ch != '\\') --p_;
                } else if (ch == '?') {
                    url_.query_ = std::string();
                    state = State::Query;
                } else if (ch == '#') {
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                } else if (ch != -1) {
                    state = State::Path;
                    if (ch != '/') --p_;
                }
                break;

            case State::Path:
                // A segment ends at a slash, '?', '#' or the end, and only then are dot segments
                // resolved. A "." or ".." that ends the path adds an empty segment, which keeps
                // the trailing slash, so "/a/b/.." gives "/a/" and "/a/./b/../c" gives "/a/c".
                if (ch == -1 || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
                    const bool slash = ch == '/' || (special() && ch == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash) url_.segments_.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url_.segments_.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        // Only the first segment of a file path is normalized as a drive letter.
                        if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        url_.segments_.push_back(buffer);
                    }
                    buffer.clear();
                    if (ch == '?') {
                        url_.query_ = std::string();
                        state = State::Query;
                    } else if (ch == '#') {
                        url_.fragment_ = std::string();
                        state = State::Fragment;
                    }
                } else {
                    // Characters are escaped into the segment as they arrive; '%' is not in the
                    // set, so an input "%2e" stays as written and counts as a dot.
                    percent_encode(buffer, static_cast<unsigned char>(ch), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (ch == '?') {
                    url_.query_ = std::string();
                    state = State::Query;
                } else if (ch == '#') {
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                } else if (ch != -1) {
                    // An opaque path keeps every printable ASCII byte and escapes only controls
                    // and non-ASCII bytes.
                    percent_encode(url_.opaque_, static_cast<unsigned char>(ch), EncodeSet::C0);
                }
                break;

            case State::Query:
                // The query is escaped only once it ends, and special schemes also escape the
                // apostrophe.
                if (ch == '#' || ch == -1) {
                    const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                    for (unsigned char b : buffer) percent_encode(*url_.query_, b, set);
                    buffer.clear();
                    if (ch == '#') {
                        url_.fragment_ = std::string();
                        state = State::Fragment;
                    }
                } else {
                    buffer.push_back(static_cast<char>(ch));
                }
                break;

            case State::Fragment:
                // Everything after the first '#' belongs to the fragment, so a later '#' is kept
                // as it is.
                if (ch != -1) percent_encode(*url_.fragment_, static_cast<unsigned char>(ch), EncodeSet::Fragment);
                break;
        }
        // The loop stops only when a state saw the end marker without stepping back; a state that
        // stepped back lets the next state see the end as well.
        if (ch == -1 && p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    return std::move(url_);
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char ch = input[i];
        if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
    }
    // Each call builds a fresh UrlParser, so nothing carries over between parses.
    return UrlParser(std::move(cleaned), base).run();
}

// The six special schemes; for them a backslash acts like a slash, and a path is always present.
bool Url::is_special() const {
    return scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp" || scheme_ == "file";
}

// Only HostKind::None gives nothing; an empty host gives an empty string, and an IPv6 host keeps
// its brackets.
std::optional<std::string> Url::host() const {
    if (host_kind_ == HostKind::None) return std::nullopt;
    return host_;
}

std::optional<std::string> Url::host_for_connect() const {
    if (host_kind_ == HostKind::None) return std::nullopt;
    // Brackets are stripped so the bare address can be used to connect.
    if (host_kind_ == HostKind::Ipv6) return host_.substr(1, host_.size() - 2);
    return host_;
}

std::optional<std::uint16_t> Url::port_or_default() const {
    if (port_) return port_;
    return default_port_for_scheme(scheme_);
}

std::string Url::path_and_query() const {
    std::string out;
    if (opaque_path_) {
        out = opaque_;
    } else {
        for (const auto& segment : segments_) out += "/" + segment;
    }
    if (out.empty()) out = "/";
    if (query_) out += "?" + *query_;
    return out;
}

std::string Url::str() const {
    std::string out = scheme_ + ":";
    if (host_kind_ != HostKind::None) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += "@";
        }
        out += host_;
        if (port_) out += ":" + std::to_string(*port_);
    }
    if (opaque_path_) {
        out += opaque_;
    } else {
        // Without a host, a path whose first segment is empty would print as "//" and read back as
        // an authority, so "/." goes in front: segments "" and "p" give "web:/.//p".
        if (host_kind_ == HostKind::None && segments_.size() > 1 && segments_[0].empty()) out += "/.";
        for (const auto& segment : segments_) out += "/" + segment;
    }
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

// Returns the value of the first name=value pair in the target's query, without percent-decoding.
// Pairs without '=' are skipped, and a missing name and an empty value both give an empty string;
// e.g. "/x?a=1&b=2" with "b" gives "2".
std::string query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return {};
}

}  // namespace vt
