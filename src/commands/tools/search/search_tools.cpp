#include "commands/tools/search/search_tools.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>

#include <re2/re2.h>

#include "commands/tools/search/glob_pattern.h"
#include "commands/tools/search/glob_walk.h"
#include "commands/tools/search/grep_file.h"
#include "commands/tools/search/grep_walk.h"
#include "commands/tools/search/start_bytes.h"
#include "util/blocking.h"

namespace vt::commands::tools {

namespace {

constexpr std::size_t kGlobLimit = 1000;
// More threads than this only wait for the disk and for each other.
constexpr unsigned kMaxGrepWorkers = 8;

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

class GlobSearch final : public SlicedSearch {
public:
    GlobSearch(std::string pattern, std::string cwd, MountAllowlist allowlist, GlobTuning tuning, std::optional<std::string> workspace)
        : pattern_text_(std::move(pattern)),
          cwd_(std::move(cwd)),
          allowlist_(std::move(allowlist)),
          tuning_(std::move(tuning)),
          workspace_(std::move(workspace)) {}

    bool advance(std::size_t steps) override {
        if (!walk_) {
            // The base folder is a folder's name, not a pattern: its own "*", "?" and brackets match themselves.
            auto compiled = GlobPattern::compile_below(cwd_, pattern_text_);
            if (!compiled) {
                failure_ = "Invalid glob pattern: " + compiled.error();
                return true;
            }
            pattern_.emplace(std::move(compiled).value());
            walk_ = glob_walk(*pattern_, cwd_, allowlist_, kGlobLimit, tuning_, workspace_);
        }
        return walk_->advance(steps);
    }

    ToolResult answer() override {
        if (failure_) return ToolResult::failure(std::move(*failure_));
        if (walk_->outside_workspace()) return ToolResult::failure(std::string(kOutsideWorkspaceText));
        if (walk_->hidden_home()) return ToolResult::failure(std::string(kHiddenHomeText));
        const auto& paths = walk_->found();
        if (paths.empty()) return ToolResult::ok("No files matched the pattern");
        return ToolResult::ok(join_lines(paths));
    }

private:
    std::string pattern_text_;
    std::string cwd_;
    MountAllowlist allowlist_;
    GlobTuning tuning_;
    std::optional<std::string> workspace_;
    std::optional<std::string> failure_;
    std::optional<GlobPattern> pattern_;
    std::unique_ptr<SteppedWalk> walk_;
};

class GrepSearch final : public SlicedSearch {
public:
    GrepSearch(std::string pattern, std::string path, std::optional<std::string> include_glob, bool case_insensitive,
               MountAllowlist allowlist, GrepTuning tuning, std::optional<std::string> workspace)
        : pattern_(std::move(pattern)),
          path_(std::move(path)),
          include_glob_(std::move(include_glob)),
          case_insensitive_(case_insensitive),
          allowlist_(std::move(allowlist)),
          tuning_(std::move(tuning)),
          workspace_(std::move(workspace)) {}

    bool advance(std::size_t steps) override {
        if (!walk_ && !prepare()) return true;
        return walk_->advance(steps);
    }

    ToolResult answer() override {
        if (failure_) return ToolResult::failure(std::move(*failure_));
        if (walk_->outside_workspace()) return ToolResult::failure(std::string(kOutsideWorkspaceText));
        if (walk_->hidden_home()) return ToolResult::failure(std::string(kHiddenHomeText));
        const auto& lines = walk_->found();
        if (lines.empty()) return ToolResult::ok("No matches found");
        return ToolResult::ok(join_lines(lines));
    }

private:
    // Compiles the expression and the include filter and sets the walk up; false when the expression does not compile.
    bool prepare() {
        RE2::Options options;
        options.set_log_errors(false);
        regex_ = std::make_unique<RE2>(case_insensitive_ ? "(?i)" + pattern_ : pattern_, options);
        if (!regex_->ok()) {
            failure_ = "Invalid regex pattern: " + regex_->error();
            return false;
        }
        // The first pass reads "^" and "$" at line breaks; text-edge anchors and
        // inline flags would change meaning there, so such patterns go line by line,
        // as does "\C" (any byte), which the pass could not keep from a line break.
        if (pattern_.find("\\A") == std::string::npos && pattern_.find("\\z") == std::string::npos &&
            pattern_.find("\\C") == std::string::npos && pattern_.find("(?") == std::string::npos) {
            // No line holds a line break, so no class of the pass may match one: a
            // "[^;]*" stops at the end of its line rather than running on to the end of the block.
            RE2::Options within_lines = options;
            within_lines.set_never_nl(true);
            whole_block_ = std::make_unique<RE2>("(?m)" + regex_->pattern(), within_lines);
            if (!whole_block_->ok()) whole_block_.reset();
        }
        if (include_glob_) {
            // An include filter that does not compile filters nothing.
            if (auto compiled = GlobPattern::compile(*include_glob_)) include_ = std::move(compiled).value();
        }
        // A pattern with text every match holds passes over a block without it
        // after one scan for that text, as before; a pattern without such text
        // skips from one place a match can start to the next.
        std::string required = required_text(pattern_, case_insensitive_);
        auto starts = required.empty() ? start_bytes(pattern_, case_insensitive_) : std::nullopt;
        search_.emplace(*regex_, whole_block_.get(), std::move(required), case_insensitive_, std::move(starts), include_, allowlist_);
        walk_ = grep_walk(*search_, path_, tuning_, workspace_);
        return true;
    }

