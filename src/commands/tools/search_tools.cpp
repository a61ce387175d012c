#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

#include "commands/tools/glob_pattern.h"
#include "commands/tools/host_tools.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

constexpr std::size_t kGlobLimit = 1000;
constexpr std::size_t kGrepLimit = 500;

std::string join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

enum class Kind { file, dir, link, other, unknown };

struct Entry {
    std::string name;
    Kind kind;
};

Kind kind_of(unsigned char type) {
    switch (type) {
        case DT_REG: return Kind::file;
        case DT_DIR: return Kind::dir;
        case DT_LNK: return Kind::link;
        case DT_UNKNOWN: return Kind::unknown;
        default: return Kind::other;
    }
}

// The entries of a folder, without "." and ".."; empty when it cannot be read.
std::vector<Entry> list_dir(const std::string& dir) {
    std::vector<Entry> entries;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return entries;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        entries.push_back(Entry{std::string(name), kind_of(e->d_type)});
    }
    ::closedir(d);
    return entries;
}

// The entry's own kind, not following a link.
Kind own_kind(const std::string& path, Kind hint) {
    if (hint != Kind::unknown) return hint;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Kind::other;
    if (S_ISREG(info.st_mode)) return Kind::file;
    if (S_ISDIR(info.st_mode)) return Kind::dir;
    if (S_ISLNK(info.st_mode)) return Kind::link;
    return Kind::other;
}

bool is_dir_following_links(const std::string& path, Kind hint) {
    if (hint == Kind::dir) return true;
    if (hint == Kind::file || hint == Kind::other) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A path's components as the file system sees them: the root, a leading ".",
// ".." and names; repeated separators and inner "." give nothing.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    const bool absolute = !path.empty() && path.front() == '/';
    if (absolute) out.push_back("/");
    bool at_start = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (part != "." || (at_start && !absolute)) out.push_back(part);
        at_start = false;
    }
    return out;
}

// `path` relative to `base`, component by component, or nullopt when it is not below it.
std::optional<std::string> relative_to(std::string_view path, std::string_view base) {
    auto p = components(path);
    auto b = components(base);
    if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
    std::string out;
    for (std::size_t i = b.size(); i < p.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out += p[i];
    }
    return out;
}

class GlobWalk {
public:
    GlobWalk(const GlobPattern& pattern, const std::string& base, const MountAllowlist& allowlist)
        : comps_(pattern.components()), base_(base), allowlist_(allowlist) {}

    std::vector<std::string> run(bool absolute) {
        if (!comps_.empty()) visit(absolute ? "/" : "", 0);
        return std::move(found_);
    }

private:
    bool full() const { return found_.size() >= kGlobLimit; }

    void emit(const std::string& path) {
        if (full() || policies::mount::is_path_blocked_by_policy(path, allowlist_)) return;
        auto relative = relative_to(path, base_);
        if (relative) found_.push_back(utf8::lossy(*relative));
    }

    // `path` matched component `i`.
    void matched(const std::string& path, std::size_t i, Kind hint) {
        if (i + 1 == comps_.size()) emit(path);
        else if (is_dir_following_links(path, hint)) visit(path, i + 1);
    }

    // Matches components `i` onwards against what lies in `dir`.
    void visit(const std::string& dir, std::size_t i) {
        const auto& comp = comps_[i];
        if (!comp.has_wildcard) {
            std::string path = join(dir, comp.literal);
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0) matched(path, i, Kind::unknown);
            return;
        }
        auto entries = list_dir(dir);
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (const auto& entry : entries) {
            if (full()) return;
            std::string path = join(dir, entry.name);
            if (comp.recursive) {
                if (i + 1 == comps_.size()) emit(path);
                else if (GlobPattern::matches(comps_[i + 1], entry.name)) matched(path, i + 1, entry.kind);
                // Folders are entered without following links, so a link cycle cannot trap the walk.
                if (own_kind(path, entry.kind) == Kind::dir) visit(path, i);
            } else if (GlobPattern::matches(comp, entry.name)) {
                matched(path, i, entry.kind);
            }
        }
    }

    const std::vector<GlobPattern::Component>& comps_;
    std::string base_;
    const MountAllowlist& allowlist_;
    std::vector<std::string> found_;
};

bool skipped_name(std::string_view name) { return name.front() == '.' || name == "target" || name == "node_modules"; }

