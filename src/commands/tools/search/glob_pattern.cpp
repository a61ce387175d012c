/*
 * Compiles shell-style patterns into components and tests names against them. append splits text
 * at "/" and turns each non-empty part into a Component, either kept as written or parsed into
 * tokens by parse_component. Error positions count decoded characters across the whole text. A
 * name is decoded to code points before matching, so "?" takes one character rather than one byte,
 * and invalid bytes meet tokens as U+FFFD.
 */
#include "commands/tools/search/glob_pattern.h"

#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

// Code points of UTF-8 text; each invalid sequence becomes one U+FFFD.
std::u32string decode(std::string_view text) {
    // Invalid sequences are replaced first, so every lead byte below is followed by all of its
    // continuation bytes. For example, 0xE2 is read as three bytes.
    std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::lossy(text);
    std::u32string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        auto c = static_cast<unsigned char>(valid[i]);
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

Error syntax_error(std::size_t position, std::string_view message) {
    return fail("Pattern syntax error near position " + std::to_string(position) + ": " + std::string(message));
}

// Parses one component; `offset` is its position in the whole pattern, for messages.
Result<GlobPattern::Component> parse_component(std::string_view text, std::size_t offset) {
    GlobPattern::Component component;
    std::u32string chars = decode(text);
    // Only a part that is exactly "**" is recursive. Parts such as "a**" or "***" reach the "*"
    // branch and fail there.
    if (chars == U"**") {
        component.recursive = true;
        component.has_wildcard = true;
        return component;
    }
    for (std::size_t i = 0; i < chars.size(); ++i) {
        char32_t c = chars[i];
        GlobPattern::Token token{};
        if (c == U'?') {
            token.kind = GlobPattern::Token::any_char;
        } else if (c == U'*') {
            if (i + 1 < chars.size() && chars[i + 1] == U'*') {
                std::size_t run = i;
                while (run < chars.size() && chars[run] == U'*') ++run;
                // For "***", run - i is 3 and the error points at the third star. For "a**", it
                // points at the first star.
                if (run - i > 2) return syntax_error(offset + i + 2, "wildcards are either regular `*` or recursive `**`");
                return syntax_error(offset + i, "recursive wildcards must form a single path component");
            }
            token.kind = GlobPattern::Token::any_run;
        } else if (c == U'[') {
            std::size_t j = i + 1;
            token.kind = GlobPattern::Token::set;
            if (j < chars.size() && chars[j] == U'!') {
                token.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            while (j < chars.size()) {
                char32_t m = chars[j];
                // A "]" right after the opening is a member, not the end.
                if (m == U']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                // "a-z" becomes the range (a, z). A "-" followed by "]" is a plain member, so
                // "[a-]" holds 'a' and '-'.
                if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
                    token.ranges.emplace_back(m, chars[j + 2]);
                    j += 3;
                } else {
                    token.ranges.emplace_back(m, m);
                    ++j;
                }
            }
            // "[]" also fails, because its "]" is taken as a member and nothing follows to close
            // the set.
            if (!closed) return syntax_error(offset + i, "invalid range pattern");
            // i now sits on the closing "]", and the loop's ++i steps past it.
            i = j;
        } else {
            token.kind = GlobPattern::Token::literal;
            token.ch = c;
        }
        if (token.kind != GlobPattern::Token::literal) component.has_wildcard = true;
        component.tokens.push_back(std::move(token));
    }
    // The original bytes are kept, so matches compares such a name byte for byte without decoding.
    if (!component.has_wildcard) component.literal = std::string(text);
    return component;
}

bool token_matches(const GlobPattern::Token& token, char32_t c) {
    switch (token.kind) {
        case GlobPattern::Token::literal:
            return token.ch == c;
        case GlobPattern::Token::any_char:
            return true;
        case GlobPattern::Token::set: {
            bool in = false;
            for (auto [lo, hi] : token.ranges) in = in || (c >= lo && c <= hi);
            return in != token.negated;
        }
        case GlobPattern::Token::any_run:
            return false;
    }
    return false;
}

}  // namespace

Result<void> GlobPattern::append(std::string_view text, bool literal, std::size_t& position) {
    std::size_t start = 0;
    // "<=" gives the text after the last "/" its own turn, and an empty text gets one empty part.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        // A leading, doubled or trailing "/" yields an empty part, which adds no component but
        // still moves the position.
        if (!part.empty()) {
            if (literal) {
                Component component;
                component.literal = std::string(part);
                components_.push_back(std::move(component));
            } else {
                VT_TRY(auto component, parse_component(part, position));
                components_.push_back(std::move(component));
            }
        }
        // The extra one counts the "/" that follows the part. In compile_below with folder "src"
        // and pattern "a[", the folder brings position to 4, so the unclosed "[" is reported at 5,
        // its index in "src/a[".
        position += decode(part).size() + 1;
        start = end + 1;
    }
    return {};
}

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
    GlobPattern glob;
    std::size_t position = 0;
    glob.absolute_ = pattern.starts_with('/');
    VT_TRY_VOID(glob.append(pattern, false, position));
    return glob;
}

Result<GlobPattern> GlobPattern::compile_below(std::string_view folder, std::string_view pattern) {
    GlobPattern glob;
    std::size_t position = 0;
    // "{folder}/{pattern}" begins with "/" when the folder does or is empty.
    glob.absolute_ = folder.empty() || folder.starts_with('/');
    VT_TRY_VOID(glob.append(folder, true, position));
    // GlobWalker skips these folder components and matches only the ones after them.
    glob.folder_components_ = glob.components_.size();
    VT_TRY_VOID(glob.append(pattern, false, position));
    return glob;
}

bool GlobPattern::matches(const Component& component, std::string_view name) {
    if (component.recursive) return true;
    if (!component.has_wildcard) return name == component.literal;
    std::u32string text = decode(name);
    const auto& tokens = component.tokens;
    // Greedy match with backtracking to the last "*": linear in practice, exact for globs.
    std::size_t t = 0, n = 0;
    // star_t is the last "*" token seen. star_n is the text position that star has absorbed up to.
    std::size_t star_t = std::string::npos, star_n = 0;
    while (n < text.size()) {
        if (t < tokens.size() && tokens[t].kind == Token::any_run) {
            star_t = t++;
            star_n = n;
        } else if (t < tokens.size() && token_matches(tokens[t], text[n])) {
            ++t;
            ++n;
        } else if (star_t != std::string::npos) {
            t = star_t + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (t < tokens.size() && tokens[t].kind == Token::any_run) ++t;
    return t == tokens.size();
}

bool GlobPattern::matches_name(std::string_view name) const {
    // An absolute pattern never matches a bare name.
    if (absolute_) return false;
    // "**" before another component may stand for no folder; a final "**" needs at least one entry.
    std::size_t i = 0;
    while (i < components_.size() && components_[i].recursive) ++i;
    // A pattern made only of "**" matches any name, while an empty pattern matches none.
    if (i == components_.size()) return i > 0;
    return i + 1 == components_.size() && matches(components_[i], name);
}

}  // namespace vt::commands::tools
