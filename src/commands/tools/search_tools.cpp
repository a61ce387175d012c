#include "commands/tools/search_tools.h"

#include <algorithm>
#include <memory>
#include <thread>

#include <re2/re2.h>

#include "commands/tools/glob_pattern.h"
#include "commands/tools/glob_walk.h"
#include "commands/tools/grep_file.h"
#include "commands/tools/grep_walk.h"

namespace vt::commands::tools {

namespace {

constexpr std::size_t kGlobLimit = 1000;
// More threads than this only wait for the disk and for each other.
constexpr unsigned kMaxGrepWorkers = 8;

// A text every match must begin with: the pattern's leading run of plain
// characters (without a last one that a quantifier may drop), when the pattern
// has no alternative and no case folding. Empty when there is none.
std::string required_literal(std::string_view pattern, bool case_insensitive) {
    if (case_insensitive || pattern.find('|') != std::string_view::npos) return {};
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_ -:/=,;<>\"'@#%&~!").find(c) != std::string_view::npos;
    };
    std::size_t n = 0;
    while (n < pattern.size() && plain(pattern[n])) ++n;
    if (n > 0 && n < pattern.size() && std::string_view("?*{").find(pattern[n]) != std::string_view::npos) --n;
    return std::string(pattern.substr(0, n));
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

}  // namespace

ToolResult glob(const std::string& pattern, const std::string& cwd, const MountAllowlist& allowlist) {
    return glob(pattern, cwd, allowlist, GlobTuning{});
}

ToolResult glob(const std::string& pattern, const std::string& cwd, const MountAllowlist& allowlist, const GlobTuning& tuning) {
    // The base folder is a folder's name, not a pattern: its own "*", "?" and brackets match themselves.
    auto compiled = GlobPattern::compile_below(cwd, pattern);
    if (!compiled) return ToolResult::failure("Invalid glob pattern: " + compiled.error());
    auto paths = walk_glob(*compiled, cwd, allowlist, kGlobLimit, tuning);
    if (paths.empty()) return ToolResult::ok("No files matched the pattern");
    return ToolResult::ok(join_lines(paths));
}

unsigned default_grep_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxGrepWorkers); }

ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist) {
    return grep(pattern, path, include_glob, case_insensitive, allowlist, GrepTuning{});
}

ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist, const GrepTuning& tuning) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 regex(case_insensitive ? "(?i)" + pattern : pattern, options);
    if (!regex.ok()) return ToolResult::failure("Invalid regex pattern: " + regex.error());
    // The first pass reads "^" and "$" at line breaks; text-edge anchors and
    // inline flags would change meaning there, so such patterns go line by line,
    // as does "\C" (any byte), which the pass could not keep from a line break.
    std::unique_ptr<RE2> whole_block;
    if (pattern.find("\\A") == std::string::npos && pattern.find("\\z") == std::string::npos && pattern.find("\\C") == std::string::npos &&
        pattern.find("(?") == std::string::npos) {
        // No line holds a line break, so no class of the pass may match one: a
        // "[^;]*" stops at the end of its line rather than running on to the end of the block.
        RE2::Options within_lines = options;
        within_lines.set_never_nl(true);
        whole_block = std::make_unique<RE2>("(?m)" + regex.pattern(), within_lines);
        if (!whole_block->ok()) whole_block.reset();
    }
    std::optional<GlobPattern> include;
    if (include_glob) {
        // An include filter that does not compile filters nothing.
        if (auto compiled = GlobPattern::compile(*include_glob)) include = std::move(compiled).value();
    }
    const FileSearch search(regex, whole_block.get(), required_literal(pattern, case_insensitive), include, allowlist);
    auto lines = walk_and_search(search, path, tuning);
    if (lines.empty()) return ToolResult::ok("No matches found");
    return ToolResult::ok(join_lines(lines));
}

}  // namespace vt::commands::tools