std::optional<std::string> canonical_of(const std::string& path) {
    char resolved[PATH_MAX];
    if (path.find('\0') != std::string::npos || !::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

class GrepWalk {
public:
    // `whole_file` is the expression in multi-line form for a first pass over a
    // whole file, or null when that pass could miss a line `line` matches.
    GrepWalk(const RE2& line, const RE2* whole_file, const std::optional<GlobPattern>& include, std::string root,
             const MountAllowlist& allowlist)
        : line_regex_(line), file_regex_(whole_file), include_(include), root_(std::move(root)), allowlist_(allowlist) {}

    std::vector<std::string> run() {
        struct stat info {};
        if (root_.find('\0') != std::string::npos || ::stat(root_.c_str(), &info) != 0) return {};
        auto canonical = canonical_of(root_);
        if (S_ISDIR(info.st_mode)) walk(root_, canonical);
        else if (S_ISREG(info.st_mode)) search(root_, last_component(root_), canonical);
        return std::move(found_);
    }

private:
    bool full() const { return found_.size() >= kGrepLimit; }

    static std::string_view last_component(std::string_view path) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        auto slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    }

    // Links below the root are never followed, so an entry's canonical path is
    // its folder's canonical path and its own name.
    void walk(const std::string& dir, const std::optional<std::string>& canonical) {
        for (const auto& entry : list_dir(dir)) {
            if (full()) return;
            if (skipped_name(entry.name)) continue;
            std::string path = join(dir, entry.name);
            Kind kind = own_kind(path, entry.kind);
            if (kind != Kind::dir && kind != Kind::file) continue;
            std::optional<std::string> entry_canonical;
            if (canonical) entry_canonical = join(*canonical, entry.name);
            if (kind == Kind::dir) walk(path, entry_canonical);
            else search(path, entry.name, entry_canonical);
        }
    }

    void add(const std::string& relative, std::size_t number, std::string_view line) {
        found_.push_back(relative + ":" + std::to_string(number) + ":" + std::string(line));
    }

    void search(const std::string& path, std::string_view name, const std::optional<std::string>& canonical) {
        if (full() || policies::mount::is_path_blocked_by_policy(path, canonical, allowlist_)) return;
        if (include_ && !include_->matches_name(name)) return;
        auto text = read_text_file(path);
        if (!text) return;
        std::string relative;
        if (auto r = relative_to(path, root_)) relative = utf8::lossy(*r);
        else relative = utf8::lossy(path);

        if (file_regex_ && text->find('\r') == std::string::npos) {
            search_whole(relative, *text);
            return;
        }
        std::size_t number = 0;
        for (std::string_view line : split_lines(*text)) {
            ++number;
            if (full()) return;
            if (RE2::PartialMatch(line, line_regex_)) add(relative, number, line);
        }
    }

    // One pass over the file finds the next line that can match; only such lines are tested alone.
    void search_whole(const std::string& relative, std::string_view text) {
        std::size_t pos = 0;      // start of a line
        std::size_t number = 1;   // its number
        while (pos < text.size() && !full()) {
            re2::StringPiece match;
            if (!file_regex_->Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) return;
            std::size_t at = static_cast<std::size_t>(match.data() - text.data());
            std::size_t start = pos;
            for (std::size_t i = pos; i < at; ++i) {
                if (text[i] == '\n') {
                    ++number;
                    start = i + 1;
                }
            }
            // A final line break starts no further line.
            if (start >= text.size()) return;
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (RE2::PartialMatch(line, line_regex_)) add(relative, number, line);
            pos = end + 1;
            ++number;
        }
    }

    const RE2& line_regex_;
    const RE2* file_regex_;
    const std::optional<GlobPattern>& include_;
    std::string root_;
    const MountAllowlist& allowlist_;
    std::vector<std::string> found_;
};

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
    const std::string full = cwd + "/" + pattern;
    auto compiled = GlobPattern::compile(full);
    if (!compiled) return ToolResult::failure("Invalid glob pattern: " + compiled.error());
    auto paths = GlobWalk(*compiled, cwd, allowlist).run(compiled->absolute());
    if (paths.empty()) return ToolResult::ok("No files matched the pattern");
    return ToolResult::ok(join_lines(paths));
}

ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob,
                bool case_insensitive, const MountAllowlist& allowlist) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 regex(case_insensitive ? "(?i)" + pattern : pattern, options);
    if (!regex.ok()) return ToolResult::failure("Invalid regex pattern: " + regex.error());
    // The first pass reads "^" and "$" at line breaks; text-edge anchors and
    // inline flags would change meaning there, so such patterns go line by line.
    std::unique_ptr<RE2> whole_file;
    if (pattern.find("\\A") == std::string::npos && pattern.find("\\z") == std::string::npos &&
        pattern.find("(?") == std::string::npos) {
        whole_file = std::make_unique<RE2>("(?m)" + regex.pattern(), options);
        if (!whole_file->ok()) whole_file.reset();
    }
    std::optional<GlobPattern> include;
    if (include_glob) {
        // An include filter that does not compile filters nothing.
        if (auto compiled = GlobPattern::compile_name(*include_glob)) include = std::move(compiled).value();
    }
    auto lines = GrepWalk(regex, whole_file.get(), include, path, allowlist).run();
    if (lines.empty()) return ToolResult::ok("No matches found");
    return ToolResult::ok(join_lines(lines));
}

}  // namespace vt::commands::tools
