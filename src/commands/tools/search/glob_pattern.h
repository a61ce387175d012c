#pragma once
// Shell-style path patterns: "?" one character, "*" any run within a name,
// "[abc]", "[a-z]" and "[!abc]" one character of (or not of) a set, and a
// component that is exactly "**" any number of folders. Case-sensitive;
// wildcards also match names that begin with a dot.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vt::commands::tools {

class GlobPattern {
public:
    // One component of a pattern: "**", or a sequence of tokens matched against one name.
    struct Token {
        enum Kind { literal, any_char, any_run, set } kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    struct Component {
        bool recursive = false;
        bool has_wildcard = false;
        std::string literal;  // the text, when it has no wildcard
        std::vector<Token> tokens;
    };

    // A pattern over whole paths, split at "/". Fails with the reason, e.g.
    // "Pattern syntax error near position 3: invalid range pattern".
    static Result<GlobPattern> compile(std::string_view pattern);
    // The pattern "{folder}/{pattern}" with the folder's text taken as written:
    // its "*", "?" and brackets are plain characters, the pattern's keep their
    // meaning. Error positions count characters of that whole text.
    static Result<GlobPattern> compile_below(std::string_view folder, std::string_view pattern);
    // True when `name` (UTF-8; invalid bytes count as U+FFFD) matches the component.
    static bool matches(const Component& component, std::string_view name);
    // True when the one-component path `name` matches the whole pattern: "**/*.ts"
    // matches "util.ts" ("**" standing for no folder), "src/**" matches no name.
    bool matches_name(std::string_view name) const;

    bool absolute() const { return absolute_; }
    const std::vector<Component>& components() const { return components_; }
    // How many of the components come from compile_below's folder.
    std::size_t folder_components() const { return folder_components_; }

private:
    // Appends the components of `text`, literal ones as written; `position` counts characters for messages.
    Result<void> append(std::string_view text, bool literal, std::size_t& position);

    bool absolute_ = false;
    std::size_t folder_components_ = 0;
    std::vector<Component> components_;
};

}  // namespace vt::commands::tools