    std::string pattern_;
    std::string path_;
    std::optional<std::string> include_glob_;
    bool case_insensitive_;
    MountAllowlist allowlist_;
    GrepTuning tuning_;
    std::optional<std::string> workspace_;
    std::optional<std::string> failure_;
    std::unique_ptr<RE2> regex_;
    std::unique_ptr<RE2> whole_block_;
    std::optional<GlobPattern> include_;
    std::optional<FileSearch> search_;
    std::unique_ptr<SteppedWalk> walk_;
};

ToolResult run_whole(SlicedSearch& search) {
    search.advance(SIZE_MAX);
    return search.answer();
}

struct Slice {
    std::shared_ptr<SlicedSearch> search;
    std::size_t steps;
    bool operator()() const { return search->advance(steps); }
};

// A plain function, not a coroutine: GCC 12 (docs/ARCHITECTURE.md).
boost::asio::awaitable<bool> next_slice(BlockingShare& share, std::shared_ptr<SlicedSearch> search, std::size_t steps) {
    return run_blocking(share, Slice{std::move(search), steps});
}

}  // namespace

ToolResult glob(const std::string& pattern, const std::string& cwd, const MountAllowlist& allowlist,
                const std::optional<std::string>& workspace) {
    return glob(pattern, cwd, allowlist, GlobTuning{}, workspace);
}

ToolResult glob(const std::string& pattern, const std::string& cwd, const MountAllowlist& allowlist, const GlobTuning& tuning,
                const std::optional<std::string>& workspace) {
    GlobSearch search(pattern, cwd, allowlist, tuning, workspace);
    return run_whole(search);
}

unsigned default_grep_workers() {
    // The cores this process may run on (a pinned or limited process has fewer than the machine).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 0;
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, kMaxGrepWorkers);
}

ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist, const std::optional<std::string>& workspace) {
    return grep(pattern, path, include_glob, case_insensitive, allowlist, GrepTuning{}, workspace);
}

ToolResult grep(const std::string& pattern, const std::string& path, const std::optional<std::string>& include_glob, bool case_insensitive,
                const MountAllowlist& allowlist, const GrepTuning& tuning, const std::optional<std::string>& workspace) {
    GrepSearch search(pattern, path, include_glob, case_insensitive, allowlist, tuning, workspace);
    return run_whole(search);
}

std::shared_ptr<SlicedSearch> sliced_grep(std::string pattern, std::string path, std::optional<std::string> include_glob,
                                          bool case_insensitive, MountAllowlist allowlist, GrepTuning tuning,
                                          std::optional<std::string> workspace) {
    return std::make_shared<GrepSearch>(std::move(pattern), std::move(path), std::move(include_glob), case_insensitive,
                                        std::move(allowlist), std::move(tuning), std::move(workspace));
}

std::shared_ptr<SlicedSearch> sliced_glob(std::string pattern, std::string cwd, MountAllowlist allowlist, GlobTuning tuning,
                                          std::optional<std::string> workspace) {
    return std::make_shared<GlobSearch>(std::move(pattern), std::move(cwd), std::move(allowlist), std::move(tuning), std::move(workspace));
}

boost::asio::awaitable<ToolResult> search_in_slices(std::reference_wrapper<BlockingShare> share, std::shared_ptr<SlicedSearch> search,
                                                    std::size_t slice, std::shared_ptr<CancelToken> cancel) {
    while (true) {
        if (cancel && cancel->cancelled()) co_return ToolResult::failure(std::string(kStoppedText));
        auto next = next_slice(share.get(), search, slice);
        if (co_await std::move(next)) break;
    }
    co_return search->answer();
}

}  // namespace vt::commands::tools
