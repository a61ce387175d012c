// Glob patterns: the compiler accepts exactly the patterns a plain reading of
// the syntax accepts, the matcher agrees with a small backtracking reference
// matcher (and with fnmatch where their rules coincide), and every pattern
// matches the names it spells out. Below a folder (the first name), the
// folder's text is taken as written and the pattern compiles as it does alone.
//
// Input: the pattern, then names, separated by NUL bytes.

#include <fnmatch.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "commands/tools/search/glob_pattern.h"
#include "util/utf8.h"

using vt::commands::tools::GlobPattern;
using vt::fuzz::shown;

namespace {

// Code points of valid UTF-8, read with ICU rather than the matcher's own decoder.
std::u32string code_points(std::string_view valid) {
    // Precondition: `valid` is well-formed UTF-8, so U8_NEXT always yields a real code point and
    // advances `i` by one to four bytes; callers check validity first or pass the text through
    // `vt::utf8::lossy`.
    std::u32string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto length = static_cast<std::int32_t>(valid.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// Encodes one code point in one to four bytes, e.g. U+00E9 gives 0xC3 0xA9. It does not refuse
// surrogates or values above U+10FFFF, which `spelled` filters out before calling.
std::string utf8_of(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// A bracket set as the syntax reads: "[", an optional "!", members (a "]"
// first is a member; "x-y" is a range unless y is the closing "]"), "]".
struct Set {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::size_t end = 0;  // index just past the closing "]"
    // Tests each range and then flips the answer for a negated set; a range written backwards (lo
    // > hi) contains nothing.
    bool has(char32_t c) const {
        bool in = false;
        for (auto [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        return in != negated;
    }
};

// `open` indexes the "[". Example "[!]a-c]": negated, members "]" and a..c, and `end` is 7. "[a-]"
// reads as members "a" and "-", because a range needs a third character other than "]". With no
// closing "]" the set is refused, so "[]" alone is refused since its "]" is a member.
std::optional<Set> read_set(const std::u32string& p, std::size_t open) {
    Set set;
    std::size_t j = open + 1;
    if (j < p.size() && p[j] == U'!') {
        set.negated = true;
        ++j;
    }
    std::size_t first = j;
    while (j < p.size()) {
        // The `j != first` test is what makes a "]" straight after "[" or "[!" a member rather
        // than the close.
        if (p[j] == U']' && j != first) {
            set.end = j + 1;
            return set;
        }
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
            set.ranges.emplace_back(p[j], p[j + 2]);
            j += 3;
        } else {
            set.ranges.emplace_back(p[j], p[j]);
            ++j;
        }
    }
    return std::nullopt;
}

// One component is valid when it is "**", or has no "**" and every set closes.
bool valid_component(const std::u32string& p) {
    // A component of just "**" is the recursive one; "**" anywhere else in a component is refused
    // below.
    if (p == U"**") return true;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == U'*' && i + 1 < p.size() && p[i + 1] == U'*') return false;
        if (p[i] == U'[') {
            auto set = read_set(p, i);
            if (!set) return false;
            // Jump past the set so its contents, even "**", are not read as pattern syntax; the
            // loop's ++i lands just past "]".
            i = set->end - 1;
        }
    }
    return true;
}

// Backtracking over pattern and name positions, memoised.
class Reference {
public:
    // The memo holds one cell per (pattern position, name position) pair: -1 not yet computed, 0
    // no, 1 yes. It is never resized, so the reference taken in `at` stays valid through
    // recursion.
    Reference(const std::u32string& p, const std::u32string& n) : p_(p), n_(n), memo_((p.size() + 1) * (n.size() + 1), -1) {}
    // "**" matches any name, the empty one included.
    bool match() { return p_ == U"**" || at(0, 0); }

private:
    bool at(std::size_t pi, std::size_t ni) {
        auto& m = memo_[pi * (n_.size() + 1) + ni];
        if (m < 0) m = compute(pi, ni) ? 1 : 0;
        return m == 1;
    }
    bool compute(std::size_t pi, std::size_t ni) {
        if (pi == p_.size()) return ni == n_.size();
        // A "*" either matches nothing and moves on in the pattern, or takes one more character of
        // the name and stays.
        if (p_[pi] == U'*') return at(pi + 1, ni) || (ni < n_.size() && at(pi, ni + 1));
        if (ni == n_.size()) return false;
        if (p_[pi] == U'?') return at(pi + 1, ni + 1);
        if (p_[pi] == U'[') {
            auto set = read_set(p_, pi);
            // An unclosed "[" matches nothing here; only components that pass `valid_component`
            // reach this matcher.
            return set && set->has(n_[ni]) && at(set->end, ni + 1);
        }
        return p_[pi] == n_[ni] && at(pi + 1, ni + 1);
    }
    const std::u32string& p_;
    const std::u32string& n_;
    std::vector<signed char> memo_;
};

// A name the component spells out: wildcards filled from `fill`.
std::optional<std::string> spelled(const std::u32string& p, std::string_view fill) {
    std::string out;
    std::size_t f = 0;
    auto next_fill = [&]() -> char32_t { return f < fill.size() ? static_cast<unsigned char>(fill[f++]) % 26 + U'a' : U'q'; };
    for (std::size_t i = 0; i < p.size(); ++i) {
        char32_t c = p[i];
        if (c == U'?') {
            out += utf8_of(next_fill());
        } else if (c == U'*') {
            std::size_t run = f < fill.size() ? static_cast<unsigned char>(fill[f++]) % 4 : 0;
            for (std::size_t k = 0; k < run; ++k) out += utf8_of(next_fill());
        } else if (c == U'[') {
            auto set = read_set(p, i);
            if (!set) return std::nullopt;
            std::optional<char32_t> member;
            // The list is built once per set, so one fill byte is taken even when a fixed
            // candidate is chosen.
            for (char32_t candidate : {next_fill(), U'a', U'Z', U'0', U'.', U'-', U'\u00e9', U'\u4e2d', U'\U0001F600'}) {
                if (set->has(candidate)) {
                    member = candidate;
                    break;
                }
            }
            // A plain set with a non-empty first range always uses that range's low end. Example:
            // "[b-d]" with fill "x" tries 'q', 'a', 'Z' and the rest, finds none, then takes 'b'.
            if (!set->negated && !set->ranges.empty() && set->ranges[0].first <= set->ranges[0].second) {
                member = set->ranges[0].first;
            }
            // A name cannot hold "/", NUL, a surrogate or a value beyond U+10FFFF, so a set that
            // yields one spells no name.
            if (!member || *member == U'/' || *member == 0 || (*member >= 0xD800 && *member <= 0xDFFF) || *member > 0x10FFFF) {
                return std::nullopt;
            }
            out += utf8_of(*member);
            i = set->end - 1;
        } else {
            out += utf8_of(c);
        }
    }
    return out;
}

// Where glibc's fnmatch reads the same syntax: ASCII, no escapes, no "^"
// negation, no character classes.
bool fnmatch_comparable(std::string_view text) {
    // "/" is refused too, so only single components are compared.
    for (unsigned char c : text) {
        if (c == 0 || c >= 0x80 || c == '\\' || c == '^' || c == '/') return false;
    }
    return text.find("[:") == std::string_view::npos && text.find("[.") == std::string_view::npos &&
           text.find("[=") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    // At least one part always exists: empty input gives one empty part, and a trailing NUL adds
    // an empty last part.
    for (std::size_t start = 0; start <= all.size();) {
        std::size_t end = all.find('\0', start);
        if (end == std::string_view::npos) end = all.size();
        parts.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    const std::string_view pattern = parts[0];
    const std::string where = "pattern " + shown(pattern);

    // The components as the pattern writes them.
    std::vector<std::string_view> texts;
    // Empty components are skipped, so "/a//b/" gives "a" and "b".
    for (std::size_t start = 0; start <= pattern.size();) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string_view::npos) end = pattern.size();
        if (end > start) texts.push_back(pattern.substr(start, end - start));
        start = end + 1;
    }

    auto glob = GlobPattern::compile(pattern);
    const bool valid_utf8 = vt::utf8::is_valid(pattern);

    // The second part serves three roles: the folder here, the fill for `spelled`, and one of the
    // names matched below.
    if (parts.size() > 1) {
        const std::string_view folder = parts[1];
        const std::string below_where = where + " below " + shown(folder);
        std::vector<std::string_view> folder_texts;
        for (std::size_t start = 0; start <= folder.size();) {
            std::size_t end = folder.find('/', start);
            if (end == std::string_view::npos) end = folder.size();
            if (end > start) folder_texts.push_back(folder.substr(start, end - start));
            start = end + 1;
        }
        auto below = GlobPattern::compile_below(folder, pattern);
        FUZZ_CHECK(static_cast<bool>(below) == static_cast<bool>(glob), below_where);
        if (!below && !glob) {
            // The same error, its position moved past "{folder}/".
            const std::string prefix = "Pattern syntax error near position ";
            auto position_of = [&](const std::string& text) { return std::stoul(text.substr(prefix.size())); };
            // The position counts code points of the folder as read lossily, plus one for the
            // joining "/". Example: folder "é" shifts the position by 2.
            const std::size_t shift = code_points(vt::utf8::lossy(folder)).size() + 1;
            FUZZ_CHECK(position_of(below.error()) == position_of(glob.error()) + shift, below_where + ": " + below.error());
            // Apart from the position, the message after the first ":" must be identical.
            FUZZ_CHECK(below.error().substr(below.error().find(':')) == glob.error().substr(glob.error().find(':')), below_where);
        }
        if (below && glob) {
            // An empty folder also counts as absolute.
            FUZZ_CHECK(below->absolute() == (folder.empty() || folder.starts_with("/")), below_where);
            const auto& comps = below->components();
            FUZZ_CHECK(comps.size() == folder_texts.size() + glob->components().size(), below_where);
            for (std::size_t c = 0; c < folder_texts.size(); ++c) {
                // Folder names stay literal even when they contain "*" or "[".
                FUZZ_CHECK(!comps[c].recursive && !comps[c].has_wildcard && comps[c].literal == folder_texts[c], below_where);
                FUZZ_CHECK(GlobPattern::matches(comps[c], folder_texts[c]), below_where);
            }
            for (std::size_t c = 0; c < glob->components().size(); ++c) {
                const auto& mine = comps[folder_texts.size() + c];
                const auto& alone = glob->components()[c];
                FUZZ_CHECK(mine.recursive == alone.recursive && mine.has_wildcard == alone.has_wildcard && mine.literal == alone.literal &&
                               mine.tokens.size() == alone.tokens.size(),
                           below_where);
            }
        }
    }
    if (!glob) {
        // With valid UTF-8, a refusal must be backed by at least one component that the reference
        // syntax also refuses. Refusals of invalid UTF-8 are not compared.
        FUZZ_CHECK(glob.error().rfind("Pattern syntax error near position ", 0) == 0, where + ": " + glob.error());
        if (valid_utf8) {
            bool all_valid = true;
            for (auto t : texts) all_valid = all_valid && valid_component(code_points(t));
            FUZZ_CHECK(!all_valid, where + " refused: " + glob.error());
        }
        return 0;
    }
    FUZZ_CHECK(glob->components().size() == texts.size(), where);
    FUZZ_CHECK(glob->absolute() == pattern.starts_with("/"), where);
    // For invalid UTF-8 patterns, only that matching finishes is required; no answer is compared.
    if (!valid_utf8) {
        // Whatever the bytes, matching ends with an answer.
        for (std::size_t k = 1; k < parts.size(); ++k) {
            for (const auto& component : glob->components()) (void)GlobPattern::matches(component, parts[k]);
        }
        return 0;
    }

    for (std::size_t c = 0; c < texts.size(); ++c) {
        const auto& component = glob->components()[c];
        const std::u32string p = code_points(texts[c]);
        FUZZ_CHECK(valid_component(p), where);
        FUZZ_CHECK(component.recursive == (p == U"**"), where);

        // The names it spells out match.
        if (auto name = spelled(p, parts.size() > 1 ? parts[1] : std::string_view())) {
            FUZZ_CHECK(GlobPattern::matches(component, *name), where + " does not match its own " + shown(*name));
        }
        for (std::size_t k = 1; k < parts.size(); ++k) {
            const std::string_view name = parts[k];
            // Names with "/" or invalid UTF-8 are not compared against the references.
            if (name.find('/') != std::string_view::npos || !vt::utf8::is_valid(name)) continue;
            const bool got = GlobPattern::matches(component, name);
            const std::u32string n = code_points(name);
            // The product bounds the memo size and the recursion depth, e.g. a 400-point component
            // and a 500-point name are still checked.
            if (p.size() * n.size() <= 200000) {
                FUZZ_CHECK(got == Reference(p, n).match(),
                           where + " component " + shown(texts[c]) + " name " + shown(name) + (got ? " matched" : " did not match"));
            }
            // Recursive components are left out of the fnmatch comparison.
            if (!component.recursive && fnmatch_comparable(texts[c]) && fnmatch_comparable(name)) {
                const std::string pat(texts[c]), nm(name);
                const bool expected = ::fnmatch(pat.c_str(), nm.c_str(), FNM_NOESCAPE) == 0;
                FUZZ_CHECK(got == expected, where + " component " + shown(texts[c]) + " name " + shown(name) + " fnmatch " +
                                                (expected ? "matches" : "does not match"));
            }
        }
    }

    // A lone component matches a lone name as the matcher does; leading "**" may stand for no folder.
    std::size_t lead = 0;
    while (lead < texts.size() && texts[lead] == "**") ++lead;
    for (std::size_t k = 1; k < parts.size(); ++k) {
        const std::string_view name = parts[k];
        bool expected = false;
        if (!glob->absolute()) {
            if (lead == texts.size()) expected = lead > 0;
            else expected = lead + 1 == texts.size() && GlobPattern::matches(glob->components()[lead], name);
        }
        FUZZ_CHECK(glob->matches_name(name) == expected, where + " name " + shown(name));
    }
    return 0;
}
